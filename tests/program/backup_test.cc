// --backup and --restore as a user runs them: a run that partitions and
// formats comes undone byte for byte; a restore that cannot be trusted
// writes nothing; --backup is refused where it cannot work; and no sector
// reaches the image before its old contents reach the backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "machine/disk_image.h"
#include "support/process.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

namespace fs = std::filesystem;
using test::run_binary;

constexpr uint64_t SECTORS = 615u * 4 * 17;
// One partition over the disk, written, then formatted.
const std::string CREATE_WRITE_FORMAT =
    "1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n";
const std::string CREATE_WRITE_FORMAT_40 = "x" + CREATE_WRITE_FORMAT;

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// Old data in every sector, as on a disk that was used before: each
/// sector the run writes has something to lose.
std::string used_disk(uint64_t sectors = SECTORS) {
  std::string bytes(sectors * 512, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i / 512) * 7 + i % 251);
  return bytes;
}

/// The backup files in `folder`.
std::vector<std::string> backups_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".bak") found.push_back(e.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

/// The backup file a run's message names.
std::string named_backup(const std::string& err) {
  const size_t in = err.find(" in ");
  const size_t end = err.find(" (", in);
  return in == std::string::npos || end == std::string::npos ? ""
                                                             : err.substr(in + 4, end - in - 4);
}

class Backup : public ::testing::Test {
 protected:
  void SetUp() override { put(image, used_disk()); }
  test::RunResult carve(const std::vector<std::string>& args,
                        const std::string& program = "carve") {
    return run_binary(program, args, home.path().string());
  }
  test::TempDir home;
  std::string image = home.file("disk.img");
};

TEST_F(Backup, APartitionedAndFormattedImageComesBackByteForByte) {
  struct Case {
    const char* program;
    std::string drive;
    std::string keys;
    int status;
  } cases[] = {
      {"carve", image, CREATE_WRITE_FORMAT, 4},
      {"carve40", image + ",port=8078,layout=alternate", CREATE_WRITE_FORMAT_40, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string before = used_disk();
    put(image, before);
    const auto run = carve({"--drive", c.drive, "--backup", "--keys", c.keys}, c.program);
    ASSERT_EQ(run.status, c.status) << run.err;
    ASSERT_NE(content(image), before);
    // Beside the image, named after it and the time, and named on standard error.
    const std::vector<std::string> files = backups_in(home.path());
    ASSERT_EQ(files.size(), 1u) << run.err;
    EXPECT_EQ(named_backup(run.err), files[0]) << run.err;
    EXPECT_TRUE(fs::path(files[0]).filename().string().starts_with("disk.img-")) << files[0];
    EXPECT_NE(run.err.find(std::string(c.program) + " --restore " + files[0] + " --drive " + image),
              std::string::npos)
        << run.err;

    const auto restored = carve({"--restore", files[0], "--drive", image}, c.program);
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(restored.out.starts_with("restored ")) << restored.out;
    EXPECT_NE(restored.out.find(" sectors of " + image), std::string::npos) << restored.out;
    EXPECT_TRUE(content(image) == before) << "the image is not as it was";
    // Once more: the sectors hold their old contents, which passes.
    EXPECT_EQ(carve({"--restore", files[0], "--drive", image}).status, 0);
    EXPECT_TRUE(content(image) == before);
    fs::remove(files[0]);
  }
}

TEST_F(Backup, EachDriveHasItsOwnBackupAndADriveNotWrittenHasNone) {
  const std::string other = home.file("other.img");
  put(other, used_disk());
  const std::string folder = home.file("backups");
  fs::create_directory(folder);
  const std::string before = used_disk();
  // CARVE writes the drive on the first port of its table, 278; the one at 378 is only read.
  const auto run = carve({"--drive", other, "--drive", image + ",port=278", "--backup=" + folder,
                          "--keys", CREATE_WRITE_FORMAT});
  ASSERT_EQ(run.status, 4) << run.err;
  const std::vector<std::string> files = backups_in(folder);
  ASSERT_EQ(files.size(), 1u) << run.err;
  EXPECT_TRUE(fs::path(files[0]).filename().string().starts_with("disk.img-")) << files[0];
  EXPECT_TRUE(backups_in(home.path()).empty());
  EXPECT_TRUE(content(other) == before);

  EXPECT_EQ(carve({"--restore", files[0], "--drive", image}).status, 0);
  EXPECT_TRUE(content(image) == before);
}

// What a restore refuses, with nothing written to the image.
TEST_F(Backup, ARestoreThatCannotBeTrustedWritesNothing) {
  const std::string backup = home.file("disk.bak");
  ASSERT_EQ(carve({"--drive", image, "--backup=" + backup, "--keys", CREATE_WRITE_FORMAT}).status,
            4);
  const std::string good = content(backup);
  const std::string small = home.file("small.img");
  put(small, used_disk(SECTORS / 2));
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string target;  ///< the image restored
    int status;
    std::string words;
  } cases[] = {
      {"a sector changed since",
       [this] {
         std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(17 * 512 + 3);  // in the partition's boot sector, which the format wrote
         f.put('!');
       },
       image, 66, "sector 17 of image " + image + " has changed since backup file " + backup},
      {"an image of another size", [] {}, small, 66,
       "image " + small + " is " + std::to_string(SECTORS / 2 * 512) + " bytes, but backup file " +
           backup + " is of an image of " + std::to_string(SECTORS * 512) + " bytes"},
      {"a damaged record", [&] { put(backup, good.substr(0, 1000) + "#" + good.substr(1001)); },
       image, 65, "backup file " + backup + " is damaged: record 1"},
      {"a file cut short", [&] { put(backup, good.substr(0, good.size() - 100)); }, image, 65,
       "backup file " + backup + " is cut short"},
      {"no backup at all", [&] { put(backup, std::string(2000, 'x')); }, image, 65,
       backup + " is not a backup file"},
      {"a missing file", [&] { fs::remove(backup); }, image, 66,
       "backup file " + backup + " does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(backup, good);
    c.spoil();
    const std::string image_before = content(image), small_before = content(small);
    const auto r = carve({"--restore", backup, "--drive", c.target});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(content(image) == image_before);
    EXPECT_TRUE(content(small) == small_before);
  }
}

TEST_F(Backup, ARestoreWaitsForNoWriterOfTheImage) {
  const std::string backup = home.file("disk.bak");
  ASSERT_EQ(carve({"--drive", image, "--backup=" + backup, "--keys", CREATE_WRITE_FORMAT}).status,
            4);
  auto held = machine::DiskImage::open(image, SECTORS);
  ASSERT_TRUE(held) << held.error().message;
  const std::string before = content(image);
  const auto r = carve({"--restore", backup, "--drive", image});
  EXPECT_EQ(r.status, 75) << r.err;
  EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
  EXPECT_TRUE(content(image) == before);
}

// Refused before anything is made: no image changed, no backup file left.
// (Without keys a run that went ahead would end at its first prompt.)
TEST_F(Backup, BackupIsRefusedWhereItCannotWork) {
  const std::string taken = home.file("taken.bak");
  put(taken, "someone's file");
  const std::string other = home.file("other.img");
  put(other, used_disk());
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int status;
    const char* words;
  } cases[] = {
      {"a real port",
       "carve",
       {"--backup", "--parport", "3BC=/nonexistent/parport9", "--drive", image},
       64,
       "cannot save those of the real drive on --parport"},
      {"a readonly drive",
       "carve",
       {"--backup", "--drive", image + ",readonly"},
       64,
       "is readonly"},
      {"one file for two images",
       "carve",
       {"--backup=" + home.file("one.bak"), "--drive", image, "--drive", other + ",port=278"},
       64,
       "names one file for 2 drive images"},
      {"a file that is there",
       "carve",
       {"--backup=" + taken, "--drive", image},
       73,
       "exists; a backup is never written over"},
      {"a program that never writes",
       "portchk",
       {"--backup", "--drive", image},
       64,
       "unknown option '--backup' (portchk never writes to a drive"},
      {"an empty name",
       "carve",
       {"--backup=", "--drive", image},
       64,
       "needs a file or folder name"},
      {"a restore in a run",
       "carve",
       {"--restore", taken, "--drive", image, "--keys", "<Esc>"},
       64,
       "no other option (not --keys)"},
      {"a restore with settings",
       "carve",
       {"--restore", taken, "--drive", image + ",create"},
       64,
       "no drive settings"},
  };
  const std::string before = used_disk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = carve(c.args, c.program);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_TRUE(content(image) == before);
    EXPECT_EQ(content(taken), "someone's file");
    EXPECT_EQ(backups_in(home.path()), std::vector<std::string>{taken});
  }
}

// A backup file that cannot take the sector's old contents stops the run
// before the sector changes: the image is as it was, and the part of the
// backup written restores.
TEST_F(Backup, NoSectorChangesBeforeItsOldContentsAreSaved) {
  test::SmallFs small(3 * 4096);
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const std::string backup = small.file("disk.bak");
  put(small.file("filler"), std::string(4096, 'f'));
  const std::string before = content(image);
  const auto r = carve({"--drive", image, "--backup=" + backup, "--keys", CREATE_WRITE_FORMAT});
  EXPECT_EQ(r.status, 74) << r.err;
  EXPECT_NE(r.err.find("backup file " + backup +
                       ": No space left on device; the run ends here, "
                       "before the sector reached image " +
                       image),
            std::string::npos)
      << r.err;
  // Some sectors were saved and written before the file system ran full.
  const std::string after = content(image);
  EXPECT_NE(after, before);
  const auto restored = carve({"--restore", backup, "--drive", image});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.out.find("(the run it was taken of did not end)"), std::string::npos)
      << restored.out;
  EXPECT_TRUE(content(image) == before);
}

}  // namespace
}  // namespace kbox
