/*
 * Checks the two kinds of machine clock. A virtual clock moves on by one exact fraction of a
 * second per read, so the tests drive it by counting reads and compare exact times of day. The
 * host clock follows real time and can only be checked within bounds. Times are compared as
 * hundredths since midnight, which turns the four fields of a read into one number.
 */
#include "machine/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace kbox::machine {
namespace {

// The installer's speed test: wait for the seconds to change, then count the
// reads up to and including the one that shows the next change.
uint32_t count_reads_in_one_second(Clock& clock) {
  const uint8_t first = clock.now().second;
  uint8_t remembered = first;
  while (remembered == first) remembered = clock.now().second;
  // Counting starts just after a change, so a full second is measured. The read that ended the
  // first loop already belongs to it and is balanced by counting the one that ends it.
  uint32_t count = 0;
  do {
    ++count;
  } while (clock.now().second == remembered);
  return count;
}

uint32_t hundredths_of_day(platform::DosTime t) {
  return ((t.hour * 60u + t.minute) * 60u + t.second) * 100u + t.hundredths;
}

TEST(VirtualClock, SpeedTestCountsExactlyTheReadsPerSecond) {
  for (const uint32_t n : {1u, 3u, 749u, 750u, 751u, 1000u, 7919u}) {
    Clock clock = Clock::virtual_clock(n);
    EXPECT_EQ(count_reads_in_one_second(clock), n) << n;
    // And again, an hour of reads later: no drift.
    for (uint64_t i = 0; i < uint64_t{n} * 3600; ++i) clock.now();
    EXPECT_EQ(count_reads_in_one_second(clock), n) << n;
  }
}

TEST(VirtualClock, StartsAtNoonAndStepsInExactFractions) {
  Clock clock = Clock::virtual_clock(3);
  const uint32_t noon = 12u * 3600 * 100;
  EXPECT_EQ(hundredths_of_day(clock.now()), noon);
  EXPECT_EQ(hundredths_of_day(clock.now()), noon + 33);
  EXPECT_EQ(hundredths_of_day(clock.now()), noon + 66);
  EXPECT_EQ(hundredths_of_day(clock.now()), noon + 100);
  // Four reads are done, numbers 0 to 3. These 10796 take numbers 4 to 10799, so the next is
  // number 10800, one hour after noon.
  for (int i = 0; i < 3 * 3599 - 1; ++i) clock.now();
  const platform::DosTime one = clock.now();  // read 3 * 3600
  EXPECT_EQ(one.hour, 13);
  EXPECT_EQ(one.minute, 0);
  EXPECT_EQ(one.second, 0);
  EXPECT_EQ(one.hundredths, 0);
}

TEST(VirtualClock, WrapsAtMidnight) {
  Clock clock = Clock::virtual_clock(1);
  for (int i = 0; i < 12 * 3600 - 1; ++i) clock.now();
  EXPECT_EQ(hundredths_of_day(clock.now()), (24u * 3600 - 1) * 100);
  EXPECT_EQ(hundredths_of_day(clock.now()), 0u);
}

TEST(VirtualClock, ZeroReadsPerSecondCountsAsOne) {
  Clock clock = Clock::virtual_clock(0);
  EXPECT_EQ(count_reads_in_one_second(clock), 1u);
}

TEST(HostClock, ShowsTheHostsLocalTime) {
  Clock clock = Clock::host();
  EXPECT_FALSE(clock.is_virtual());
  const std::time_t before = std::time(nullptr);
  const platform::DosTime t = clock.now();
  std::tm local{};
  localtime_r(&before, &local);
  EXPECT_LT(t.hour, 24);
  EXPECT_LT(t.minute, 60);
  EXPECT_LT(t.second, 60);
  EXPECT_LT(t.hundredths, 100);
  const uint32_t expected =
      ((static_cast<uint32_t>(local.tm_hour) * 60 + static_cast<uint32_t>(local.tm_min)) * 60 +
       static_cast<uint32_t>(local.tm_sec)) *
      100;
  const uint32_t day = 24u * 3600 * 100;
  // Adding a day first keeps the unsigned subtraction from wrapping when midnight falls between
  // the two reads: 50 + 8640000 - 8639900 gives 150.
  const uint32_t ahead = (hundredths_of_day(t) + day - expected) % day;
  EXPECT_LT(ahead, 200u) << "host clock read is not the local time of day";
}

TEST(HostClock, HundredthsMove) {
  Clock clock = Clock::host();
  const uint32_t first = hundredths_of_day(clock.now());
  uint32_t later = first;
  // The bound makes a clock that stands still fail the test instead of hanging it.
  for (int i = 0; i < 10'000'000 && later == first; ++i) later = hundredths_of_day(clock.now());
  EXPECT_NE(later, first);
}

}  // namespace
}  // namespace kbox::machine
