// The drive server on the simulated machine: requests of any offset and
// length against a model of the disk, failures confined to their request,
// the drive reset after a time-out, the hand-back on flush.
#include "nbd/drive_server.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <vector>

#include "host/option_table.h"
#include "host/options.h"
#include "support/temp_dir.h"

namespace kbox::nbd {
namespace {

constexpr uint64_t SECTORS = 40u * 4 * 17;  // chs=40/4/17
constexpr uint64_t BYTES = SECTORS * 512;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DriveServerTest : public testing::Test {
 protected:
  /// A server on a new image of random bytes, started; `settings` follow
  /// the image's name as in --drive.
  std::unique_ptr<DriveServer> serve(const std::string& settings = "") {
    std::mt19937 random(7);
    model_.resize(BYTES);
    for (uint8_t& b : model_) b = static_cast<uint8_t>(random());
    std::ofstream(image_, std::ios::binary)
        .write(reinterpret_cast<const char*>(model_.data()), static_cast<std::streamsize>(BYTES));
    const host::ParseResult parsed = host::parse_options(
        {"--drive", image_ + ",chs=40/4/17" + settings}, host::NBD_PLUGIN_OPTIONS, 0x378);
    EXPECT_TRUE(parsed.options) << parsed.options.error().message;
    if (!parsed.options) return nullptr;
    machine::Result<DriveServer::Made> made = DriveServer::make(*parsed.options);
    EXPECT_TRUE(made) << made.error().message;
    if (!made) return nullptr;
    const machine::Result<void> started = made->server->start();
    EXPECT_TRUE(started) << started.error().message;
    return std::move(made->server);
  }

  test::TempDir dir_;
  std::string image_ = dir_.file("drive.img");
  std::vector<uint8_t> model_;
};

TEST_F(DriveServerTest, IdentifiesTheDrive) {
  auto server = serve(",model=TEST MODEL,serial=SN42");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->identity().size_bytes(), BYTES);
  EXPECT_EQ(server->identity().geometry, (platform::Geometry{40, 4, 17}));
  EXPECT_EQ(server->identity().model, "TEST MODEL");
  EXPECT_EQ(server->identity().serial, "SN42");
  EXPECT_FALSE(server->read_only());
}

// Offsets and lengths of every kind: inside a sector, across sectors,
// across the 256-sector commands, at the disk's end. Each read is checked
// against the model, and so is the image after a flush.
TEST_F(DriveServerTest, RandomRequestsMatchAModel) {
  auto server = serve();
  ASSERT_TRUE(server);
  std::mt19937_64 random(20);
  const std::vector<uint64_t> lengths = {1, 511, 512, 513, 131071, 131072, 131073, 300000};
  for (int i = 0; i < 200; ++i) {
    const uint64_t length = lengths[random() % lengths.size()] + random() % 3;
    const uint64_t offset = i == 0 ? BYTES - length : random() % (BYTES - length);
    std::vector<uint8_t> data(length);
    if (i % 2 == 0) {
      for (uint8_t& b : data) b = static_cast<uint8_t>(random());
      const machine::Result<void> o = server->write(offset, data);
      ASSERT_TRUE(o) << o.error().message;
      std::copy(data.begin(), data.end(), model_.begin() + static_cast<std::ptrdiff_t>(offset));
    } else {
      const machine::Result<void> o = server->read(offset, data);
      ASSERT_TRUE(o) << o.error().message;
      ASSERT_TRUE(std::equal(data.begin(), data.end(),
                             model_.begin() + static_cast<std::ptrdiff_t>(offset)))
          << "read of " << length << " bytes at " << offset;
    }
  }
  ASSERT_TRUE(server->flush());
  EXPECT_TRUE(read_file(image_) == model_);
}

// A request fails when it touches a bad sector, naming that sector; the
// requests beside it read, also within the same 256-sector command.
TEST_F(DriveServerTest, BadSectorsFailOnlyTheRequestsThatTouchThem) {
  auto server = serve(",bad=1000-1001");
  ASSERT_TRUE(server);
  struct Case {
    uint64_t offset;
    uint64_t length;
    int error_number;
    uint32_t sector;
  };
  const Case cases[] = {
      {999 * 512, 512, 0, 0},          {1002 * 512, 1024, 0, 0},
      {1000 * 512, 512, EIO, 1000},    {1001 * 512 + 511, 1, EIO, 1001},
      {900 * 512, 200 * 512, EIO, 1000}, {999 * 512 + 500, 13, EIO, 1000},
      {800 * 512, 200 * 512, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.length);
    const machine::Result<void> o = server->read(c.offset, data);
    ASSERT_EQ(o.ok(), c.error_number == 0) << "at " << c.offset;
    if (c.error_number != 0) {
      EXPECT_EQ(o.error().host_error, c.error_number) << "at " << c.offset;
      EXPECT_EQ(o.error().message,
                "sector " + std::to_string(c.sector) + ": data error (CRC) (8004h)");
    } else {
      EXPECT_TRUE(std::equal(data.begin(), data.end(),
                             model_.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    }
  }
}

// Runs read in order, four at a time as nbdcopy reads, are read ahead:
// their reads find the sectors waiting, and every byte matches the model,
// also after a write lands where a run is read ahead, and where a run meets
// a bad sector on the way.
TEST_F(DriveServerTest, RunsReadInOrderAreReadAheadAndMatchTheModel) {
  auto server = serve(",bad=1500");
  ASSERT_TRUE(server);
  constexpr uint64_t REQUEST = 64;  // sectors
  std::array<uint64_t, 4> at = {0, 680, 1360, 2040};
  std::mt19937 random(3);
  for (int round = 0; round < 10; ++round) {
    for (size_t run = 0; run < at.size(); ++run) {
      if (round == 4 && run == 1) {
        // Into the request after next, which is being read ahead.
        std::vector<uint8_t> sector(512);
        for (uint8_t& b : sector) b = static_cast<uint8_t>(random());
        const uint64_t offset = (at[run] + REQUEST + 3) * 512;
        ASSERT_TRUE(server->write(offset, sector));
        std::copy(sector.begin(), sector.end(),
                  model_.begin() + static_cast<std::ptrdiff_t>(offset));
      }
      std::vector<uint8_t> data(REQUEST * 512);
      const machine::Result<void> o = server->read(at[run] * 512, data);
      if (at[run] <= 1500 && 1500 < at[run] + REQUEST) {
        ASSERT_FALSE(o) << "run " << run << " at sector " << at[run];
        EXPECT_EQ(o.error().message, "sector 1500: data error (CRC) (8004h)");
      } else {
        ASSERT_TRUE(o) << o.error().message;
        EXPECT_TRUE(std::equal(data.begin(), data.end(),
                               model_.begin() + static_cast<std::ptrdiff_t>(at[run] * 512)))
            << "run " << run << " at sector " << at[run];
      }
      at[run] += REQUEST;
    }
  }
  EXPECT_GT(server->sectors_read_ahead(), 0u);
}

// A read that times out (the drive busy for good) fails; the drive is reset
// and the next request is served.
TEST_F(DriveServerTest, ResetsTheDriveAfterATimeOut) {
  auto server = serve(",fail=20:busy:times=1:lba=100");
  ASSERT_TRUE(server);
  std::vector<uint8_t> data(512);
  const machine::Result<void> timed_out = server->read(100 * 512, data);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().host_error, EIO);
  EXPECT_EQ(timed_out.error().message, "sector 100: general failure (800Ch)");
  const machine::Result<void> again = server->read(100 * 512, data);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), model_.begin() + 100 * 512));
}

TEST_F(DriveServerTest, ReadOnlyDrive) {
  auto server = serve(",readonly");
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->read_only());
}

// The image stays locked as the programs lock it while the server holds it.
TEST_F(DriveServerTest, HoldsTheImageLock) {
  auto server = serve();
  ASSERT_TRUE(server);
  const host::ParseResult parsed =
      host::parse_options({"--drive", image_}, host::NBD_PLUGIN_OPTIONS, 0x378);
  ASSERT_TRUE(parsed.options) << parsed.options.error().message;
  const machine::Result<DriveServer::Made> second = DriveServer::make(*parsed.options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, machine::ErrorKind::in_use);
  EXPECT_NE(second.error().message.find("in use"), std::string::npos) << second.error().message;
}

}  // namespace
}  // namespace kbox::nbd
