/*
 * Turns register reads and writes into ioctls on a claimed parallel port and gives the port back
 * when its object dies or a fatal signal arrives. A claim opens the device, makes it exclusive,
 * claims it, sets the data direction and reads the control register, then enters the port in a
 * small static table if a slot is free. Control writes keep that slot's copy of the register
 * current, because the signal handler can see nothing but the table. The destructor and the
 * handler release a slot through the same function, where an atomic exchange lets just one of them
 * do the work.
 */
#include "machine/ppdev_port.h"

#include <fcntl.h>
#include <linux/major.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kbox::machine {

namespace {

constexpr uint8_t CONTROL_MASK = PARPORT_CONTROL_STROBE | PARPORT_CONTROL_AUTOFD |
                                 PARPORT_CONTROL_INIT | PARPORT_CONTROL_SELECT;  // 0Fh
/// Control bit 2 at 0 enables the adapter.
constexpr uint8_t ADAPTER_OFF = 0x04;

// The file type is tested first because st_rdev identifies a device only for device nodes.
bool is_ppdev(const struct stat& st) { return S_ISCHR(st.st_mode) && major(st.st_rdev) == PP_MAJOR; }

/// An ioctl, again while a signal interrupts it. Async-signal-safe.
int ioctl_retrying(PpdevCalls& calls, int fd, unsigned long request, void* argument) {
  int result = 0;
  do {
    result = calls.ioctl_device(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

// The claimed ports, for the signal handler: it may run between any two
// accesses, so what it reads is set before a port is published and changes
// only through atomics.
struct ClaimedSlot {
  // Non-null marks the slot as taken. It is stored last when a port is published and swapped to
  // null first on release, so the plain fields are not read before they are filled.
  std::atomic<PpdevCalls*> calls{nullptr};
  int fd = -1;
  uint8_t rest_control = 0x0C;          ///< the control value that leaves the adapter off
  std::atomic<uint8_t> control{0x0C};   ///< as last written
};
// A port claimed while all four slots are taken keeps slot_ at -1 and is released through its own
// descriptor instead.
std::array<ClaimedSlot, 4> claimed_slots;

/// Puts the lines at rest when the adapter is still enabled, releases the
/// claim, closes. Async-signal-safe; runs once per slot.
void release_slot(ClaimedSlot& slot) {
  // Taking the pointer and clearing it is one step: if the handler interrupts a destructor here,
  // whichever comes second finds null and returns, so the descriptor is not closed twice.
  PpdevCalls* calls = slot.calls.exchange(nullptr);
  if (calls == nullptr) return;
  // Bit 2 decides: a last control value of 08h gives 0, so the lines are put at rest; 0Ch gives
  // 04h and both writes are skipped.
  if ((slot.control.load() & ADAPTER_OFF) == 0) {
    uint8_t zero = 0x00;
    uint8_t rest = slot.rest_control;
    ioctl_retrying(*calls, slot.fd, PPWDATA, &zero);
    ioctl_retrying(*calls, slot.fd, PPWCONTROL, &rest);
  }
  ioctl_retrying(*calls, slot.fd, PPRELEASE, nullptr);
  calls->close_device(slot.fd);  // never retried: Linux closes the descriptor even then
}

constexpr std::array<int, 4> FATAL_SIGNALS = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
std::array<struct sigaction, FATAL_SIGNALS.size()> previous_actions{};
std::array<std::atomic<bool>, FATAL_SIGNALS.size()> handler_installed{};

// Makes just async-signal-safe calls. errno is put back at the end because the interrupted code
// may be about to test it.
void on_fatal_signal(int signal_number) {
  const int saved_errno = errno;
  for (ClaimedSlot& slot : claimed_slots) release_slot(slot);
  for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    if (FATAL_SIGNALS[i] != signal_number) continue;
    // The earlier action must be back in place before the raise below, or the signal would come to
    // this handler again.
    sigaction(signal_number, &previous_actions[i], nullptr);
    handler_installed[i] = false;
  }
  errno = saved_errno;
  // Blocked while this handler runs: taken by the previous action on return.
  raise(signal_number);
}

// ENXIO and ENODEV have two meanings: from the claim itself they point to another driver holding
// the port, from any other step to no port at all. `claiming` tells them apart.
std::string refusal_text(const std::string& device, int error, bool claiming) {
  switch (error) {
    case ENOENT: return device + ": no such device (is the ppdev module loaded? modprobe ppdev)";
    case EACCES:
    case EPERM:
      return device + ": permission denied (the device belongs to group lp: join it and log in again)";
    case EBUSY:
      return device + ": the parallel port is busy: another program or driver holds it";
    case ENOTTY:
    case EINVAL: return device + ": not a parallel port device (give /dev/parportN)";
    case ENXIO:
    case ENODEV:
      if (claiming) {
        return device + ": cannot claim the parallel port exclusively: another driver uses it "
                        "(unload the printer driver: modprobe -r lp) or no port is behind it";
      }
      return device + ": no parallel port behind this device (is the ppdev module loaded?)";
    default: return device + ": cannot use the parallel port: " + std::strerror(error);
  }
}

Error refused(const std::string& device, int error, bool claiming) {
  const bool in_use = error == EBUSY || ((error == ENXIO || error == ENODEV) && claiming);
  return {in_use ? ErrorKind::in_use : ErrorKind::no_image, refusal_text(device, error, claiming),
          error};
}

}  // namespace

// Spins on the steady clock, which wall clock changes do not affect. A zero or negative duration
// returns at once.
void real_pause(std::chrono::nanoseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
  }
}

int SystemPpdevCalls::open_device(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  if (!is_ppdev(st)) {
    errno = ENOTTY;
    return -1;
  }
  const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  // The path may have changed since it was looked at.
  if (::fstat(fd, &st) != 0 || !is_ppdev(st)) {
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = ENOTTY;
    return -1;
  }
  return fd;
}

int SystemPpdevCalls::ioctl_device(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument);
}

int SystemPpdevCalls::close_device(int fd) { return ::close(fd); }

PpdevCalls& system_ppdev_calls() {
  static SystemPpdevCalls calls;
  return calls;
}

Result<std::unique_ptr<PpdevPort>> PpdevPort::claim(PpdevCalls& calls, const std::string& device,
                                                    uint16_t base) {
  int fd = -1;
  do {
    fd = calls.open_device(device.c_str());
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return refused(device, errno, false);
  // errno is copied first, since the release and the close can overwrite the error to be reported.
  // `claimed` is true only once PPCLAIM has succeeded, as before that there is no claim to
  // release.
  auto give_up = [&](bool claimed, bool claiming) {
    const int error = errno;
    if (claimed) ioctl_retrying(calls, fd, PPRELEASE, nullptr);
    calls.close_device(fd);
    return refused(device, error, claiming);
  };
  // Exclusive: the kernel's printer driver cannot interleave its own
  // accesses, and the claim below cannot block behind another user.
  if (ioctl_retrying(calls, fd, PPEXCL, nullptr) != 0) return give_up(false, false);
  if (ioctl_retrying(calls, fd, PPCLAIM, nullptr) != 0) return give_up(false, true);
  // Direction 0 is forward: the computer drives the data lines.
  int forward = 0;
  if (ioctl_retrying(calls, fd, PPDATADIR, &forward) != 0) return give_up(true, false);
  uint8_t found = 0;
  if (ioctl_retrying(calls, fd, PPRCONTROL, &found) != 0) return give_up(true, false);

  std::unique_ptr<PpdevPort> port(new PpdevPort(calls, device, base, fd));
  for (size_t i = 0; i < claimed_slots.size(); ++i) {
    ClaimedSlot& slot = claimed_slots[i];
    if (slot.calls.load() != nullptr) continue;
    slot.fd = fd;
    // Keeps the auto feed and select-in bits as found, sets bit 2 and clears the strobe: 0Bh
    // becomes 0Fh, then 0Eh.
    slot.rest_control = static_cast<uint8_t>(((found | ADAPTER_OFF) & ~0x01) & CONTROL_MASK);
    slot.control = found;
    // Publishes the slot: from here on the handler may release it, so the fields above must
    // already be set.
    slot.calls = &calls;
    port->slot_ = static_cast<int>(i);
    break;
  }
  return port;
}

PpdevPort::PpdevPort(PpdevCalls& calls, std::string device, uint16_t base, int fd)
    : calls_(calls), device_(std::move(device)), base_(base), fd_(fd) {}

PpdevPort::~PpdevPort() { release(); }

void PpdevPort::release() {
  if (slot_ >= 0) {
    release_slot(claimed_slots[static_cast<size_t>(slot_)]);
    slot_ = -1;
    return;
  }
  ioctl_retrying(calls_, fd_, PPRELEASE, nullptr);
  calls_.close_device(fd_);
}

// Interrupted calls are repeated, so what throws here is a lasting error, with errno still that of
// the failed ioctl.
void PpdevPort::call(unsigned long request, void* argument, const char* what) {
  if (ioctl_retrying(calls_, fd_, request, argument) == 0) return;
  throw PortFailure(device_ + ": " + what + " failed: " + std::strerror(errno));
}

uint8_t PpdevPort::read(uint16_t address) {
  uint8_t value = 0;
  // Offsets other than 0 and 1 fall to the control register, which is why the address must be
  // covered by the port.
  switch (address - base_) {
    case 0: call(PPRDATA, &value, "reading the data register"); break;
    case 1: call(PPRSTATUS, &value, "reading the status register"); break;
    default: call(PPRCONTROL, &value, "reading the control register"); break;
  }
  return value;
}

void PpdevPort::write(uint16_t address, uint8_t value) {
  switch (address - base_) {
    case 0: call(PPWDATA, &value, "writing the data register"); break;
    case 1: break;  // the status register takes no writes
    default: {
      auto control = static_cast<uint8_t>(value & CONTROL_MASK);
      // Noted before the driver call, so a signal just after a write that enables the adapter
      // already finds bit 2 at 0 and puts the lines at rest.
      if (slot_ >= 0) claimed_slots[static_cast<size_t>(slot_)].control = control;
      call(PPWCONTROL, &control, "writing the control register");
      break;
    }
  }
}

void release_ports_on_fatal_signals() {
  for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    // A repeated call must not save our own handler as the previous action, or the handler would
    // restore itself and raise without end.
    if (handler_installed[i]) continue;
    struct sigaction current {};
    sigaction(FATAL_SIGNALS[i], nullptr, &current);
    // An ignored signal stays ignored: it ends nothing.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    previous_actions[i] = current;
    struct sigaction ours {};
    ours.sa_handler = on_fatal_signal;
    sigemptyset(&ours.sa_mask);
    // All four are blocked while the handler runs, so a second fatal signal cannot cut into a
    // release half done.
    for (int s : FATAL_SIGNALS) sigaddset(&ours.sa_mask, s);
    sigaction(FATAL_SIGNALS[i], &ours, nullptr);
    handler_installed[i] = true;
  }
}

}  // namespace kbox::machine
