// The drive link against the simulated adapter and drive, in strict mode:
// what the link writes lands in the image, faults come back as status codes,
// and each port layout is found only by the link wired for it.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "drive_link/drive.h"
#include "support/machine_fixture.h"
#include "support/temp_dir.h"

namespace kbox::drive_link {
namespace {

using machine::DriveSettings;
using machine::MachineConfig;
using machine::PortLayout;
using machine::SimulatedPc;

// Each test gets its own image file, simulated machine, link and drive, stacked in that order. The
// members' order matters: the link refers to the machine and the drive to the link, so destruction
// in reverse takes the drive down first and the temporary directory last.
template <DriveProfile P>
struct OnMachine {
  test::TempDir dir;
  std::unique_ptr<SimulatedPc> pc;
  std::unique_ptr<Link<P.link>> link;
  std::unique_ptr<Drive<P>> drive;

  explicit OnMachine(DriveSettings settings = {}, uint16_t base = 0x378,
                     PortLayout layout = PortLayout::standard) {
    MachineConfig config;
    config.strict = true;
    config.ports.push_back(test::drive_port(base, image(), std::move(settings), layout));
    pc = std::make_unique<SimulatedPc>(std::move(config));
    link = std::make_unique<Link<P.link>>(*pc, base);
    drive = std::make_unique<Drive<P>>(*link);
  }
  std::string image() const { return dir.file("disk.img"); }

  // The sector count comes from the buffer's size, so 1536 bytes make 3 sectors and a trailing
  // part of a sector is dropped. The link is held just for the transfer and is released on an
  // error status too, which the fault test relies on when it looks at the control port.
  Status write(uint32_t lba, std::span<const uint8_t> data) {
    link->link_acquire();
    const Status st =
        drive->drive_write_sectors(lba, static_cast<uint16_t>(data.size() / 512), data);
    link->link_release();
    return st;
  }
  Status read(uint32_t lba, std::span<uint8_t> data) {
    link->link_acquire();
    const Status st =
        drive->drive_read_sectors(lba, static_cast<uint16_t>(data.size() / 512), data);
    link->link_release();
    return st;
  }
};

// Reads the file directly, so neither the drive nor the link can hide a mistake. The LBA is
// widened before the multiplication to keep large offsets from wrapping, and bytes that can't be
// read stay zero.
std::array<uint8_t, 512> image_sector(const std::string& path, uint32_t lba) {
  std::array<uint8_t, 512> sector{};
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lba) * 512);
  in.read(reinterpret_cast<char*>(sector.data()), 512);
  return sector;
}

TEST(DriveOnMachine, WrittenSectorsAreInTheImageAndReadBack) {
  for (PortLayout layout : {PortLayout::standard, PortLayout::alternate}) {
    std::vector<uint8_t> data(3 * 512);
    // i * 7 repeats every 256 bytes, so the three sectors would be identical without the i / 512
    // term. With it they start with 0, 1 and 2, and a transfer that mixes sectors up fails the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    // Generic because the two profiles make unrelated OnMachine types. A failed ASSERT leaves just
    // this lambda, not the test.
    auto check = [&](auto& m) {
      ASSERT_EQ(m.write(1000, data), Status::OK);
      // In the file as soon as the write returned, before any flush.
      const auto on_disk = image_sector(m.image(), 1001);
      EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), data.begin() + 512));
      std::vector<uint8_t> back(data.size());
      ASSERT_EQ(m.read(1000, back), Status::OK);
      EXPECT_EQ(back, data);
    };
    if (layout == PortLayout::standard) {
      OnMachine<CARVE_DRIVE> m({}, 0x378, layout);
      check(m);
    } else {
      OnMachine<CARVE40_DRIVE> m({}, 0x8078, layout);
      check(m);
    }
  }
}

TEST(DriveOnMachine, OtherGeometryGoesThroughInitializeDriveParameters) {
  // The disk has 100 * 16 * 63 = 100800 sectors. Sector 50000 lies past the 615 * 4 * 17 = 41820
  // of the default geometry, so it is reached only if the new heads and sectors get to the drive:
  // 50000 is cylinder 49, head 9, sector 42.
  OnMachine<CARVE_DRIVE> m({.cylinders = 100, .heads = 16, .sectors = 63});
  m.drive->head_count = 16;
  m.drive->sectors_per_track = 63;
  std::array<uint8_t, 512> data{};
  data.fill(0x5A);
  ASSERT_EQ(m.write(50000, data), Status::OK);
  EXPECT_EQ(image_sector(m.image(), 50000), data);
}

TEST(DriveOnMachine, FaultsComeBackAsStatusCodes) {
  std::array<uint8_t, 512> buffer{};
  // Sector 615 * 4 * 17 = 41820 is the first one past the end, as numbering starts at 0. A
  // bad_sectors entry is a range with both ends included, so {10, 12} covers the sector 11 read
  // here.
  struct Case {
    const char* name;
    DriveSettings settings;
    uint32_t lba;
    bool write;
    Status expected;
  } cases[] = {
      {"off the disk", {}, 615u * 4 * 17, false, Status::ERR_SECTOR_NOT_FOUND},
      {"bad sector", {.bad_sectors = {{10, 12}}}, 11, false, Status::ERR_CRC},
      {"write fault", {.write_fault = true}, 5, true, Status::ERR_WRITE_FAULT},
      {"read-only", {.read_only = true}, 5, true, Status::ERR_GENERAL_FAILURE},
      {"not ready", {.not_ready = true}, 5, false, Status::ERR_NOT_READY},
      {"stays busy", {.stays_busy = true}, 5, false, Status::ERR_GENERAL_FAILURE},
  };
  for (auto& c : cases) {
    // A new machine for each case keeps one fault from leaking into the next.
    OnMachine<CARVE_DRIVE> m(c.settings);
    const Status st = c.write ? m.write(c.lba, buffer) : m.read(c.lba, buffer);
    EXPECT_EQ(st, c.expected) << c.name;
    // The port was handed back: adapter disabled.
    EXPECT_NE(m.pc->port_in(0x37A) & 0x04, 0) << c.name;
  }
  OnMachine<CARVE_DRIVE> ro({.read_only = true});
  // An untouched sector reads as zeros, so the data must be something else for a write that
  // slipped through to show.
  buffer.fill(0xEE);
  EXPECT_NE(ro.write(5, buffer), Status::OK);
  EXPECT_EQ(image_sector(ro.image(), 5), (std::array<uint8_t, 512>{}));
}

TEST(DriveOnMachine, ATransferLeavesItsAddressAndWhatItDidNotMove) {
  OnMachine<CARVE_DRIVE> m({.bad_sectors = {{12, 12}}});
  std::vector<uint8_t> buffer(4 * 512);
  EXPECT_EQ(m.read(10, buffer), Status::ERR_CRC);
  EXPECT_EQ(m.drive->sector_address, 10u);
  EXPECT_EQ(m.drive->sector_count, 2);  // sector 12, which failed, and 13
  // Same drive, straight after the failure: an earlier error must not affect the next transfer,
  // and the count left at 2 must be replaced.
  EXPECT_EQ(m.read(20, buffer), Status::OK);
  EXPECT_EQ(m.drive->sector_address, 20u);
  EXPECT_EQ(m.drive->sector_count, 0);
}

// port_probe returns the base address when it finds the adapter and 0 when it doesn't. The wrong
// links are given the right machine and address, so the wiring alone makes them fail.
TEST(DriveOnMachine, EachLayoutIsFoundOnlyByItsOwnLink) {
  OnMachine<CARVE_DRIVE> standard;
  EXPECT_EQ(standard.link->port_probe(), 0x378);
  Link<CARVE40_LINK> wrong_on_standard(*standard.pc, 0x378);
  EXPECT_EQ(wrong_on_standard.port_probe(), 0);

  OnMachine<CARVE40_DRIVE> alternate({}, 0x8078, PortLayout::alternate);
  EXPECT_EQ(alternate.link->port_probe(), 0x8078);
  Link<CARVE_LINK> wrong_on_alternate(*alternate.pc, 0x8078);
  EXPECT_EQ(wrong_on_alternate.port_probe(), 0);
  Link<INSTALL_LINK> installer(*standard.pc, 0x378);
  EXPECT_EQ(installer.port_probe(), 0x378);
}

TEST(DriveOnMachine, IdentifyGivesGeometryAndAtaOrderStrings) {
  OnMachine<PORTCHK_DRIVE> m({.cylinders = 1024, .heads = 16, .sectors = 63, .model = "AB"});
  std::array<uint8_t, 512> block{};
  // These drive calls don't take the link themselves, so one acquire has to span the whole
  // sequence.
  m.link->link_acquire();
  m.drive->drive_reset();
  ASSERT_EQ(m.drive->drive_wait_ready(), Status::OK);
  uint8_t code = 0;
  ASSERT_EQ(m.drive->drive_diagnose(code), Status::OK);
  EXPECT_EQ(code, DIAGNOSTIC_PASSED);
  ASSERT_EQ(m.drive->drive_identify(block), Status::OK);
  m.link->link_release();
  // Words are stored low byte first, word n at bytes 2n and 2n + 1. Word 1 is thus bytes 2 and 3,
  // where 1024 = 0x0400 appears as 0x00, 0x04. The same order makes the model "AB", word 0x4142,
  // come out as B, A.
  EXPECT_EQ(block[2] | (block[3] << 8), 1024);
  EXPECT_EQ(block[6] | (block[7] << 8), 16);
  EXPECT_EQ(block[12] | (block[13] << 8), 63);
  EXPECT_EQ(block[54], 'B');  // word 27: first character in bits 15-8
  EXPECT_EQ(block[55], 'A');
}

}  // namespace
}  // namespace kbox::drive_link
