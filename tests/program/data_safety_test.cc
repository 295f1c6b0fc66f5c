// The binaries where data is at stake: output files that would land on an
// image, images on a file system that runs full or under a file-size limit,
// key files that never end, images nobody may write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

size_t lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class DataSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    image = home.file("disk.img");
    auto made = machine::DiskImage::create(image, SECTORS);
    ASSERT_TRUE(made) << made.error().message;
  }
  test::TempDir home;
  std::string image;
};

TEST_F(DataSafety, OutputFilesNeverLandOnAnImage) {
  const std::string other = home.file("other.img");
  { auto made = machine::DiskImage::create(other, SECTORS); }
  const std::string old_text = "the old screen\n";
  struct Case {
    const char* name;
    std::string path;  ///< the output file
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"the run's own image", image, 64, "is a disk image of this run"},
      {"an image another program holds", other, 64, "is in use by another program"},
      {"a folder that does not exist", home.file("no/such/out.txt"), 73, "cannot write"},
      {"a folder", home.path().string(), 73, "cannot write"},
      {"a plain file", home.file("out.txt"), 4, nullptr},
  };
  for (const char* option : {"--screen", "--trace"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(option) + " on " + c.name);
      put(home.file("out.txt"), old_text);
      const std::string image_before = content(image), other_before = content(other);
      auto held = machine::DiskImage::open(other, SECTORS);  // the other program
      ASSERT_TRUE(held) << held.error().message;
      const auto r = run_binary("carve", {"--drive", image, option, c.path, "--keys", "<Esc>"},
                                home.path().string());
      held->image.reset();
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(content(image), image_before);
      EXPECT_EQ(content(other), other_before);
      if (c.message != nullptr) {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(content(home.file("out.txt")), old_text);
      } else {
        const std::string written = content(c.path);
        EXPECT_NE(written, old_text);
        EXPECT_NE(written.find(std::string(option) == "--screen" ? "ESC = return to DOS" : "port 0378h"),
                  std::string::npos)
            << written;
      }
    }
  }
  // Nothing is left beside the screen file once it is in place.
  for (const auto& e : fs::directory_iterator(home.path())) {
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
  }
}

TEST_F(DataSafety, FullFileSystemUnderTheImageEndsTheRun) {
  // Room for two blocks of the sparse image: the master boot record's and
  // the boot sector's. Sectors of zeros take none; the format runs out of
  // room at the second FAT's first sector.
  test::SmallFs small(2 * 4096);
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const std::string full = small.file("disk.img");
  const std::string trace = home.file("trace.txt");
  const auto r = run_binary(
      "carve", {"--drive", full + ",create", "--trace", trace, "--keys", CREATE_WRITE_FORMAT},
      home.path().string());
  EXPECT_EQ(r.status, 74) << r.err;
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("image " + full + ": No space left on device"), std::string::npos) << r.err;
  // What the drive acknowledged is there: the master boot record.
  const std::string written = content(full);
  ASSERT_GE(written.size(), 512u);
  EXPECT_EQ(static_cast<uint8_t>(written[0x1FE]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(written[0x1C2]), 0x04) << "the new partition's type";
  // The port was handed back after the failure.
  const std::string log = content(trace);
  const size_t failed = log.rfind("image file failed");
  ASSERT_NE(failed, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_NE(log.find("port 0378h released", failed), std::string::npos);
}

// Another program cuts the image short while CARVE waits for a key: the
// format that follows, whose first sector lies past the new end, ends the run
// with the I/O error, names the cut, gives the port back and leaves the file
// as short as it was cut.
TEST_F(DataSafety, ImageCutShortDuringTheRunEndsItAtTheFirstSectorPastTheEnd) {
  const auto partitioned =
      run_binary("carve", {"--drive", image, "--keys", "1<Enter>1<Enter><Enter><Esc><Esc>y<Esc>n"},
                 home.path().string(), "/dev/null");
  ASSERT_EQ(partitioned.status, 4) << partitioned.err;
  const std::string trace = home.file("trace.txt");
  test::Child carve("carve", {"--drive", image, "--trace", trace}, home.path().string(), true);
  ASSERT_TRUE(carve.started());
  carve.send("3\n1\n");  // format a single partition: which one?
  ASSERT_TRUE(carve.wait_until_all_read(std::chrono::seconds(30)));
  constexpr uint64_t LEFT = 17 * 512;  // the first track: the partition starts after it
  fs::resize_file(image, LEFT);
  carve.send("\n");
  carve.close_input();
  const test::RunResult r = carve.wait(std::chrono::seconds(30));
  EXPECT_EQ(r.status, 74) << r.err;
  EXPECT_EQ(r.err, "carve: image " + image + ": the file was cut short to " +
                       std::to_string(LEFT) + " bytes while in use, below the " +
                       std::to_string(SECTORS * 512) +
                       " bytes of its geometry; the run ends here\n");
  EXPECT_EQ(fs::file_size(image), LEFT);
  const std::string log = content(trace);
  const size_t failed = log.rfind("image file failed");
  ASSERT_NE(failed, std::string::npos);
  EXPECT_NE(log.find("port 0378h released", failed), std::string::npos);
}

TEST_F(DataSafety, ScreenFileOnAFullFileSystemKeepsItsOldContent) {
  test::SmallFs small(2 * 4096);
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const std::string screen = small.file("screen.txt");
  put(screen, "the old screen\n");
  put(small.file("filler"), std::string(4096, 'f'));
  const auto r = run_binary("carve", {"--drive", image, "--screen", screen, "--keys", "<Esc>"},
                            home.path().string());
  EXPECT_EQ(r.status, 74) << r.err;
  EXPECT_NE(r.err.find("cannot write screen file " + screen + ": No space left on device"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(content(screen), "the old screen\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(small.path()), fs::directory_iterator()), 2);
}

TEST_F(DataSafety, FileSizeLimitLeavesNoHalfMadeImage) {
  const std::string fresh = home.file("new.img");
  // The limit needs the shell; the program then runs in its place.
  const test::RunResult r =
      test::run_process({.argv = {"/bin/sh", "-c",
                                  "ulimit -f 1000; exec \"$0\" \"$@\"", std::string(KBOX_BIN_DIR) + "/carve",
                                  "--drive", fresh + ",create", "--keys", "<Esc>"},
                         .env = test::program_environment(home.path().string()),
                         .out_path = home.file("out"), .err_path = home.file("err"),
                         .remove_captures = false});
  ASSERT_LT(r.status, 128) << "killed by signal " << r.status - 128;
  EXPECT_EQ(r.status, 73);
  const std::string err = r.err;
  EXPECT_NE(err.find("image " + fresh + " cannot be created"), std::string::npos) << err;
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(fresh));
  for (const auto& e : fs::directory_iterator(home.path())) {
    EXPECT_EQ(e.path().filename().string().find("new.img"), std::string::npos) << e.path();
  }

  // An image that exists already, written past the limit (50 KB: the
  // format's root directory lies beyond it): 74, not a signal.
  const test::RunResult written =
      test::run_process({.argv = {"/bin/sh", "-c", "ulimit -f 50; exec \"$0\" \"$@\"",
                                  std::string(KBOX_BIN_DIR) + "/carve", "--drive", image, "--keys",
                                  CREATE_WRITE_FORMAT},
                         .env = test::program_environment(home.path().string()),
                         .stdout_to = "/dev/null", .out_path = home.file("out"),
                         .err_path = home.file("err"), .remove_captures = false});
  ASSERT_LT(written.status, 128) << "killed by signal " << written.status - 128;
  EXPECT_EQ(written.status, 74);
  EXPECT_NE(written.err.find("image " + image + ": File too large"), std::string::npos)
      << written.err;
}

TEST_F(DataSafety, BadKeyFilesAndImagesNobodyMayWrite) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"--keys-file", "/dev/zero"}, 64, "is larger than 1 MB"},
      {{"--keys-file", home.path().string()}, 64, "is a folder"},
      {{"--keys", "<\x1B]2;X\a>"}, 64, "unknown key name <\\x1B]2;X\\x07>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args{"--drive", image};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_binary("carve", args, home.path().string());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos);
    EXPECT_EQ(lines(r.err), 1u) << r.err;
  }

  ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
  const std::string before = content(image);
  const auto r = run_binary("carve", {"--drive", image, "--keys", CREATE_WRITE_FORMAT},
                            home.path().string());
  EXPECT_NE(r.err.find("image " + image + " has no write permission: attached read-only"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(content(image), before);
}

}  // namespace
}  // namespace kbox
