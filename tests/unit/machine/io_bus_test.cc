#include "machine/io_bus.h"

#include <gtest/gtest.h>

namespace kbox::machine {
namespace {

TEST(IoBus, AddressesWithoutADeviceReadFFAndIgnoreWrites) {
  IoBus bus;
  PrinterPort port(0x378, PortLayout::standard);
  bus.attach(port);
  for (uint16_t address : std::initializer_list<uint16_t>{0x0000, 0x0377, 0x037B, 0x0278, 0x03BC, 0xFFFF}) {
    bus.write(address, 0x00);
    EXPECT_EQ(bus.read(address), 0xFF) << std::hex << address;
  }
  EXPECT_EQ(bus.read(0x037A), PrinterPort::POWER_ON_CONTROL) << "no write reached the port";
}

TEST(IoBus, EachPortAnswersAtItsOwnAddresses) {
  IoBus bus;
  PrinterPort standard(0x378, PortLayout::standard);
  PrinterPort alternate(0x8078, PortLayout::alternate);
  bus.attach(standard);
  bus.attach(alternate);
  bus.write(0x037A, 0x21);  // standard control
  bus.write(0x8079, 0x12);  // alternate control
  bus.write(0x8078, 0x99);
  EXPECT_EQ(standard.control(), 0x21);
  EXPECT_EQ(alternate.control(), 0x12);
  EXPECT_EQ(bus.read(0x8078), 0x99);
  EXPECT_EQ(bus.read(0x0378), 0x00);
  EXPECT_EQ(bus.read(0x0379), standard.status());
  EXPECT_EQ(bus.read(0x807A), alternate.status());
}

}  // namespace
}  // namespace kbox::machine
