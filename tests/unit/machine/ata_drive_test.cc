/*
 * Works a simulated ATA drive directly through its registers and checks the status, the error
 * code, the task file and the bytes that reach the image file. A typical test sets an address,
 * issues a command, looks for DRQ in the status and then moves 256 words per sector. Status reads
 * are not neutral: while the drive is busy each one uses up a configured poll, so their number and
 * order are part of the tests. The fixture attaches a default drive before each test; a test that
 * needs other settings attaches again over the same image file.
 */
#include "machine/ata_drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "machine/run_end.h"
#include "tests/unit/machine/scratch_files.h"

namespace kbox::machine {
namespace {

using namespace ata_status;
using namespace ata_error;
using namespace ata_command;
using test::file_bytes;
using test::ScratchFolder;
using R = AtaRegister;

// A geometry small enough to stamp in full. C14 H2 S15, used by many tests, is LBA (14 * 4 + 2) *
// 17 + 15 - 1 = 1000.
constexpr uint16_t CYLINDERS = 20;
constexpr uint16_t HEADS = 4;
constexpr uint16_t SECTORS = 17;
constexpr uint32_t CAPACITY = CYLINDERS * HEADS * SECTORS;  // 1360
constexpr uint8_t READY = DRDY | DSC;                        // 50h

// Every sector of the image starts with its own LBA, so a read shows which
// sector the drive fetched.
std::vector<uint8_t> stamped_image() {
  // The stamp is the LBA in four bytes, lowest first: sector 1000 (3E8h) starts with E8 03 00 00.
  // The tests compare file bytes with this to prove that a sector was left alone.
  std::vector<uint8_t> bytes(CAPACITY * SECTOR_BYTES, 0);
  for (uint32_t lba = 0; lba < CAPACITY; ++lba) {
    for (int i = 0; i < 4; ++i) {
      bytes[lba * SECTOR_BYTES + static_cast<uint32_t>(i)] = static_cast<uint8_t>(lba >> (8 * i));
    }
  }
  return bytes;
}

DriveSettings small_drive() {
  DriveSettings s;
  s.cylinders = CYLINDERS;
  s.heads = HEADS;
  s.sectors = SECTORS;
  // IDENTIFY is checked against these strings word by word. The odd length of 15 characters makes
  // the last word of the model half blank.
  s.model = "TEST DRIVE 20MB";
  s.serial = "SN0042";
  return s;
}

class AtaDriveTest : public ::testing::Test {
 protected:
  void SetUp() override { attach(small_drive()); }

  // Replaces image and drive, the drive first because it was built over the image. The stamped
  // file is written only if it does not exist yet, so attaching again keeps what a test has
  // written or cut off.
  void attach(const DriveSettings& settings, ImageAccess access = ImageAccess::read_write) {
    drive_.reset();
    image_.reset();
    if (!std::filesystem::exists(path_)) test::write_file(path_, stamped_image());
    Result<OpenedImage> opened = DiskImage::open(path_, CAPACITY, access);
    ASSERT_TRUE(opened) << opened.error().message;
    image_ = std::move(opened->image);
    drive_ = std::make_unique<AtaDrive>(*image_, settings);
  }

  // Reading this register counts as a busy poll, so an extra call in a test shifts the results of
  // those after it.
  uint8_t status() { return static_cast<uint8_t>(drive_->read(R::status_command)); }
  uint8_t error() { return static_cast<uint8_t>(drive_->read(R::error_features)); }
  uint8_t reg(R r) { return static_cast<uint8_t>(drive_->read(r)); }
  void set(R r, uint8_t value) { drive_->write(r, value); }
  void command(uint8_t code) { set(R::status_command, code); }

  // The head count goes into the low four bits as count - 1, so 16 heads become 0Fh. Valid counts
  // are 1 to 16.
  void set_geometry(uint16_t heads, uint8_t sectors) {
    set(R::drive_head, static_cast<uint8_t>((heads - 1) & 0x0F));
    set(R::sector_count, sectors);
    command(INITIALIZE_DRIVE_PARAMETERS);
  }
  // The head value is written as it is, so DRIVE_HEAD_LBA can be passed in it; the cylinder then
  // holds LBA bits 8 to 23 and the sector bits 0 to 7. A count of 0 asks for 256 sectors.
  void set_chs(uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t count = 1) {
    set(R::cylinder_low, static_cast<uint8_t>(cylinder & 0xFF));
    set(R::cylinder_high, static_cast<uint8_t>(cylinder >> 8));
    set(R::drive_head, head);
    set(R::sector_number, sector);
    set(R::sector_count, count);
  }
  /// The LBA stamp of the sector now in the drive's buffer, read in full.
  uint32_t read_stamp() {
    // The low word comes first: for LBA 1000 the words are 03E8h and 0000h. The other 254 words
    // must be read too, because the drive moves on to the next sector or ends the command only
    // after all 256.
    uint32_t stamp = drive_->read(R::data);
    stamp |= static_cast<uint32_t>(drive_->read(R::data)) << 16;
    for (int i = 2; i < 256; ++i) drive_->read(R::data);
    return stamp;
  }
  // Each word lands in the file low byte first, so A55Ah is found there as 5A A5.
  void write_sector_words(uint16_t word) {
    for (int i = 0; i < 256; ++i) drive_->write(R::data, word);
  }
  // Reads the file by its path and not through image_, so it shows what has reached the file.
  std::vector<uint8_t> on_disk(uint32_t lba, std::size_t count = 4) {
    return file_bytes(path_, uint64_t{lba} * SECTOR_BYTES, count);
  }

  // The order of these members matters: path_ is made from folder_, and destruction runs
  // backwards, so the drive goes before the image under it and the folder goes last.
  ScratchFolder folder_;
  std::string path_ = folder_.file("drive.img");
  std::unique_ptr<DiskImage> image_;
  std::unique_ptr<AtaDrive> drive_;
};

TEST_F(AtaDriveTest, AddressesTranslateThroughTheGeometryInUse) {
  struct Case {
    uint16_t heads;
    uint8_t sectors;
    uint16_t cylinder;
    uint8_t drive_head;
    uint8_t sector;
    uint32_t lba;
  };
  // The expected LBA is (cylinder * heads + head) * sectors + sector - 1, for example (3 * 2 + 1)
  // * 34 + 5 - 1 = 242 with 2 heads and 34 sectors.
  const Case cases[] = {
      {4, 17, 0, 0, 1, 0},
      {4, 17, 14, 2, 15, 1000},
      {4, 17, 19, 3, 17, CAPACITY - 1},
      {16, 63, 1, 0, 1, 1008},  // a logical geometry other than the drive's own
      {2, 34, 3, 1, 5, 242},
      {4, 17, 0x0003, DRIVE_HEAD_LBA, 0xE8, 1000},  // LBA mode: 0003E8h
  };
  for (const Case& c : cases) {
    set_geometry(c.heads, c.sectors);
    set_chs(c.cylinder, c.drive_head, c.sector);
    command(READ_SECTORS);
    ASSERT_EQ(status(), READY | DRQ) << c.lba;
    EXPECT_EQ(read_stamp(), c.lba);
    EXPECT_EQ(status(), READY);
  }
}

TEST_F(AtaDriveTest, AddressesOffTheDiskEndInIdnfWithoutData) {
  struct Case {
    const char* what;
    uint16_t cylinder;
    uint8_t drive_head;
    uint8_t sector;
  };
  // Each address is just one step outside the 20/4/17 geometry: sectors run from 1 to 17, heads
  // from 0 to 3, and cylinder 20 would begin at LBA 20 * 4 * 17 = 1360, one past the last.
  const Case cases[] = {
      {"sector 0", 0, 0, 0},
      {"sector past the track", 0, 0, 18},
      {"head past the geometry", 0, 4, 1},
      {"cylinder past the capacity", 20, 0, 1},
      {"LBA past the capacity", 0x05, DRIVE_HEAD_LBA, 0x50},  // 0550h = 1360
  };
  // A write is refused as early as a read: ERR comes without DRQ, so the host is never asked for
  // data that has no place to go.
  for (uint8_t code : {READ_SECTORS, WRITE_SECTORS}) {
    for (const Case& c : cases) {
      set_chs(c.cylinder, c.drive_head, c.sector);
      command(code);
      EXPECT_EQ(status(), READY | ERR) << c.what;
      EXPECT_EQ(error(), IDNF) << c.what;
      EXPECT_EQ(reg(R::sector_number), c.sector) << "the failing address stays";
    }
  }
}

TEST_F(AtaDriveTest, MultiSectorReadRequestsDataPerSectorAndAdvancesTheTaskFile) {
  // (2 * 4 + 3) * 17 + 15 = 202. The next step reaches sector 17, the end of the last track of
  // cylinder 2, so the third sector needs a carry into both head and cylinder.
  set_chs(2, 3, 16, 3);  // LBA 202, 203, then 204 on the next cylinder
  command(READ_SECTORS);
  for (uint32_t lba : {202u, 203u, 204u}) {
    ASSERT_EQ(status(), READY | DRQ);
    EXPECT_EQ(read_stamp(), lba);
  }
  // The address stops at the last sector transferred and is not moved past it, while the count
  // runs down to 0.
  EXPECT_EQ(status(), READY) << "no DRQ after the last sector";
  EXPECT_EQ(reg(R::sector_count), 0);
  // The task file holds the last sector read: C3 H0 S1.
  EXPECT_EQ(reg(R::cylinder_low), 3);
  EXPECT_EQ(reg(R::drive_head), 0);
  EXPECT_EQ(reg(R::sector_number), 1);
}

TEST_F(AtaDriveTest, SectorCountZeroMeans256) {
  // The register has eight bits, so 256 cannot be written as such and 0 stands for it. The loop
  // runs for as long as the drive offers data, and the stamps prove that the sectors come in
  // sequence.
  set_chs(0, 0, 1, 0);
  command(READ_SECTORS);
  uint32_t sectors = 0;
  while (status() == (READY | DRQ)) {
    EXPECT_EQ(read_stamp(), sectors);
    ++sectors;
  }
  EXPECT_EQ(sectors, 256u);
}

TEST_F(AtaDriveTest, WrittenSectorIsInTheFileBeforeBusyClears) {
  DriveSettings settings = small_drive();
  settings.busy_polls = 2;
  attach(settings);
  set_chs(14, 2, 15, 2);  // LBA 1000 and 1001
  command(WRITE_SECTORS);
  // Two busy polls are set, so two reads show BSY and the third shows DRQ. The same pattern
  // repeats after each written sector.
  EXPECT_EQ(status(), BSY | READY);
  EXPECT_EQ(status(), BSY | READY);
  ASSERT_EQ(status(), READY | DRQ);
  write_sector_words(0xA55A);
  // Checked straight after the last data word, before a status read has counted down the busy
  // time: the bytes must already be in the file.
  EXPECT_EQ(on_disk(1000), (std::vector<uint8_t>{0x5A, 0xA5, 0x5A, 0xA5})) << "not yet written";
  EXPECT_EQ(status(), BSY | READY);
  EXPECT_EQ(status(), BSY | READY);
  ASSERT_EQ(status(), READY | DRQ);
  write_sector_words(0x1234);
  EXPECT_EQ(on_disk(1001), (std::vector<uint8_t>{0x34, 0x12, 0x34, 0x12}));
  // 1002 is 3EAh, so EA 03 is the untouched stamp of the sector after the two written.
  EXPECT_EQ(on_disk(1002), (std::vector<uint8_t>{0xEA, 0x03, 0x00, 0x00})) << "one too many";
  EXPECT_EQ(status(), BSY | READY);
  EXPECT_EQ(status(), BSY | READY);
  EXPECT_EQ(status(), READY);
  // The bytes are in the file but not yet synced, and dirty stays set until they are.
  EXPECT_TRUE(image_->dirty());
  // Handed back for a poll's interrupt window only: no sync yet.
  drive_->port_released();
  drive_->cancel_hand_back();
  drive_->port_acquired();
  EXPECT_TRUE(image_->dirty());
  // Handed back and taken again: synced first.
  drive_->port_released();
  EXPECT_TRUE(image_->dirty());
  drive_->port_acquired();
  EXPECT_FALSE(image_->dirty());
}

TEST_F(AtaDriveTest, BusyLastsExactlyTheSetNumberOfStatusReads) {
  for (uint32_t polls : {0u, 1u, 5u}) {
    DriveSettings settings = small_drive();
    settings.busy_polls = polls;
    attach(settings);
    // Counts the reads that still show BSY; the read that ends the loop is not counted.
    // Alternating between the two registers proves that they share one countdown.
    auto busy_reads = [&] {
      uint32_t reads = 0;
      // Status and alternate status both count as polls.
      while ((drive_->read(reads % 2 == 0 ? R::alt_status_control : R::status_command) & BSY) !=
             0) {
        ++reads;
      }
      return reads;
    };
    command(RECALIBRATE);
    EXPECT_EQ(busy_reads(), polls) << "after a command";
    set(R::alt_status_control, DEVICE_CONTROL_SRST);
    // BSY stands alone here, without DRDY and DSC, even when no busy polls are set. This read does
    // not shorten the busy time that starts once SRST is cleared.
    EXPECT_EQ(status(), BSY) << "while SRST is set";
    set(R::alt_status_control, 0x00);
    EXPECT_EQ(busy_reads(), polls) << "after reset";
    set_chs(0, 0, 1, 2);
    command(READ_SECTORS);
    EXPECT_EQ(busy_reads(), polls) << "before the first sector";
    read_stamp();
    EXPECT_EQ(busy_reads(), polls) << "before the second sector";
    read_stamp();
    // With the last sector read there is nothing more to fetch, so the drive does not turn busy
    // again.
    EXPECT_EQ(busy_reads(), 0u) << "after the last sector";
  }
}

TEST_F(AtaDriveTest, WritesWhileBusyAreIgnored) {
  DriveSettings settings = small_drive();
  settings.busy_polls = 1;
  attach(settings);
  command(RECALIBRATE);
  set(R::sector_count, 0x42);
  // The register still holds 1, so 42h was dropped. Reading a register other than the two status
  // ones uses up no poll, which is why the next status read is still busy.
  EXPECT_EQ(reg(R::sector_count), 1);
  EXPECT_EQ(status(), BSY | READY);
  set(R::sector_count, 0x42);
  EXPECT_EQ(reg(R::sector_count), 0x42);
}

TEST_F(AtaDriveTest, SoftResetRestoresRegistersAndTheDefaultGeometry) {
  // Geometry, address and error state are all moved away from their defaults first, so each value
  // checked below must come from the reset.
  set_geometry(16, 63);
  set_chs(5, 3, 9, 7);
  command(0xC4);  // READ MULTIPLE: not supported
  EXPECT_EQ(status(), READY | ERR);
  set(R::alt_status_control, DEVICE_CONTROL_SRST);
  set(R::alt_status_control, 0x00);
  EXPECT_EQ(status(), READY);
  // 01h with ERR clear is the diagnostic code for a drive that passed, not an error bit.
  EXPECT_EQ(error(), 0x01);
  EXPECT_EQ(reg(R::sector_count), 1);
  EXPECT_EQ(reg(R::sector_number), 1);
  EXPECT_EQ(reg(R::cylinder_low), 0);
  EXPECT_EQ(reg(R::drive_head), 0);
  EXPECT_EQ(drive_->logical_heads(), HEADS);
  EXPECT_EQ(drive_->logical_sectors(), SECTORS);
}

TEST_F(AtaDriveTest, CommandsWithoutData) {
  struct Case {
    const char* what;
    uint8_t sector_count;
    uint8_t drive_head;
    uint8_t code;
    uint8_t status;
    uint8_t error;
  };
  const Case cases[] = {
      {"geometry with 0 sectors", 0, 0x0F, INITIALIZE_DRIVE_PARAMETERS, READY | ERR, ABRT},
      {"diagnostic", 1, 0, EXECUTE_DRIVE_DIAGNOSTIC, READY, 0x01},
      {"recalibrate", 1, 0, RECALIBRATE, READY, 0x01},
      {"idle", 2, 0, IDLE, READY, 0x01},
      {"unknown command", 1, 0, 0x50, READY | ERR, ABRT},
  };
  // The reset before each case puts 01h back into the error register, so an ABRT cannot be left
  // over from an earlier case.
  for (const Case& c : cases) {
    set(R::alt_status_control, DEVICE_CONTROL_SRST);
    set(R::alt_status_control, 0x00);
    set(R::sector_count, c.sector_count);
    set(R::drive_head, c.drive_head);
    command(c.code);
    EXPECT_EQ(status(), c.status) << c.what;
    EXPECT_EQ(error(), c.error) << c.what;
  }
  // The 2 is the sector count given to IDLE. Another reset and command ran after that case, so the
  // timer setting outlives both.
  EXPECT_EQ(drive_->standby_timer(), 2);
  EXPECT_EQ(drive_->logical_heads(), HEADS) << "a refused geometry is not taken";
}

TEST_F(AtaDriveTest, EveryOtherOpcodeIsAbortedWithoutData) {
  // The opcodes the drive carries out. One that gains support has to be added here, or the loop
  // below expects it to be aborted.
  const std::array<uint8_t, 7> known{INITIALIZE_DRIVE_PARAMETERS, READ_SECTORS, WRITE_SECTORS,
                                     EXECUTE_DRIVE_DIAGNOSTIC,    IDENTIFY_DRIVE, RECALIBRATE,
                                     IDLE};
  // The counter is wider than eight bits on purpose: a uint8_t would wrap from 255 to 0 and the
  // loop would not end.
  for (unsigned code = 0; code < 256; ++code) {
    if (std::find(known.begin(), known.end(), code) != known.end()) continue;
    // A valid address with a count of 1, so an opcode wrongly taken for a write would go for LBA
    // 1000, whose stamp is checked at the end.
    set_chs(14, 2, 15);
    command(static_cast<uint8_t>(code));
    EXPECT_EQ(status(), READY | ERR) << code;
    EXPECT_EQ(error(), ABRT) << code;
  }
  EXPECT_EQ(drive_->logical_heads(), HEADS);
  EXPECT_EQ(on_disk(1000), (std::vector<uint8_t>{0xE8, 0x03, 0, 0}));
}

TEST_F(AtaDriveTest, ConfiguredFaults) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*configure)(DriveSettings&);
    uint8_t command;
    uint8_t status;
    uint8_t error;  // only looked at with ERR
  };
  const Case cases[] = {
      {"not ready", [](DriveSettings& s) { s.not_ready = true; }, RECALIBRATE, ERR, ABRT},
      {"not ready diagnostic", [](DriveSettings& s) { s.not_ready = true; },
       EXECUTE_DRIVE_DIAGNOSTIC, ERR, ABRT},
      {"diagnostic code", [](DriveSettings& s) { s.diagnostic_code = 0x81; },
       EXECUTE_DRIVE_DIAGNOSTIC, READY, 0x81},
      {"bad sector read", [](DriveSettings& s) { s.bad_sectors = {{999, 1001}}; }, READ_SECTORS,
       READY | ERR, UNC},
      {"read only write", [](DriveSettings& s) { s.read_only = true; }, WRITE_SECTORS,
       READY | ERR, ABRT},
      {"stays busy", [](DriveSettings& s) { s.stays_busy = true; }, RECALIBRATE, BSY, 0},
  };
  for (const Case& c : cases) {
    DriveSettings settings = small_drive();
    c.configure(settings);
    attach(settings);
    set_chs(14, 2, 15);  // LBA 1000
    command(c.command);
    EXPECT_EQ(status(), c.status) << c.what;
    // The diagnostic puts its result into the error register even when ERR is clear, as with code
    // 81h, so it is compared for that command in both cases.
    if ((c.status & ERR) != 0 || c.command == EXECUTE_DRIVE_DIAGNOSTIC) {
      EXPECT_EQ(error(), c.error) << c.what;
    }
  }
  // A drive that stays busy does so through a reset too.
  set(R::alt_status_control, DEVICE_CONTROL_SRST);
  set(R::alt_status_control, 0x00);
  // This relies on the drive of the last table entry still being attached, so the entry that stays
  // busy must remain last.
  EXPECT_EQ(status(), BSY);
}

TEST_F(AtaDriveTest, BadSectorsOutsideTheRangeReadNormally) {
  DriveSettings settings = small_drive();
  settings.bad_sectors = {{999, 1000}};
  attach(settings);
  // (14 * 4 + 2) * 17 + 12 = 998. One of three sectors gets through, which leaves the count at 2
  // and the address at sector 14, LBA 999.
  set_chs(14, 2, 13, 3);  // LBA 998, then 999 fails
  command(READ_SECTORS);
  ASSERT_EQ(status(), READY | DRQ);
  EXPECT_EQ(read_stamp(), 998u);
  EXPECT_EQ(status(), READY | ERR);
  EXPECT_EQ(error(), UNC);
  EXPECT_EQ(reg(R::sector_number), 14) << "address of the failing sector";
  EXPECT_EQ(reg(R::sector_count), 2) << "sectors left, the failing one included";
}

TEST_F(AtaDriveTest, WriteFaultAndImageErrorsWriteNothing) {
  struct Case {
    const char* what;
    bool write_fault;
    ImageAccess access;
  };
  const Case cases[] = {
      {"write fault", true, ImageAccess::read_write},
      {"image refuses the write", false, ImageAccess::read_only},
  };
  // Both failures show up only after the data: the drive accepts the command, asks for the sector
  // and reports DWF when it cannot store it. The read_only drive setting differs, as it refuses
  // the command itself.
  for (const Case& c : cases) {
    DriveSettings settings = small_drive();
    settings.write_fault = c.write_fault;
    attach(settings, c.access);
    set_chs(14, 2, 15);
    command(WRITE_SECTORS);
    ASSERT_EQ(status(), READY | DRQ) << c.what;
    write_sector_words(0xFFFF);
    EXPECT_EQ(status(), READY | DWF | ERR) << c.what;
    EXPECT_EQ(on_disk(1000), (std::vector<uint8_t>{0xE8, 0x03, 0x00, 0x00})) << c.what;
  }
}

// The file cut short behind the drive's back: a sector past its new end
// fails as the drive reports it, and the run ends naming the cut; the file
// is not made longer again. The sectors still in it work as ever.
TEST_F(AtaDriveTest, ImageCutShortEndsTheRunAtASectorPastItsEnd) {
  constexpr uint64_t CUT_BYTES = 1000 * SECTOR_BYTES;
  // Only the path is used, so the open image is not told about the cut and has to notice it at the
  // next access.
  std::filesystem::resize_file(path_, CUT_BYTES);
  struct Case {
    const char* what;
    uint8_t command;
    uint8_t status;
    uint8_t error;
  };
  const Case cases[] = {{"read", READ_SECTORS, READY | ERR, UNC},
                        {"write", WRITE_SECTORS, READY | DWF | ERR, ABRT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_chs(14, 2, 15);  // LBA 1000, the first sector cut off
    try {
      // A read has to throw from the command itself, since nothing else in the try block touches
      // the drive for it. A write is also given its 256 words before the run counts as having gone
      // on.
      command(c.command);
      if (c.command == WRITE_SECTORS) write_sector_words(0x1234);
      ADD_FAILURE() << "the run goes on";
    } catch (const ImageFailed& failed) {
      EXPECT_EQ(failed.path, path_);
      EXPECT_EQ(failed.cause, "the file was cut short to 512000 bytes while in use, below the " +
                                  std::to_string(CAPACITY * SECTOR_BYTES) +
                                  " bytes of its geometry");
    }
    // The registers must be set before the exception leaves the drive, so that the failure can
    // still be read from them afterwards.
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(std::filesystem::file_size(path_), CUT_BYTES);
  }
  set_chs(14, 2, 14);  // LBA 999, the last one left
  command(READ_SECTORS);
  EXPECT_EQ(read_stamp(), 999u);
  // The address is set again mainly for the count: the finished read left it at 0, which would ask
  // for 256 sectors.
  set_chs(14, 2, 14);
  command(WRITE_SECTORS);
  write_sector_words(0x0707);
  EXPECT_EQ(status(), READY);
  EXPECT_EQ(on_disk(999), (std::vector<uint8_t>{7, 7, 7, 7}));
}

TEST_F(AtaDriveTest, IdentifyReportsGeometryAndStringsInAtaByteOrder) {
  // A logical geometry unlike the drive's own, so the two can be told apart: words 1, 3 and 6 must
  // keep the configured 20/4/17, while words 54 to 56 follow the one in use.
  set_geometry(16, 63);
  command(IDENTIFY_DRIVE);
  ASSERT_EQ(status(), READY | DRQ);
  std::array<uint16_t, 256> w{};
  // All 256 words have to be taken before DRQ falls and the status is plain READY again.
  for (uint16_t& word : w) word = drive_->read(R::data);
  EXPECT_EQ(status(), READY);
  EXPECT_EQ(w[0], 0x0040);
  EXPECT_EQ(w[1], CYLINDERS);
  EXPECT_EQ(w[3], HEADS);
  EXPECT_EQ(w[6], SECTORS);
  EXPECT_EQ(w[10], ('S' << 8) | 'N');  // first character in bits 15-8
  EXPECT_EQ(w[12], ('4' << 8) | '2');
  EXPECT_EQ(w[13], 0x2020) << "blank padded";
  EXPECT_EQ(w[19], 0x2020);
  EXPECT_EQ(w[27], ('T' << 8) | 'E');
  EXPECT_EQ(w[34], ('B' << 8) | ' ');
  EXPECT_EQ(w[35], 0x2020);
  EXPECT_EQ(w[46], 0x2020);
  EXPECT_EQ(w[49] & 0x0200, 0x0200) << "LBA";
  EXPECT_EQ(w[53] & 1, 1);
  EXPECT_EQ(w[54], CAPACITY / (16 * 63));  // current geometry: 1 cylinder
  EXPECT_EQ(w[55], 16);
  EXPECT_EQ(w[56], 63);
  // The current geometry covers 1 * 16 * 63 = 1008 sectors, fewer than the 1360 reported as the
  // LBA capacity. Both are 32-bit values with the low word first.
  EXPECT_EQ(w[57] | (w[58] << 16), 16 * 63);
  EXPECT_EQ(w[60] | (w[61] << 16), static_cast<int>(CAPACITY));
}

TEST_F(AtaDriveTest, IdentifyWordZeroAndLargeGeometryAreReportedAsConfigured) {
  DriveSettings settings = small_drive();
  settings.id_word0 = 0x0A5A;
  settings.cylinders = 40000;  // more than the image holds: only IDENTIFY looks
  settings.heads = 16;
  settings.sectors = 63;
  settings.model = std::string(45, 'm');
  attach(settings);
  command(IDENTIFY_DRIVE);
  std::array<uint16_t, 256> w{};
  for (uint16_t& word : w) word = drive_->read(R::data);
  EXPECT_EQ(w[0], 0x0A5A);
  EXPECT_EQ(w[1], 40000);
  // The model field is words 27 to 46, or 40 characters. The zero in word 47 shows that the five
  // surplus characters do not spill over.
  EXPECT_EQ(w[46], ('m' << 8) | 'm') << "a long model is cut at 40 characters";
  EXPECT_EQ(w[47], 0x0000);
  // 40000 * 16 * 63 = 40,320,000 needs both words: 615 in the high one and 15,360 in the low one.
  EXPECT_EQ(w[60] | (w[61] << 16), 40000 * 16 * 63);
}

}  // namespace
}  // namespace kbox::machine
