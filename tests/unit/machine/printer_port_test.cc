/*
 * Exercises the printer port's data, status and control registers, and how an adapter's four
 * return lines appear in the status register, in two port layouts. The parameterized tests build a
 * PortRig and go through its bus, while the link player supplies register addresses and runs
 * transfers. The power-on test drives a port and an adapter directly.
 */
#include "machine/printer_port.h"

#include <gtest/gtest.h>

#include "tests/unit/machine/port_rig.h"

namespace kbox::machine {
namespace {

using namespace test;

class PrinterPortTest : public ::testing::TestWithParam<PortLayout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, PrinterPortTest,
                         ::testing::Values(PortLayout::standard, PortLayout::alternate),
                         layout_name);

TEST_P(PrinterPortTest, DataAndControlReadBackAllEightBitsAndStatusIgnoresWrites) {
  // With nothing attached, no return lines can move the status bits, so one reading taken before
  // the writes is the reference for all 256 values.
  PortRig rig(GetParam(), rig_drive(), PortRig::Attached::nothing);
  const uint8_t status = rig.bus.read(rig.link.status_address());
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<uint8_t>(value);
    rig.bus.write(rig.link.data_address(), byte);
    rig.bus.write(rig.link.control_address(), byte);
    rig.bus.write(rig.link.status_address(), byte);
    EXPECT_EQ(rig.bus.read(rig.link.data_address()), byte);
    EXPECT_EQ(rig.bus.read(rig.link.control_address()), byte);
    EXPECT_EQ(rig.bus.read(rig.link.status_address()), status);
  }
}

TEST_P(PrinterPortTest, StatusIsConstantWithoutAWorkingAdapter) {
  // Both values stand for four high return lines. The standard layout shows them as Fh in bits 7-4
  // above a fixed 7h; the alternate layout inverts the line on bit 4, so the result is EFh and not
  // FFh.
  const uint8_t expected = GetParam() == PortLayout::standard ? 0xF7 : 0xEF;
  for (auto attached : {PortRig::Attached::nothing, PortRig::Attached::adapter_only}) {
    PortRig rig(GetParam(), rig_drive(), attached);
    // With an adapter, put a value other than Fh on its return lines first.
    rig.link.acquire();
    rig.link.select(REG_NONE);
    rig.link.write_word(0x1234, 0x00);
    rig.link.release();
    EXPECT_EQ(rig.bus.read(rig.link.status_address()), expected);
    EXPECT_EQ(rig.link.nibble(), 0x0F) << "reads back as FFFFh, never a probe pattern";
  }
}

TEST_P(PrinterPortTest, ReturnLinesReachTheStatusBitsTheLinkReads) {
  PortRig rig(GetParam(), rig_drive(), PortRig::Attached::adapter_only);
  rig.link.acquire();
  rig.link.select(REG_NONE);
  for (uint8_t nibble = 0; nibble < 16; ++nibble) {
    // The multiplication repeats the nibble in all four digits, Ah giving AAAAh, so the result
    // does not depend on which digit ends up on the return lines.
    rig.link.write_word(static_cast<uint16_t>(nibble * 0x1111), 0x00);
    EXPECT_EQ(rig.link.nibble(), nibble);
  }
  // The wiring itself, for one value: A = 1010b.
  rig.link.write_word(0xAAAA, 0x00);
  // Alternate: bits 7, 6, 3, 2 fixed; bit 4 = NOT 1, bit 5 = 0, bit 0 = 1, bit 1 = 0.
  const uint8_t expected = GetParam() == PortLayout::standard ? 0xA7 : 0xCD;
  EXPECT_EQ(rig.bus.read(rig.link.status_address()), expected);
}

TEST(PrinterPortPowerOn, StartsWithTheAdapterDisabled) {
  PrinterPort port(0x378, PortLayout::standard);
  Adapter adapter(nullptr);
  port.attach(&adapter);
  EXPECT_EQ(port.control(), PrinterPort::POWER_ON_CONTROL);
  EXPECT_FALSE(adapter.enabled());
  port.write(0x37A, 0x03);
  EXPECT_TRUE(adapter.enabled());
  port.attach(nullptr);
  EXPECT_FALSE(adapter.enabled()) << "unplugged";
}

}  // namespace
}  // namespace kbox::machine
