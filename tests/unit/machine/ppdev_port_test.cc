// The real printer port's register mapping, on the seam bound to the
// simulated adapter; its pauses.
#include "machine/ppdev_port.h"

#include <gtest/gtest.h>

#include "support/simulated_ppdev.h"

namespace kbox::machine {
namespace {

TEST(RealPause, LastsAtLeastTheOriginalsPauses) {
  for (const auto wanted : {REAL_SETTLE_PAUSE, REAL_INTERRUPT_WINDOW}) {
    const auto start = std::chrono::steady_clock::now();
    real_pause(wanted);
    EXPECT_GE(std::chrono::steady_clock::now() - start, wanted);
  }
}

TEST(PpdevPort, RegistersMapOntoTheDriversCalls) {
  test::SimulatedPpdev seam({.base = 0x278});
  Result<std::unique_ptr<PpdevPort>> claim = PpdevPort::claim(seam, "/dev/parport0", 0x278);
  ASSERT_TRUE(claim) << claim.error().message;
  PpdevPort& port = **claim;
  EXPECT_TRUE(port.covers(0x27A));
  EXPECT_FALSE(port.covers(0x27B));
  // The driver keeps control bits 3-0 only: bit 5 would turn the data lines
  // around, so bits 7-4 never reach it, and read back as 0.
  port.write(0x27A, 0xEB);
  EXPECT_EQ(port.read(0x27A), 0x0B);
  port.write(0x278, 0xA5);
  EXPECT_EQ(port.read(0x278), 0xA5);
  // An adapter alone, enabled and shifted in: its return lines on status
  // bits 7-4 of a standard port; the status register ignores writes.
  port.write(0x27A, 0x03);
  port.write(0x278, 0x90);
  port.write(0x27A, 0x01);
  port.write(0x27A, 0x03);
  port.write(0x279, 0x00);
  EXPECT_EQ(port.read(0x279), 0x07);  // nibble 0: 9h shifted in is not yet at the top
  for (int i = 0; i < 3; ++i) {
    port.write(0x27A, 0x01);
    port.write(0x27A, 0x03);
  }
  EXPECT_EQ(port.read(0x279), 0x97);
}

TEST(PpdevPort, AFailingCallDuringTheRunIsAPortFailure) {
  test::SimulatedPpdev seam({.refuse = "PPRSTATUS", .refuse_errno = EIO});
  Result<std::unique_ptr<PpdevPort>> claim = PpdevPort::claim(seam, "/dev/parport0", 0x378);
  ASSERT_TRUE(claim) << claim.error().message;
  try {
    static_cast<void>((*claim)->read(0x379));
    FAIL() << "no failure";
  } catch (const PortFailure& failure) {
    EXPECT_STREQ(failure.what(),
                 "/dev/parport0: reading the status register failed: Input/output error");
  }
}

}  // namespace
}  // namespace kbox::machine
