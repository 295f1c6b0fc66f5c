/*
 * Runs the drive code against a fake adapter that logs register writes, counts alternate status
 * reads and answers register reads through a callback the test supplies. This pins down what a
 * real drive would see: which registers are written, in what order, and how often the status is
 * polled before a wait gives up. Because the fake has no disk behind it, a test can present any
 * status, including ones that never change. The last test needs no adapter and checks the capacity
 * worked out from an identify block.
 */
#include "drive_link/drive.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "drive_link/identify.h"
#include "support/fake_adapter.h"

namespace kbox::drive_link {
namespace {

using test::FakeAdapter;
using Write = FakeAdapter::Write;

// Members are built in order, as the adapter and link need the platform and the drive needs the
// link. The constructor acquires the link, so tests can call the drive at once. Tests compare the
// adapter's whole write log, which therefore has to be empty after the acquire.
template <DriveProfile P>
struct Rig {
  test::RecordingPlatform pc;
  FakeAdapter adapter{pc};
  Link<P.link> link{pc};
  Drive<P> drive{link};
  Rig() { link.link_acquire(); }
};

using CarveRig = Rig<CARVE_DRIVE>;

// For 1000 with 17 sectors and 4 heads: 1000 / 17 is track 58, remainder 14, so sector 15, since
// sectors count from 1. Then 58 / 4 is cylinder 14, remainder 2, the head. Cylinder 300 = 0x012C
// shows the split into low and high bytes.
TEST(DriveAddress, LinearSectorBecomesCylinderHeadSector) {
  struct Case {
    uint32_t lba;
    uint16_t spt, heads;
    uint16_t cyl_low, cyl_high, head, sector;
  } cases[] = {
      {1000, 17, 4, 14, 0, 2, 15},
      {0, 17, 4, 0, 0, 0, 1},
      {300u * 4 * 17, 17, 4, 0x2C, 0x01, 0, 1},
      {1023u * 16 * 63 + 15 * 63 + 62, 63, 16, 0xFF, 0x03, 15, 63},
  };
  for (const auto& c : cases) {
    CarveRig r;
    r.drive.sector_address = c.lba;
    r.drive.sectors_per_track = c.spt;
    r.drive.head_count = c.heads;
    r.drive.drive_set_address();
    // The geometry goes out before the address, and the order can't be swapped: the drive/head
    // register first carries the highest head number for INITIALIZE DRIVE PARAMETERS, then the
    // head wanted.
    EXPECT_EQ(r.adapter.writes,
              (std::vector<Write>{{REG_DRIVE_HEAD, static_cast<uint16_t>(c.heads - 1)},
                                  {REG_SECTOR_COUNT, c.spt},
                                  {REG_STATUS_COMMAND, CMD_INITIALIZE_DRIVE_PARAMETERS},
                                  {REG_CYLINDER_LOW, c.cyl_low},
                                  {REG_CYLINDER_HIGH, c.cyl_high},
                                  {REG_DRIVE_HEAD, c.head},
                                  {REG_SECTOR_NUMBER, c.sector}}))
        << c.lba;
  }
}

// A sector count of 0 sent to the drive means 256, so an empty request must stop before the
// transfer command. The 7 writes are the geometry and address sequence alone.
TEST(DriveTransfer, CountZeroAddressesButSendsNoTransferCommand) {
  std::array<uint8_t, 512> buffer{};
  CarveRig read_rig;
  EXPECT_EQ(read_rig.drive.drive_read_sectors(0, 0, buffer), Status::OK);
  EXPECT_EQ(read_rig.adapter.writes.size(), 7u);
  EXPECT_EQ(read_rig.adapter.alt_status_reads, 1u);  // the INITIALIZE wait

  CarveRig write_rig;
  EXPECT_EQ(write_rig.drive.drive_write_sectors(0, 0, buffer), Status::OK);
  EXPECT_EQ(write_rig.adapter.writes.size(), 7u);
  EXPECT_EQ(write_rig.adapter.alt_status_reads, 2u);  // and the final ready wait
}

TEST(DriveTransfer, FullCountIsSentAsZeroInOneCommand) {
  CarveRig r;
  r.adapter.read_register = [](uint8_t code) {
    return code == REG_DATA ? uint16_t{0xBEEF} : uint16_t{0x58};  // DRDY, DSC, DRQ
  };
  std::vector<uint8_t> buffer(256 * 512);
  EXPECT_EQ(r.drive.drive_read_sectors(0, 256, buffer), Status::OK);
  EXPECT_EQ(r.drive.sector_count, 0);
  EXPECT_EQ(r.adapter.values_written_to(REG_STATUS_COMMAND),
            (std::vector<uint16_t>{CMD_INITIALIZE_DRIVE_PARAMETERS, CMD_READ_SECTORS}));
  // The first value, 17, is the sectors per track sent with the geometry. The second is the
  // transfer's count: 256 doesn't fit the 8-bit register and goes out as 0.
  EXPECT_EQ(r.adapter.values_written_to(REG_SECTOR_COUNT), (std::vector<uint16_t>{17, 0}));
  EXPECT_EQ(buffer[0], 0xEF);
  EXPECT_EQ(buffer[1], 0xBE);
  EXPECT_EQ(buffer.back(), 0xBE);
}

TEST(DriveTransfer, WriteSendsBufferWordsLowByteFirst) {
  CarveRig r;
  // 0x58 has DRQ set and BSY and ERR clear, so every wait ends at once.
  r.adapter.read_register = [](uint8_t) { return uint16_t{0x58}; };
  std::array<uint8_t, 512> buffer{};
  buffer[0] = 0x34;
  buffer[1] = 0x12;
  buffer[511] = 0xAB;
  EXPECT_EQ(r.drive.drive_write_sectors(0, 1, buffer), Status::OK);
  const auto data = r.adapter.values_written_to(REG_DATA);
  ASSERT_EQ(data.size(), 256u);
  // Bytes 0x34, 0x12 form the word 0x1234. In the last word byte 510 is 0 and byte 511 is 0xAB,
  // giving 0xAB00.
  EXPECT_EQ(data.front(), 0x1234);
  EXPECT_EQ(data.back(), 0xAB00);
}

TEST(DriveTransfer, AddressBeyondSixteenBitTracksIsRefusedWithoutACommand) {
  std::array<uint8_t, 512> buffer{};
  struct Case {
    uint32_t lba;
    uint16_t spt, heads;
  } cases[] = {{65536u * 17, 17, 4}, {0xFFFFFFFFu, 63, 16}, {5, 0, 4}, {5, 17, 0}};
  // The track number, LBA divided by sectors per track, must fit 16 bits: 65536 * 17 / 17 is
  // 65536, one too many. Zero sectors or heads must be refused before they are used as divisors.
  // Not even the geometry may have been written by then.
  for (const auto& c : cases) {
    CarveRig r;
    r.drive.sectors_per_track = c.spt;
    r.drive.head_count = c.heads;
    EXPECT_EQ(r.drive.drive_read_sectors(c.lba, 1, buffer), Status::ERR_SECTOR_NOT_FOUND);
    EXPECT_EQ(r.drive.drive_write_sectors(c.lba, 1, buffer), Status::ERR_SECTOR_NOT_FOUND);
    EXPECT_TRUE(r.adapter.writes.empty());
  }
  CarveRig last;
  last.adapter.read_register = [](uint8_t) { return uint16_t{0x58}; };
  // The highest address accepted with 17 sectors per track: track 65535, sector 17.
  EXPECT_EQ(last.drive.drive_read_sectors(65536u * 17 - 1, 1, buffer), Status::OK);
}

// One byte short of a sector. The size is checked before the first register write, so the drive is
// left undisturbed.
TEST(DriveTransfer, BufferTooSmallIsRefused) {
  CarveRig r;
  std::array<uint8_t, 511> small{};
  EXPECT_EQ(r.drive.drive_read_sectors(0, 1, small), Status::ERR_GENERAL_FAILURE);
  EXPECT_TRUE(r.adapter.writes.empty());
}

// The cases fix which bit wins. With error 0x50 both 0x40 and 0x10 are set, and the data error
// outranks the missing sector. Status 0x61 has the write fault bit 0x20, which outranks the error
// register, and 0x01 lacks the ready bit 0x40, which does so too.
TEST(DriveStatus, StatusAndErrorRegisterMapToCodes) {
  struct Case {
    uint8_t status, error;
    Status expected;
  } cases[] = {
      {0x51, 0x10, Status::ERR_SECTOR_NOT_FOUND},
      {0x51, 0x50, Status::ERR_CRC},
      {0x51, 0x04, Status::ERR_GENERAL_FAILURE},
      {0x51, 0x02, Status::ERR_SEEK},
      {0x51, 0x00, Status::ERR_GENERAL_FAILURE},
      {0x61, 0x40, Status::ERR_WRITE_FAULT},
      {0x01, 0x10, Status::ERR_NOT_READY},
  };
  for (const auto& c : cases) {
    CarveRig r;
    // Status reads answer 0x50, with neither error nor fault, so the expected codes can come only
    // from the status passed in.
    r.adapter.read_register = [&](uint8_t code) {
      return code == REG_ERROR ? uint16_t{c.error} : uint16_t{0x50};
    };
    EXPECT_EQ(r.drive.drive_map_status(c.status), c.expected) << int(c.status) << "/" << int(c.error);
  }
}

TEST(DriveStatus, BusyStatusWaitsBeforeReadingTheError) {
  CarveRig r;
  int polls = 0;
  r.adapter.read_register = [&](uint8_t code) {
    // Four polls show BSY (0x80) and the fifth doesn't. The error register isn't meaningful while
    // BSY is set, hence the wait first.
    if (code == REG_ALT_STATUS_CONTROL) return static_cast<uint16_t>(++polls < 5 ? 0xD1 : 0x51);
    return code == REG_ERROR ? uint16_t{0x10} : uint16_t{0x51};
  };
  EXPECT_EQ(r.drive.drive_map_status(0xD1), Status::ERR_SECTOR_NOT_FOUND);
  EXPECT_EQ(polls, 5);

  CarveRig stuck;
  stuck.adapter.read_register = [](uint8_t) { return uint16_t{0xD1}; };
  EXPECT_EQ(stuck.drive.drive_map_status(0xD1), Status::ERR_GENERAL_FAILURE);
  // A drive that never drops BSY costs exactly BUSY_WAIT_POLLS reads and ends as a general
  // failure, not as an error read too early.
  EXPECT_EQ(stuck.adapter.alt_status_reads, BUSY_WAIT_POLLS);
}

TEST(DriveWait, ReadyWithoutErrorIsSuccessWhateverElseItSays) {
  // None of these has BSY (0x80) or ERR (0x01). Success is still reported without the ready bit,
  // as in 0x00, and with the write fault bit, as in 0x28, so callers can't take OK to mean either
  // was checked.
  for (uint8_t s : {uint8_t{0x00}, uint8_t{0x50}, uint8_t{0x28}, uint8_t{0x08}}) {
    CarveRig r;
    r.adapter.read_register = [&](uint8_t) { return uint16_t{s}; };
    EXPECT_EQ(r.drive.drive_wait_ready(), Status::OK) << int(s);
  }
}

// The poll bound belongs to the profile, so the two drive types differ. The read counter shows
// that the loop runs exactly as often as the constant says.
TEST(DriveWait, BusyDriveTimesOutAfterTheProgramsPollCount) {
  Rig<PORTCHK_DRIVE> portchk;
  portchk.adapter.read_register = [](uint8_t) { return uint16_t{0x80}; };
  EXPECT_EQ(portchk.drive.drive_wait_ready(), Status::ERR_GENERAL_FAILURE);
  EXPECT_EQ(portchk.adapter.alt_status_reads, 65537u);
  EXPECT_EQ(Drive<PORTCHK_DRIVE>::WAIT_READY_POLLS, 65537u);
  EXPECT_EQ(Drive<CARVE_DRIVE>::WAIT_READY_POLLS, 13107200u);

  // The data-request wait has the same bound instead of none.
  Rig<PORTCHK_DRIVE> drq;
  drq.adapter.read_register = [](uint8_t) { return uint16_t{0x80}; };
  EXPECT_EQ(drq.drive.drive_wait_drq(), Status::ERR_GENERAL_FAILURE);
  EXPECT_EQ(drq.adapter.alt_status_reads, 65537u);
}

TEST(DriveWait, LastPollTimesOutEvenWhenReady) {
  Rig<PORTCHK_DRIVE> r;
  r.adapter.read_register = [&](uint8_t code) {
    if (code != REG_ALT_STATUS_CONTROL) return uint16_t{0x50};
    // BSY stays up while fewer than 65537 reads are counted, so a ready status can come only once
    // the count is used up. The wait must then report a timeout whatever was read.
    return static_cast<uint16_t>(r.adapter.alt_status_reads < 65537 ? 0x80 : 0x50);
  };
  EXPECT_EQ(r.drive.drive_wait_ready(), Status::ERR_GENERAL_FAILURE);
}

// Runs the long loop in full, where the constant alone would not show an overflowing or shortened
// counter.
TEST(DriveWait, CarveTimeOutCountsThirteenMillionPolls) {
  CarveRig r;
  r.adapter.read_register = [](uint8_t) { return uint16_t{0x80}; };
  EXPECT_EQ(r.drive.drive_wait_ready(), Status::ERR_GENERAL_FAILURE);
  EXPECT_EQ(r.adapter.alt_status_reads, 13107200u);
}

TEST(DriveCommands, ResetDiagnoseIdentifyOrder) {
  CarveRig r;
  r.adapter.read_register = [](uint8_t code) {
    if (code == REG_ERROR) return uint16_t{0x81};
    if (code == REG_DATA) return uint16_t{0x4B42};
    return uint16_t{0x50};
  };
  r.drive.drive_reset();
  // The reset bit, 0x04, must be raised and then cleared, or the drive would stay in reset.
  EXPECT_EQ(r.adapter.writes, (std::vector<Write>{{REG_ALT_STATUS_CONTROL, 0x0004},
                                                  {REG_ALT_STATUS_CONTROL, 0x0000}}));
  uint8_t code = 0;
  EXPECT_EQ(r.drive.drive_diagnose(code), Status::OK);
  // The diagnostic code is handed over as read, and OK says only that the command completed; the
  // caller has to judge the code.
  EXPECT_EQ(code, 0x81);
  std::array<uint8_t, 512> block{};
  EXPECT_EQ(r.drive.drive_identify(block), Status::OK);
  EXPECT_EQ(block[0], 0x42);
  EXPECT_EQ(block[1], 0x4B);
  EXPECT_EQ(r.adapter.values_written_to(REG_STATUS_COMMAND),
            (std::vector<uint16_t>{CMD_EXECUTE_DRIVE_DIAGNOSTIC, CMD_IDENTIFY_DRIVE}));
  EXPECT_EQ(r.drive.drive_recalibrate(), Status::OK);
  EXPECT_EQ(r.adapter.writes.back(), (Write{REG_STATUS_COMMAND, CMD_RECALIBRATE}));

  Rig<PORTCHK_DRIVE> p;
  EXPECT_EQ(p.drive.drive_set_standby(), Status::OK);
  // IDLE takes its standby timer from the sector count register, so that value has to be written
  // before the command.
  EXPECT_EQ(p.adapter.writes,
            (std::vector<Write>{{REG_SECTOR_COUNT, 0x02}, {REG_STATUS_COMMAND, CMD_IDLE}}));
}

// Bit 9 (0x0200) of the capabilities word decides. 0x0F00 has it, so the LBA total is used though
// the geometry gives far less; 0x0100 doesn't, so 999 is ignored and 615 * 4 * 17 = 41820 is
// returned. The largest words need about 48 bits, so the product must be formed in 64.
TEST(IdentifyCapacity, LbaSectorsWhenWord49SaysSoElseTheDefaultGeometry) {
  struct Case {
    const char* what;
    uint16_t capabilities, cylinders, heads, sectors;
    uint32_t lba_sectors;
    uint64_t capacity;
  } cases[] = {
      {"LBA: words 60-61", 0x0200, 615, 4, 17, 0x0001'2345, 0x0001'2345},
      {"LBA past 16 bits of cylinders", 0x0F00, 16383, 16, 63, 0x0FFF'FFFF, 0x0FFF'FFFF},
      {"no LBA: cylinders x heads x sectors", 0x0100, 615, 4, 17, 999, 41'820},
      {"no LBA, largest words", 0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0xFFFFull * 0xFFFF * 0xFFFF},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 512> block{};
    auto put = [&](size_t word, uint16_t value) {
      block[2 * word] = static_cast<uint8_t>(value & 0xFF);
      block[2 * word + 1] = static_cast<uint8_t>(value >> 8);
    };
    put(ID_WORD_CAPABILITIES, c.capabilities);
    put(ID_WORD_CYLINDERS, c.cylinders);
    put(ID_WORD_HEADS, c.heads);
    put(ID_WORD_SECTORS, c.sectors);
    // The low half comes first: 0x00012345 is stored as 0x2345 and then 0x0001.
    put(ID_WORD_LBA_SECTORS, static_cast<uint16_t>(c.lba_sectors & 0xFFFF));
    put(ID_WORD_LBA_SECTORS + 1, static_cast<uint16_t>(c.lba_sectors >> 16));
    EXPECT_EQ(id_capacity(block), c.capacity) << c.what;
  }
}

}  // namespace
}  // namespace kbox::drive_link
