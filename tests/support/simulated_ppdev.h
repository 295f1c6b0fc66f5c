// The ppdev seam bound to the simulated adapter and drive: what a real
// parallel port with a Kestrel Box on it would answer, without a device.
//
// It answers the driver's calls as the kernel does (the control register
// read is its copy of bits 3-0, register calls need the claim, a claim needs
// the exclusive registration first) and writes the lifecycle calls, one per
// line, to a log with write(2), so that a signal handler may log too. Faults
// can be set: a call refused with an errno, interrupted calls (EINTR), a
// signal raised at the Nth register access. After a fault or the signal the
// register calls are logged too: they are the release's.
#pragma once

#include <linux/ppdev.h>
#include <signal.h>
// For _IO and its kin, in which linux/ppdev.h writes its request codes.
#include <sys/ioctl.h>  // IWYU pragma: keep
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "machine/adapter.h"
#include "machine/ata_drive.h"
#include "machine/disk_image.h"
#include "machine/ppdev_port.h"
#include "machine/printer_port.h"

namespace kbox::test {

struct SimulatedPpdevSettings {
  std::string device = "/dev/parport0";  ///< the one path that opens
  uint16_t base = 0x378;                 ///< the simulated port's address
  std::string image;                     ///< the drive's image; empty: an adapter alone
  machine::DriveSettings drive;
  int log_fd = -1;                       ///< lifecycle calls go here
  /// A call refused: "open", "PPEXCL", "PPCLAIM", "PPDATADIR" or a register
  /// call ("PPRSTATUS", "PPWDATA", ...) at its `refuse_after`th use.
  std::string refuse;
  int refuse_errno = 0;
  uint64_t refuse_after = 1;
  uint32_t eintr_every = 0;  ///< every Nth call fails once with EINTR first
  int signal = 0;            ///< raised at the `signal_after`th register access
  uint64_t signal_after = 0;
};

class SimulatedPpdev final : public machine::PpdevCalls {
 public:
  static constexpr int FD = 42;

  explicit SimulatedPpdev(SimulatedPpdevSettings settings)
      : s_(std::move(settings)), port_(s_.base, machine::PortLayout::standard) {
    if (!s_.image.empty()) {
      const uint64_t sectors = uint64_t{s_.drive.cylinders} * s_.drive.heads * s_.drive.sectors;
      machine::Result<machine::OpenedImage> opened = machine::DiskImage::open(s_.image, sectors);
      if (opened) {
        image_ = std::move(opened->image);
        drive_ = std::make_unique<machine::AtaDrive>(*image_, s_.drive);
      } else {
        image_error_ = opened.error().message;
      }
    }
    adapter_ = std::make_unique<machine::Adapter>(drive_.get());
    port_.attach(adapter_.get());
  }

  /// Empty when the image opened (or none was asked for).
  [[nodiscard]] const std::string& image_error() const { return image_error_; }

  int open_device(const char* path) override {
    if (interrupted()) return refuse_with(EINTR);
    if (fails("open")) return -1;
    log(std::string("open ") + path);
    if (path != s_.device) return refuse_with(ENOENT);
    open_ = true;
    return FD;
  }

  int ioctl_device(int fd, unsigned long request, void* argument) override {
    if (fd != FD || !open_) return refuse_with(EBADF);
    const char* name = name_of(request);
    if (interrupted()) return refuse_with(EINTR);
    if (fails(name)) return -1;
    switch (request) {
      case PPEXCL: return lifecycle(name, claimed_ ? EINVAL : 0, [&] { exclusive_ = true; });
      case PPCLAIM:
        return lifecycle(name, !exclusive_ || claimed_ ? EINVAL : 0, [&] { claimed_ = true; });
      case PPRELEASE: return lifecycle(name, claimed_ ? 0 : EINVAL, [&] { claimed_ = false; });
      case PPDATADIR:
        return lifecycle(std::string(name) + " " + std::to_string(*static_cast<int*>(argument)),
                         claimed_ ? 0 : EINVAL, [] {});
      default: break;
    }
    if (!claimed_) return refuse_with(EINVAL);
    return register_call(request, name, *static_cast<uint8_t*>(argument));
  }

  int close_device(int fd) override {
    if (fd != FD || !open_) return refuse_with(EBADF);
    log("close");
    open_ = false;
    claimed_ = false;  // the kernel releases what user space forgot
    return 0;
  }

  void set_trace(machine::Trace* trace) override {
    adapter_->set_trace(trace);
    if (drive_) drive_->set_trace(trace);
  }
  // As the simulated machine treats its own drives.
  void interrupt_window() override {
    if (drive_) drive_->cancel_hand_back();
  }
  void hand_back_final() override {
    if (drive_) drive_->finish_hand_back();
  }
  bool flush() override {
    if (drive_) drive_->cancel_hand_back();
    return !image_ || image_->flush().ok();
  }

 private:
  static const char* name_of(unsigned long request) {
    switch (request) {
      case PPEXCL: return "PPEXCL";
      case PPCLAIM: return "PPCLAIM";
      case PPRELEASE: return "PPRELEASE";
      case PPDATADIR: return "PPDATADIR";
      case PPWDATA: return "PPWDATA";
      case PPRDATA: return "PPRDATA";
      case PPRSTATUS: return "PPRSTATUS";
      case PPWCONTROL: return "PPWCONTROL";
      case PPRCONTROL: return "PPRCONTROL";
      default: return "other";
    }
  }

  int register_call(unsigned long request, const char* name, uint8_t& value) {
    ++register_calls_;
    if (s_.signal != 0 && register_calls_ == s_.signal_after) {
      log_registers_ = true;
      ::raise(s_.signal);  // taken at once: the handler runs before the call below
    }
    const auto base = s_.base;
    switch (request) {
      case PPWDATA: port_.write(base, value); break;
      case PPRDATA: value = port_.data(); break;
      case PPRSTATUS: value = port_.status(); break;
      case PPWCONTROL: port_.write(static_cast<uint16_t>(base + 2), value); break;
      case PPRCONTROL: value = static_cast<uint8_t>(port_.control() & 0x0F); break;
      default: return refuse_with(ENOTTY);
    }
    if (log_registers_) {
      char text[32];
      std::snprintf(text, sizeof text, "%s %02X", name, value);
      log(text);
    }
    return 0;
  }

  template <typename Apply>
  int lifecycle(const std::string& line, int error, Apply apply) {
    if (error != 0) {
      log(line + " -> EINVAL");
      return refuse_with(error);
    }
    log(line);
    apply();
    return 0;
  }

  bool fails(const std::string& name) {
    if (name != s_.refuse || ++uses_of_refused_ != s_.refuse_after) return false;
    log(name + " -> errno " + std::to_string(s_.refuse_errno));
    log_registers_ = true;  // what follows a fault is the release
    errno = s_.refuse_errno;
    return true;
  }

  bool interrupted() {
    if (s_.eintr_every == 0 || ++calls_ % s_.eintr_every != 0 || retrying_) {
      retrying_ = false;
      return false;
    }
    retrying_ = true;
    ++interruptions_;
    return true;
  }

  static int refuse_with(int error) {
    errno = error;
    return -1;
  }

  void log(const std::string& line) const {
    if (s_.log_fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] const auto n = ::write(s_.log_fd, text.data(), text.size());
  }

  SimulatedPpdevSettings s_;
  std::unique_ptr<machine::DiskImage> image_;
  std::string image_error_;
  std::unique_ptr<machine::AtaDrive> drive_;
  std::unique_ptr<machine::Adapter> adapter_;
  machine::PrinterPort port_;
  bool open_ = false, exclusive_ = false, claimed_ = false, log_registers_ = false;
  bool retrying_ = false;
  uint64_t calls_ = 0, register_calls_ = 0, uses_of_refused_ = 0, interruptions_ = 0;
};

}  // namespace kbox::test
