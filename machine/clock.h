// The time of day that DOS function 2Ch reports: the host's local time, or a
// virtual clock that advances a fixed step on every read, so that a program
// timing itself by counting time reads (the installer's speed test) sees a
// processor exactly as fast as the run asks for.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kbox::machine {

class Clock {
 public:
  /// Local time from the host clock, hundredths included.
  static Clock host();
  /// Starts at 12:00:00.00 and moves on by exactly 1/`reads_per_second` s
  /// per read: read k (from 0) shows start + k / `reads_per_second`, in
  /// integer arithmetic, so no error builds up. 0 counts as 1.
  static Clock virtual_clock(uint32_t reads_per_second);

  /// Function 2Ch. Each call is one read of a virtual clock.
  platform::DosTime now();

  [[nodiscard]] bool is_virtual() const { return kind_ == Kind::virtual_reads; }

 private:
  enum class Kind : uint8_t { host, virtual_reads };

  Clock(Kind kind, uint32_t reads_per_second) : kind_(kind), reads_per_second_(reads_per_second) {}

  Kind kind_ = Kind::host;
  uint32_t reads_per_second_ = 1;
  uint64_t reads_ = 0;
};

}  // namespace kbox::machine
