// The commands a port's link writes, read from its words as the waveform of
// some sectors reads them: register by register, through the geometry the
// drive would use.
#include "machine/vcd_commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "drive_link/link.h"

namespace kbox::machine {
namespace {

using namespace drive_link;

/// A register the link writes.
struct Written {
  uint8_t code;
  uint16_t value;
};

// The task file for cylinder/head/sector, as the programs load it.
std::vector<Written> address(uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t count) {
  // The cylinder is split over two registers, low byte first, so 5 goes out as 5 and 0. No command
  // is written here; a caller appends one.
  return {{REG_CYLINDER_LOW, static_cast<uint16_t>(cylinder & 0xFF)},
          {REG_CYLINDER_HIGH, static_cast<uint16_t>(cylinder >> 8)},
          {REG_DRIVE_HEAD, head},
          {REG_SECTOR_NUMBER, sector},
          {REG_SECTOR_COUNT, count}};
}

std::vector<Written> initialize(uint8_t heads, uint8_t sectors) {
  // Command 0x91 takes the highest head number, not the number of heads, so 2 heads are written as
  // 1; heads must be at least 1.
  return {{REG_DRIVE_HEAD, static_cast<uint16_t>(heads - 1)},
          {REG_SECTOR_COUNT, sectors},
          {REG_STATUS_COMMAND, 0x91}};
}

std::vector<Written> operator+(std::vector<Written> a, const std::vector<Written>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct WatchCase {
  const char* what;
  uint16_t heads, sectors;  ///< the drive's after a reset; 0: not known
  std::vector<Written> words;
  std::optional<WrittenCommand> last;  ///< the last write's command
};

TEST(CommandWatch, CommandsAndTheirSectors) {
  const std::vector<Written> read = {{REG_STATUS_COMMAND, 0x20}};
  const std::vector<Written> write = {{REG_STATUS_COMMAND, 0x30}};
  // A reset takes both writes: bit 2 of device control is set, then cleared.
  const std::vector<Written> reset = {{REG_ALT_STATUS_CONTROL, 0x04},
                                      {REG_ALT_STATUS_CONTROL, 0x00}};
  // A sector's LBA is (cylinder * heads + head) * sectors + sector - 1. With 4 heads and 17
  // sectors, 1/0/1 is 68; with 2 heads it is 34, which tells whether INITIALIZE took effect.
  // 0/3/17 is 67, so three sectors end at 69, and 2/1/1 with 16 heads and 63 sectors is 33 * 63 =
  // 2079. After a reset the registers name cylinder 0, head 0, sector 1 and count 1, hence 0 to 0.
  // No range beside a true means the command moves sectors that cannot be placed.
  const WatchCase cases[] = {
      {"the geometry after a reset", 4, 17, address(1, 0, 1, 1) + read,
       WrittenCommand{0x20, true, SectorRange{68, 68}}},
      {"the geometry INITIALIZE DRIVE PARAMETERS sets", 4, 17,
       initialize(2, 17) + address(1, 0, 1, 1) + write,
       WrittenCommand{0x30, true, SectorRange{34, 34}}},
      {"several sectors", 4, 17, address(0, 3, 17, 3) + write,
       WrittenCommand{0x30, true, SectorRange{67, 69}}},
      {"a count of 0 is 256 sectors", 16, 63, address(0, 0, 1, 0) + read,
       WrittenCommand{0x20, true, SectorRange{0, 255}}},
      {"an LBA, whatever the geometry", 0, 0,
       std::vector<Written>{{REG_SECTOR_NUMBER, 0x56},
                            {REG_CYLINDER_LOW, 0x34},
                            {REG_CYLINDER_HIGH, 0x12},
                            {REG_DRIVE_HEAD, 0x41},
                            {REG_SECTOR_COUNT, 1}} +
           write,
       WrittenCommand{0x30, true, SectorRange{0x1123456, 0x1123456}}},
      {"a real drive's geometry, not told yet", 0, 0, address(0, 0, 1, 1) + read,
       WrittenCommand{0x20, true, std::nullopt}},
      {"a real drive's geometry, once told", 0, 0, initialize(16, 63) + address(2, 1, 1, 1) + read,
       WrittenCommand{0x20, true, SectorRange{2079, 2079}}},
      {"a soft reset puts the geometry back", 4, 17,
       initialize(2, 17) + reset + address(1, 0, 1, 1) + read,
       WrittenCommand{0x20, true, SectorRange{68, 68}}},
      {"a soft reset puts the registers back", 4, 17, address(5, 2, 9, 4) + reset + read,
       WrittenCommand{0x20, true, SectorRange{0, 0}}},
      {"INITIALIZE of 0 sectors is refused", 4, 17, initialize(2, 0) + address(1, 0, 1, 1) + read,
       WrittenCommand{0x20, true, SectorRange{68, 68}}},
      {"a head outside the geometry", 4, 17, address(0, 4, 1, 1) + read,
       WrittenCommand{0x20, true, std::nullopt}},
      {"sector 0", 4, 17, address(0, 0, 0, 1) + read, WrittenCommand{0x20, true, std::nullopt}},
      {"other commands move no sectors", 4, 17, std::vector<Written>{{REG_STATUS_COMMAND, 0xEC}},
       WrittenCommand{0xEC, false, std::nullopt}},
      {"INITIALIZE itself", 4, 17, initialize(2, 17),
       WrittenCommand{0x91, false, std::nullopt, true}},
      {"a register but the command", 4, 17, address(0, 0, 1, 1), std::nullopt},
      {"the adapter's latch", 4, 17, std::vector<Written>{{REG_NONE, 0x30}}, std::nullopt},
      {"a control-block register not wired", 4, 17, std::vector<Written>{{0x78, 0x30}},
       std::nullopt},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh watch, as geometry and register values carry over from one write to
    // the next.
    CommandWatch watch(c.heads, c.sectors);
    std::optional<WrittenCommand> last;
    for (const Written& w : c.words) {
      watch.select(w.code);
      // Each write replaces the result, so a case that ends on a register other than the command
      // expects nothing.
      last = watch.write(w.value);
    }
    EXPECT_EQ(last, c.last);
  }
}

// Both ends of a range belong to it: against 12 to 20, the ranges 10-12 and 20-30 touch, while
// 10-11 and 21-21 do not. A command that moves sectors over an unknown range counts as touching,
// since it may have hit them; one that moves none does not.
TEST(CommandWatch, WhatTouchesTheSectors) {
  const SectorRange wanted{12, 20};
  const struct {
    WrittenCommand command;
    bool touches;
  } cases[] = {
      {{0x30, true, SectorRange{10, 12}}, true},  {{0x30, true, SectorRange{20, 30}}, true},
      {{0x20, true, SectorRange{0, 255}}, true},  {{0x30, true, SectorRange{10, 11}}, false},
      {{0x20, true, SectorRange{21, 21}}, false}, {{0x20, true, std::nullopt}, true},
      {{0xEC, false, std::nullopt}, false},       {{0x91, false, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    // The code is widened to int so that it prints as a number and not as a character; 0 is
    // printed as the first sector when the range is unknown.
    EXPECT_EQ(touches(c.command, wanted), c.touches)
        << std::hex << int{c.command.code} << " "
        << (c.command.sectors ? c.command.sectors->first : 0);
  }
}

}  // namespace
}  // namespace kbox::machine
