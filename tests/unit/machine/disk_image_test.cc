#include "machine/disk_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "tests/unit/machine/scratch_files.h"

namespace kbox::machine {
namespace {

using test::file_bytes;
using test::ScratchFolder;
using test::write_file;

constexpr uint64_t SECTORS = 615ull * 4 * 17;  // a 20 MB drive
constexpr uint64_t BYTES = SECTORS * SECTOR_BYTES;

std::array<uint8_t, SECTOR_BYTES> sector_of(uint8_t fill) {
  std::array<uint8_t, SECTOR_BYTES> sector{};
  sector.fill(fill);
  sector[0] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

/// What a refused attach said; empty when the image was attached.
std::string refusal(const Result<OpenedImage>& opened) {
  return opened ? std::string() : opened.error().message;
}

class DiskImageTest : public ::testing::Test {
 protected:
  ScratchFolder folder_;
  std::string path_ = folder_.file("disk.img");
};

TEST_F(DiskImageTest, CreateMakesASparseFileOfTheGeometrysSize) {
  Result<OpenedImage> opened = DiskImage::create(path_, SECTORS);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->created);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), BYTES);
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, BYTES / 100) << "not sparse";
}

TEST_F(DiskImageTest, CreateLeavesAnExistingFileAsItIs) {
  std::vector<uint8_t> bytes(BYTES + 1000, 0x00);
  bytes[BYTES + 999] = 0x77;  // longer than the geometry: accepted, not cut
  write_file(path_, bytes);
  Result<OpenedImage> opened = DiskImage::create(path_, SECTORS);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE(opened->created);
  opened->image.reset();
  EXPECT_EQ(std::filesystem::file_size(path_), BYTES + 1000);
  EXPECT_EQ(file_bytes(path_, BYTES + 999, 1), std::vector<uint8_t>{0x77});
}

TEST_F(DiskImageTest, SectorsRoundTripAtTheirOffsets) {
  Result<OpenedImage> opened = DiskImage::create(path_, SECTORS);
  ASSERT_TRUE(opened) << opened.error().message;
  DiskImage& image = *opened->image;
  const auto written = sector_of(0x3C);
  ASSERT_TRUE(image.write_sector(SECTORS - 1, written));
  ASSERT_TRUE(image.write_sector(1000, sector_of(0x10)));
  std::array<uint8_t, SECTOR_BYTES> read{};
  ASSERT_TRUE(image.read_sector(SECTORS - 1, read));
  EXPECT_EQ(read, written);
  EXPECT_EQ(file_bytes(path_, 1000 * SECTOR_BYTES, 2), (std::vector<uint8_t>{0x55, 0x10}));
  // Refused as asked for wrongly, not failed as the file's fault.
  for (const Result<void>& past :
       {image.read_sector(SECTORS, read), image.write_sector(SECTORS, written)}) {
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, ErrorKind::usage);
  }
}

TEST_F(DiskImageTest, FlushSyncsOnlyAfterAWrite) {
  Result<OpenedImage> opened = DiskImage::create(path_, SECTORS);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE(opened->image->dirty());
  ASSERT_TRUE(opened->image->write_sector(0, sector_of(1)));
  EXPECT_TRUE(opened->image->dirty());
  EXPECT_TRUE(opened->image->flush());
  EXPECT_FALSE(opened->image->dirty());
}

// A sector of zeros where the file has a hole is not written: the image
// stays sparse and reads the same. Anywhere else -- over data that was in the
// file, over a sector written since, beside one -- it is written.
TEST_F(DiskImageTest, ZerosInAHoleLeaveItAHole) {
  // Data at sector 100 before the image is opened; the rest a hole.
  std::vector<uint8_t> bytes(SECTOR_BYTES, 0x66);
  {
    Result<OpenedImage> made = DiskImage::create(path_, SECTORS);
    ASSERT_TRUE(made) << made.error().message;
  }
  ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(BYTES)), 0);
  {
    std::FILE* f = std::fopen(path_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 100 * SECTOR_BYTES, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto blocks = [&] {
    struct stat info {};
    ::stat(path_.c_str(), &info);
    return info.st_blocks;
  };
  Result<OpenedImage> opened = DiskImage::open(path_, SECTORS);
  ASSERT_TRUE(opened) << opened.error().message;
  DiskImage& image = *opened->image;
  const std::array<uint8_t, SECTOR_BYTES> zeros{};
  const auto before = blocks();

  // Zeros into the hole, far from the data: nothing to write, nothing to sync.
  for (uint64_t lba : std::array<uint64_t, 3>{0, 5000, SECTORS - 1})
    ASSERT_TRUE(image.write_sector(lba, zeros));
  EXPECT_FALSE(image.dirty());
  EXPECT_EQ(blocks(), before);

  // Data into the hole, then zeros over it, and zeros beside it: each reads
  // back as written.
  ASSERT_TRUE(image.write_sector(2000, sector_of(0x21)));
  ASSERT_TRUE(image.write_sector(2001, zeros));
  ASSERT_TRUE(image.write_sector(1999, zeros));
  ASSERT_TRUE(image.write_sector(2000, zeros));
  // Zeros over the data that was in the file before.
  ASSERT_TRUE(image.write_sector(100, zeros));
  // Data, zeros, data in a row at one sector.
  ASSERT_TRUE(image.write_sector(3000, sector_of(0x31)));
  ASSERT_TRUE(image.write_sector(3000, zeros));
  ASSERT_TRUE(image.write_sector(3000, sector_of(0x32)));
  EXPECT_TRUE(image.dirty());
  std::array<uint8_t, SECTOR_BYTES> read{};
  for (uint64_t lba : std::array<uint64_t, 7>{0, 100, 1999, 2000, 2001, 5000, SECTORS - 1}) {
    ASSERT_TRUE(image.read_sector(lba, read));
    EXPECT_EQ(read, zeros) << "sector " << lba;
  }
  ASSERT_TRUE(image.read_sector(3000, read));
  EXPECT_EQ(read, sector_of(0x32));
  opened->image.reset();
  EXPECT_EQ(file_bytes(path_, 100 * SECTOR_BYTES, 2), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(file_bytes(path_, 3000 * SECTOR_BYTES, 2), (std::vector<uint8_t>{0x55, 0x32}));
}

// A hole is found where zeros are first written into it and remembered to
// its end. Data written anywhere in it later -- at its first sector, inside,
// at its last -- is no longer taken for a hole: zeros over it are written.
// Holes found on both sides of data that was in the file are each kept.
TEST_F(DiskImageTest, DataIntoAHoleAlreadyFoundIsNotTakenForZeros) {
  {
    Result<OpenedImage> made = DiskImage::create(path_, SECTORS);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(made->image->write_sector(4000, sector_of(0x44)));
  }
  Result<OpenedImage> opened = DiskImage::open(path_, SECTORS);
  ASSERT_TRUE(opened) << opened.error().message;
  DiskImage& image = *opened->image;
  const std::array<uint8_t, SECTOR_BYTES> zeros{};
  // The hole after the data first, then the one before it, which reaches
  // no further than the data.
  ASSERT_TRUE(image.write_sector(6000, zeros));
  ASSERT_TRUE(image.write_sector(10, zeros));
  EXPECT_FALSE(image.dirty());
  const uint64_t in_holes[] = {10, 3000, 4008, 6000, 9000, SECTORS - 1};
  for (uint64_t lba : in_holes) ASSERT_TRUE(image.write_sector(lba, sector_of(0x50)));
  for (uint64_t lba : in_holes) ASSERT_TRUE(image.write_sector(lba, zeros));
  ASSERT_TRUE(image.write_sector(4000, zeros));  // over the data from before
  std::array<uint8_t, SECTOR_BYTES> read{};
  for (uint64_t lba : in_holes) {
    ASSERT_TRUE(image.read_sector(lba, read));
    EXPECT_EQ(read, zeros) << "sector " << lba;
  }
  ASSERT_TRUE(image.read_sector(4000, read));
  EXPECT_EQ(read, zeros);
  opened->image.reset();
  for (uint64_t lba : in_holes) {
    EXPECT_EQ(file_bytes(path_, lba * SECTOR_BYTES, 1), std::vector<uint8_t>{0}) << lba;
  }
}

// The file tells its holes by whole blocks of its own: once data lands in a
// block, it no longer says the sectors beside it are zeros. They are known
// as zeros all the same, and zeros written there are not written.
TEST_F(DiskImageTest, ZerosBesideNewDataInItsBlockAreNotWritten) {
  Result<OpenedImage> opened = DiskImage::create(path_, SECTORS);
  ASSERT_TRUE(opened) << opened.error().message;
  DiskImage& image = *opened->image;
  ASSERT_TRUE(image.write_sector(16, sector_of(0x61)));
  ASSERT_TRUE(image.flush());
  const std::array<uint8_t, SECTOR_BYTES> zeros{};
  for (uint64_t lba : {17u, 23u, 31u}) ASSERT_TRUE(image.write_sector(lba, zeros));
  EXPECT_FALSE(image.dirty());
  std::array<uint8_t, SECTOR_BYTES> read{};
  ASSERT_TRUE(image.read_sector(17, read));
  EXPECT_EQ(read, zeros);
}

// Another program cuts the file short while it is attached: every sector
// past the new end fails, zeros into what was a hole as well, and the file
// is not made long again; those still in it read and write as before.
TEST_F(DiskImageTest, SectorsPastAFileCutShortFailAndAreNotWritten) {
  Result<OpenedImage> opened = DiskImage::create(path_, SECTORS);
  ASSERT_TRUE(opened) << opened.error().message;
  DiskImage& image = *opened->image;
  constexpr uint64_t LEFT = 100;
  ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(LEFT * SECTOR_BYTES)), 0);
  const std::array<uint8_t, SECTOR_BYTES> zeros{};
  std::array<uint8_t, SECTOR_BYTES> read{};
  const Result<void> failed[] = {image.write_sector(LEFT, sector_of(0x42)),
                                 image.write_sector(5000, zeros), image.read_sector(LEFT, read)};
  for (const Result<void>& done : failed) {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, ErrorKind::io_error);
    EXPECT_EQ(done.error().host_error, 0);
    EXPECT_EQ(done.error().message,
              "the file was cut short to 51200 bytes while in use, below the " +
                  std::to_string(BYTES) + " bytes of its geometry");
  }
  EXPECT_EQ(std::filesystem::file_size(path_), LEFT * SECTOR_BYTES);

  ASSERT_TRUE(image.write_sector(LEFT - 1, sector_of(0x43)));
  ASSERT_TRUE(image.read_sector(LEFT - 1, read));
  EXPECT_EQ(read, sector_of(0x43));
  EXPECT_EQ(std::filesystem::file_size(path_), LEFT * SECTOR_BYTES);
}

TEST_F(DiskImageTest, ReadOnlyImageReadsButRefusesWrites) {
  write_file(path_, std::vector<uint8_t>(BYTES, 0xE5));
  Result<OpenedImage> opened = DiskImage::open(path_, SECTORS, ImageAccess::read_only);
  ASSERT_TRUE(opened) << opened.error().message;
  std::array<uint8_t, SECTOR_BYTES> read{};
  EXPECT_TRUE(opened->image->read_sector(7, read));
  EXPECT_EQ(read[0], 0xE5);
  const Result<void> written = opened->image->write_sector(7, sector_of(0));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::usage);
}

TEST_F(DiskImageTest, RefusalsSayWhatIsWrong) {
  write_file(folder_.file("short.img"), std::vector<uint8_t>(1000, 0));
  std::filesystem::create_directory(folder_.file("folder.img"));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {folder_.file("short.img"), "image " + folder_.file("short.img") +
                                      " is 1000 bytes, shorter than the 21411840 bytes of its "
                                      "geometry"},
      {folder_.file("missing.img"), "image " + folder_.file("missing.img") + " does not exist"},
      {folder_.file("folder.img"), "image " + folder_.file("folder.img") + " is a directory"},
  };
  for (const Case& c : cases) {
    Result<OpenedImage> opened = DiskImage::open(c.path, SECTORS);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().message, c.error);
    EXPECT_EQ(opened.error().kind, ErrorKind::no_image) << c.path;
  }
  EXPECT_EQ(refusal(DiskImage::create(folder_.file("folder.img"), SECTORS)),
            "image " + folder_.file("folder.img") + " is a directory");
  EXPECT_EQ(std::filesystem::file_size(folder_.file("short.img")), 1000u) << "changed by refusal";
}

TEST_F(DiskImageTest, PermissionErrorIsNamed) {
  write_file(path_, std::vector<uint8_t>(BYTES, 0));
  std::filesystem::permissions(path_, std::filesystem::perms::owner_read);
  const std::string expected = "image " + path_ + ": permission denied";
  if (::geteuid() != 0) {
    EXPECT_EQ(refusal(DiskImage::open(path_, SECTORS)), expected);
    return;
  }
  // Root is never refused: try as an unprivileged user in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    ::_exit(dropped && refusal(DiskImage::open(path_, SECTORS)) == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DiskImageTest, SecondAttachIsRefusedWhileTheFirstHoldsTheImage) {
  Result<OpenedImage> first = DiskImage::create(path_, SECTORS);
  ASSERT_TRUE(first) << first.error().message;
  const std::string in_use = "image " + path_ + " is in use by another program";
  EXPECT_EQ(refusal(DiskImage::open(path_, SECTORS)), in_use);
  EXPECT_EQ(refusal(DiskImage::open(path_, SECTORS, ImageAccess::read_only)), in_use);
  EXPECT_EQ(refusal(DiskImage::create(path_, SECTORS)), in_use);
  EXPECT_EQ(DiskImage::open(path_, SECTORS).error().kind, ErrorKind::in_use);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status 0 only if the child, too, is refused.
    const Result<OpenedImage> again = DiskImage::open(path_, SECTORS);
    ::_exit(!again && again.error().message == in_use ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child attached the image";

  first->image.reset();
  EXPECT_TRUE(DiskImage::open(path_, SECTORS)) << "lock not dropped";
}

TEST_F(DiskImageTest, ReadersShareTheImageAndNoWriterJoinsThem) {
  // Made by a reader, and shared from then on.
  Result<OpenedImage> first = DiskImage::create(path_, SECTORS, ImageAccess::read_only);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->created);
  Result<OpenedImage> second = DiskImage::open(path_, SECTORS, ImageAccess::read_only);
  ASSERT_TRUE(second) << second.error().message;
  const std::string in_use = "image " + path_ + " is in use by another program";
  EXPECT_EQ(refusal(DiskImage::open(path_, SECTORS)), in_use);
  EXPECT_EQ(refusal(DiskImage::create(path_, SECTORS)), in_use);
  first->image.reset();
  EXPECT_EQ(refusal(DiskImage::open(path_, SECTORS)), in_use) << "one reader is left";
  second->image.reset();
  EXPECT_TRUE(DiskImage::open(path_, SECTORS));
}

}  // namespace
}  // namespace kbox::machine
