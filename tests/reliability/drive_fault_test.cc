// The simulated drive's command faults, which the fault matrix is built on:
// which command and sector they strike, after how many and how often, what
// the drive shows then and what reaches the image; and their --drive form.
#include <gtest/gtest.h>

#include "host/option_table.h"
#include "host/options.h"
#include "machine/ata_drive.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using machine::AtaDrive;
using machine::CommandFault;
using machine::FaultKind;
using R = machine::AtaRegister;
namespace status = machine::ata_status;
namespace command = machine::ata_command;

// What an idle drive shows. The tests compare whole status bytes with it, so a leftover BSY, DRQ
// or ERR bit fails them as surely as a missing ready bit.
constexpr uint8_t READY = status::DRDY | status::DSC;

// Drives the simulated drive through its registers as a host would, and looks at the image
// separately to see what was stored. Each test calls attach() first, because the register helpers
// use drive_ unchecked.
class DriveFaults : public ::testing::Test {
 protected:
  void attach(std::vector<CommandFault> faults) {
    // The drive works on *image_, so it must go before the image does. Both go before the create
    // below, which uses the same file name on every call.
    drive_.reset();
    image_.reset();
    auto opened = machine::DiskImage::create(dir_.file("d.img"), 60u * 4 * 17);
    ASSERT_TRUE(opened) << opened.error().message;
    image_ = std::move(opened->image);
    drive_ = std::make_unique<AtaDrive>(
        *image_, machine::DriveSettings{.cylinders = 60, .heads = 4, .sectors = 17,
                                        .command_faults = std::move(faults)});
  }
  uint8_t status() { return static_cast<uint8_t>(drive_->read(R::status_command)); }
  uint8_t error() { return static_cast<uint8_t>(drive_->read(R::error_features)); }
  void reset() {
    // A soft reset is a pulse: SRST is set, then cleared. Left set, it would hold the drive in
    // reset.
    drive_->write(R::alt_status_control, machine::DEVICE_CONTROL_SRST);
    drive_->write(R::alt_status_control, 0);
  }
  /// Starts a one-sector transfer at C0 H0 S`sector` (LBA sector - 1).
  void transfer(uint8_t code, uint8_t sector) {
    drive_->write(R::sector_count, 1);
    drive_->write(R::sector_number, sector);
    drive_->write(R::cylinder_low, 0);
    drive_->write(R::cylinder_high, 0);
    drive_->write(R::drive_head, 0);
    // The command register comes last: writing it starts the command, which takes its address and
    // count from the registers set above.
    drive_->write(R::status_command, code);
  }
  /// Writes one sector of `value` bytes at LBA sector - 1; the status after.
  uint8_t write_sector(uint8_t sector, uint8_t value) {
    transfer(command::WRITE_SECTORS, sector);
    // A write struck before its data never raises DRQ, so the helper returns here without sending
    // any. Otherwise the status read after the last word tells how the write ended.
    if ((status() & status::DRQ) == 0) return status();
    // 256 words make up the 512-byte sector. Multiplying by 0x101 puts the value in both bytes of
    // the word: 0x11 becomes 0x1111.
    for (int i = 0; i < 256; ++i) drive_->write(R::data, static_cast<uint16_t>(value * 0x101));
    return status();
  }
  // First byte of a sector, read from the image and not through the drive, so command faults play
  // no part. One byte is enough because write_sector() fills the whole sector with one value.
  uint8_t on_disk(uint32_t lba) {
    std::array<uint8_t, 512> s{};
    EXPECT_TRUE(image_->read_sector(lba, s));
    return s[0];
  }

  // Members are destroyed in reverse order: the drive, then the image it uses, then the folder
  // holding the file.
  test::TempDir dir_;
  std::unique_ptr<machine::DiskImage> image_;
  std::unique_ptr<AtaDrive> drive_;
};

TEST_F(DriveFaults, StrikeAfterSoManyAndSoOften) {
  // Commands 1 and 2 go through (after = 2), 3 and 4 are struck (times = 2), and 5 and 6 go
  // through again.
  attach({{.command = command::RECALIBRATE, .error_bits = 0x02, .after = 2, .times = 2}});
  std::vector<uint8_t> seen;
  for (int i = 0; i < 6; ++i) {
    drive_->write(R::status_command, command::RECALIBRATE);
    seen.push_back(status());
    if ((seen.back() & status::ERR) != 0) {
      EXPECT_EQ(error(), 0x02);
    }
  }
  const uint8_t failed = READY | status::ERR;
  EXPECT_EQ(seen, (std::vector<uint8_t>{READY, READY, failed, failed, READY, READY}));
}

TEST_F(DriveFaults, KindsShowAsTheirStatus) {
  struct Case {
    FaultKind kind;
    uint8_t status;
  } cases[] = {
      {FaultKind::error, READY | status::ERR},
      {FaultKind::write_fault, READY | status::DWF | status::ERR},
      {FaultKind::not_ready, status::ERR},
      {FaultKind::busy, status::BSY},
  };
  for (const Case& c : cases) {
    // A new drive for each kind, so that no state carries over from the case before.
    attach({{.command = command::IDENTIFY_DRIVE, .kind = c.kind, .error_bits = 0x10}});
    drive_->write(R::status_command, command::IDENTIFY_DRIVE);
    EXPECT_EQ(status(), c.status) << int(c.kind);
    // Other commands are not struck, unless the drive is stuck busy: writes
    // are ignored until a soft reset ends it.
    drive_->write(R::status_command, command::RECALIBRATE);
    EXPECT_EQ(status(), c.kind == FaultKind::busy ? status::BSY : READY) << int(c.kind);
    reset();
    EXPECT_EQ(status(), READY) << int(c.kind);
  }
}

TEST_F(DriveFaults, SoftResetCanBeStruck) {
  attach({{.command = machine::FAULT_SOFT_RESET, .kind = FaultKind::busy, .times = 1}});
  // The first reset uses up the single strike and leaves the drive busy; the second goes through
  // and clears it.
  reset();
  EXPECT_EQ(status(), status::BSY);
  reset();
  EXPECT_EQ(status(), READY) << "struck once";
}

TEST_F(DriveFaults, WritesAreStruckOnTheirSectorsBeforeOrAfterTheData) {
  // Sector numbers count from 1, so sectors 3, 5 and 8 below are LBA 2, 4 and 7. The first misses
  // both ranges, the second falls in 4-5 and the third hits the early fault.
  attach({{.command = command::WRITE_SECTORS, .first_lba = 4, .last_lba = 5},
          {.command = command::WRITE_SECTORS, .first_lba = 7, .last_lba = 7, .before_data = true}});
  EXPECT_EQ(write_sector(3, 0x11), READY) << "LBA 2 is not struck";
  EXPECT_EQ(write_sector(5, 0x22), READY | status::ERR) << "after its data";
  EXPECT_EQ(write_sector(8, 0x33), READY | status::ERR) << "before its data";
  EXPECT_EQ(on_disk(2), 0x11);
  EXPECT_EQ(on_disk(4), 0x00) << "a struck sector never reaches the image";
  EXPECT_EQ(on_disk(7), 0x00);
}

TEST_F(DriveFaults, ReadsAreStruckBeforeTheirData) {
  attach({{.command = command::READ_SECTORS, .kind = FaultKind::error, .error_bits = 0x40,
           .first_lba = 0, .last_lba = 0}});
  // LBA 0 is struck: ERR without DRQ, so no data is offered. LBA 1 lies outside the range and its
  // read reaches the data phase.
  transfer(command::READ_SECTORS, 1);
  EXPECT_EQ(status(), READY | status::ERR);
  EXPECT_EQ(error(), 0x40);
  transfer(command::READ_SECTORS, 2);
  EXPECT_EQ(status(), READY | status::DRQ);
}

TEST(DriveFaultOption, ParsesEveryPartAndRefusesTheRest) {
  // A refused setting gives an empty list, so the size checks below also catch a failed parse.
  auto faults_of = [](const std::string& setting) {
    const host::ParseResult r =
        host::parse_options({"--drive", "d.img,fail=" + setting}, host::CARVE_OPTIONS, 0x378);
    return r.options ? r.options->drives.at(0).drive.command_faults : std::vector<CommandFault>{};
  };
  // The command and the error bits are read as hex, the LBA range as decimal: 30 is 0x30, WRITE
  // SECTORS, while 17 stays 17.
  const auto full = faults_of("30:err=40:after=2:times=3:lba=17-20:early");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].command, command::WRITE_SECTORS);
  EXPECT_EQ(full[0].kind, FaultKind::error);
  EXPECT_EQ(full[0].error_bits, 0x40);
  EXPECT_EQ(full[0].after, 2u);
  EXPECT_EQ(full[0].times, 3u);
  EXPECT_EQ(full[0].first_lba, 17u);
  EXPECT_EQ(full[0].last_lba, 20u);
  EXPECT_TRUE(full[0].before_data);
  const std::pair<const char*, FaultKind> kinds[] = {
      {"reset:busy", FaultKind::busy}, {"ec:wfault", FaultKind::write_fault},
      {"91:notready", FaultKind::not_ready}, {"20:err=0:lba=5", FaultKind::error}};
  for (const auto& [text, kind] : kinds) {
    const auto f = faults_of(text);
    ASSERT_EQ(f.size(), 1u) << text;
    EXPECT_EQ(f[0].kind, kind) << text;
  }
  EXPECT_EQ(faults_of("reset:busy")[0].command, machine::FAULT_SOFT_RESET);
  // A single LBA is a range of one sector: it sets the last sector as well as the first.
  EXPECT_EQ(faults_of("20:err=0:lba=5")[0].last_lba, 5u);

  // In turn: nothing at all, no kind, a command that is not hex, one above a byte, missing error
  // bits, error bits above a byte, an unknown kind, a count that is not a number, a reversed range
  // and an unknown last part.
  for (const char* bad : {"", "30", "zz:busy", "130:busy", "30:err=", "30:err=100", "30:boom",
                          "30:busy:after=x", "30:busy:lba=5-2", "30:busy:soon"}) {
    const host::ParseResult r = host::parse_options({"--drive", std::string("d.img,fail=") + bad},
                                                    host::CARVE_OPTIONS, 0x378);
    ASSERT_FALSE(r.options) << bad;
    // The message is checked too, so that a refusal for some unrelated reason does not pass.
    EXPECT_NE(r.options.error().message.find("bad drive setting"), std::string::npos)
        << bad << ": " << r.options.error().message;
  }
  // A repeated fail= adds a fault to the same drive and does not replace the one before.
  const host::ParseResult two = host::parse_options(
      {"--drive", "d.img,fail=10:busy,fail=90:err=04"}, host::CARVE_OPTIONS, 0x378);
  ASSERT_TRUE(two.options) << two.options.error().message;
  EXPECT_EQ(two.options->drives[0].drive.command_faults.size(), 2u);
}

}  // namespace
}  // namespace kbox
