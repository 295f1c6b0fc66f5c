/*
 * Tells the time of day either from the host or by counting reads. A virtual clock keeps only its
 * read count and works out each time afresh from it, so its readings depend on nothing but the
 * number of calls to now().
 */
#include "machine/clock.h"

#include <algorithm>
#include <ctime>

namespace kbox::machine {

namespace {

constexpr uint64_t HUNDREDTHS_PER_DAY = 24ull * 60 * 60 * 100;
constexpr uint64_t VIRTUAL_START_HUNDREDTHS = 12ull * 60 * 60 * 100;  // 12:00:00.00
constexpr long NANOSECONDS_PER_HUNDREDTH = 10'000'000;

// Wraps at midnight, so a virtual clock that runs past 23:59:59.99 goes on from 00:00:00.00.
platform::DosTime time_of_day(uint64_t hundredths) {
  hundredths %= HUNDREDTHS_PER_DAY;
  const uint64_t seconds = hundredths / 100;
  return {.hour = static_cast<uint8_t>(seconds / 3600),
          .minute = static_cast<uint8_t>(seconds / 60 % 60),
          .second = static_cast<uint8_t>(seconds % 60),
          .hundredths = static_cast<uint8_t>(hundredths % 100)};
}

platform::DosTime host_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  // DOS has no leap second.
  return {.hour = static_cast<uint8_t>(local.tm_hour),
          .minute = static_cast<uint8_t>(local.tm_min),
          .second = static_cast<uint8_t>(std::min(local.tm_sec, 59)),
          .hundredths = static_cast<uint8_t>(now.tv_nsec / NANOSECONDS_PER_HUNDREDTH)};
}

}  // namespace

Clock Clock::host() { return Clock(Kind::host, 1); }

Clock Clock::virtual_clock(uint32_t reads_per_second) {
  // A rate of 0 would make now() divide by zero.
  return Clock(Kind::virtual_reads, std::max<uint32_t>(reads_per_second, 1));
}

platform::DosTime Clock::now() {
  if (kind_ == Kind::host) return host_now();
  // Multiplied before dividing, to keep the fraction: at 30 reads per second, reads 1, 2 and 3
  // show 3, 6 and 10 hundredths.
  const uint64_t elapsed = reads_++ * 100 / reads_per_second_;
  return time_of_day(VIRTUAL_START_HUNDREDTHS + elapsed);
}

}  // namespace kbox::machine
