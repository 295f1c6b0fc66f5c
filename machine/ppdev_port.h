// A printer port that is a real one: a Linux parallel port reached through
// the user-space parallel port driver (ppdev, /dev/parportN).
//
// The port's three registers map onto the driver's register calls: data
// written with PPWDATA (read with PPRDATA), status read with PPRSTATUS,
// control written with PPWCONTROL and read with PPRCONTROL. The driver keeps
// only control bits 3-0 (strobe, auto feed, initialise, select-in): reads
// return its copy of the last value written, bits 7-4 as 0, and a write with
// bit 5 set would turn the data lines around, so bits 7-4 are never passed
// on. The status register cannot be written. Only the standard layout exists.
//
// Every call to the driver goes through `PpdevCalls`, so that tests can put
// the simulated adapter and drive behind it; the real calls are the system's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "machine/error.h"

namespace kbox::machine {

class Trace;

/// The settle pause on a real port: the original machine's call of a routine
/// of four no-operation instructions (CALL, 4 x NOP, RET: about 55 clock
/// cycles) takes 11.5 microseconds on the slowest PC it ran on, an 8088 at
/// 4.77 MHz; a real adapter is never given less.
inline constexpr std::chrono::nanoseconds REAL_SETTLE_PAUSE{12'000};
/// The interrupt window of each poll: two no-operation instructions on that
/// machine, 1.3 microseconds.
inline constexpr std::chrono::nanoseconds REAL_INTERRUPT_WINDOW{2'000};

/// Waits at least `duration`, without giving the processor away (a sleep
/// would take tens of microseconds at best).
void real_pause(std::chrono::nanoseconds duration);

/// The system calls the port makes, one to one. Results as the system's: a
/// descriptor or 0 on success, -1 with errno set on failure.
class PpdevCalls {
 public:
  virtual ~PpdevCalls() = default;
  virtual int open_device(const char* path) = 0;
  virtual int ioctl_device(int fd, unsigned long request, void* argument) = 0;
  virtual int close_device(int fd) = 0;

  // What the machine tells the drives it simulates, for a seam that has one
  // behind it (the simulated adapter and drive in tests). A real port has
  // nothing to decode and a real drive nothing to sync: none of it reaches
  // the system.
  /// The adapter protocol goes to `trace` (null: nowhere).
  virtual void set_trace(Trace* /*trace*/) {}
  /// The port was released only for a poll's interrupt window.
  virtual void interrupt_window() {}
  /// The program waits for the user or ends: a hand-back is final.
  virtual void hand_back_final() {}
  /// Everything written made durable; false when that failed.
  virtual bool flush() { return true; }
};

/// open(2), ioctl(2) and close(2). A path that is not a ppdev character
/// device is refused (ENOTTY) before it is opened: opening some devices does
/// something by itself.
class SystemPpdevCalls final : public PpdevCalls {
 public:
  int open_device(const char* path) override;
  int ioctl_device(int fd, unsigned long request, void* argument) override;
  int close_device(int fd) override;
};

/// The process-wide real calls.
PpdevCalls& system_ppdev_calls();

/// A driver call failed while the program ran (the port vanished, say).
struct PortFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PpdevPort {
 public:
  /// Opens `device` and claims it exclusively (PPEXCL, then PPCLAIM), data
  /// lines driven; the port answers at base..base+2. `calls` must outlive it.
  /// Refused with ErrorKind::in_use while someone else holds the port, else
  /// with no_image.
  static Result<std::unique_ptr<PpdevPort>> claim(PpdevCalls& calls, const std::string& device,
                                                  uint16_t base);

  /// Releases the claim and closes the device.
  ~PpdevPort();
  PpdevPort(const PpdevPort&) = delete;
  PpdevPort& operator=(const PpdevPort&) = delete;

  [[nodiscard]] uint16_t base() const { return base_; }
  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] bool covers(uint16_t address) const {
    return static_cast<uint16_t>(address - base_) < 3;
  }

  /// `address` must be one the port covers. Throws PortFailure.
  uint8_t read(uint16_t address);
  void write(uint16_t address, uint8_t value);

  void set_trace(Trace* trace) { calls_.set_trace(trace); }
  void interrupt_window() { calls_.interrupt_window(); }
  void hand_back_final() { calls_.hand_back_final(); }
  bool flush() { return calls_.flush(); }

 private:
  PpdevPort(PpdevCalls& calls, std::string device, uint16_t base, int fd);
  void call(unsigned long request, void* argument, const char* what);
  void release();

  PpdevCalls& calls_;
  std::string device_;
  uint16_t base_;
  int fd_;
  int slot_ = -1;  ///< in the table the signal handler releases from
};

/// From now on a fatal signal (SIGHUP, SIGINT, SIGQUIT, SIGTERM) first puts
/// the lines of every claimed port at rest, releases and closes it, then
/// takes the action that was in place before. Install it after anything
/// else that handles those signals (the terminal's restore).
void release_ports_on_fatal_signals();

}  // namespace kbox::machine
