/*
 * Runs measure_speed on a simulated PC set to a chosen number of time reads per second, and checks
 * the returned count up to and beyond 16 bits.
 */
#include <gtest/gtest.h>

#include "installer/installer.h"
#include "machine/simulated_pc.h"

namespace kbox::installer {
namespace {

uint16_t speed_of(uint32_t reads_per_second) {
  machine::MachineConfig config;
  config.time_reads_per_second = reads_per_second;
  machine::SimulatedPc pc(std::move(config));
  return Installer(pc).measure_speed();
}

TEST(MeasureSpeed, CountsTheReadsOfOneWholeSecond) {
  EXPECT_EQ(speed_of(1), 1);
  EXPECT_EQ(speed_of(750), 750);
  EXPECT_EQ(speed_of(751), 751);
  EXPECT_EQ(speed_of(65'535), 65'535);
}

TEST(MeasureSpeed, StopsAtTheTopInsteadOfWrapping) {
  // 65,536 + 500 reads would wrap to 500, a slow processor.
  EXPECT_EQ(speed_of(66'036), 65'535);
  // Wrapped, this would be 1,000,000 - 15 * 65,536 = 16,960.
  EXPECT_EQ(speed_of(1'000'000), 65'535);
}

}  // namespace
}  // namespace kbox::installer
