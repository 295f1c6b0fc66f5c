// One image, one program: while a program has an image attached, a second
// program on the same image is refused with a clear message and its own exit
// status, and neither writes anything the user did not confirm.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "reliability/program_rig.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::RunResult;

constexpr int IMAGE_IN_USE = 75;

class OneImage : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = home_.file("disk.img");
    test::write_image(image_, test::filled_image());
  }

  std::vector<std::string> drive(const std::string& path, const std::string& settings = "") const {
    return {"--drive", path + ",chs=60/4/17" + settings};
  }

  /// What every refused program shows: one line naming the image, status 75.
  void expect_refused(const RunResult& r, const std::string& program) {
    EXPECT_FALSE(r.timed_out) << program;
    EXPECT_EQ(r.status, IMAGE_IN_USE) << program << ": " << r.err;
    EXPECT_NE(r.err.find("in use by another program"), std::string::npos)
        << program << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }

  /// Every program, each with keys that would write the whole disk.
  std::vector<std::pair<std::string, std::vector<std::string>>> second_programs(
      const std::string& path, const std::string& settings = "") const {
    const std::string writes = "1<Enter>1<Enter><Enter><Esc><Esc>y<Enter>n";
    auto with_keys = [&](std::vector<std::string> args, const std::string& keys) {
      args.push_back("--keys");
      args.push_back(keys);
      return args;
    };
    return {{"carve", with_keys(drive(path, settings), writes)},
            {"carve40", with_keys(drive(path, settings + ",layout=alternate"), "x" + writes)},
            {"portchk", drive(path, settings)}};
  }

  test::TempDir home_;
  std::string image_;
};

TEST_F(OneImage, SecondProgramIsRefusedWhileCarveWaitsAtItsMenu) {
  // CARVE reads its keys from a pipe: it creates a partition, then waits at
  // the main menu with the change pending.
  Child first("carve", drive(image_), home_.path().string(), true);
  ASSERT_TRUE(first.started());
  first.send("1\n1\n\n\x1b");
  ASSERT_TRUE(first.wait_until_waiting_with_lock(30s)) << "carve never waited at its menu";

  for (const auto& [program, args] : second_programs(image_)) {
    expect_refused(test::run_bounded(program, args, home_.path().string(), 60s), program);
  }
  // Through another name of the same file too.
  const std::string link = home_.file("link.img");
  std::filesystem::create_symlink(image_, link);
  expect_refused(test::run_bounded("portchk", drive(link), home_.path().string(), 60s), "symlink");

  // The first program goes on as if nothing happened; its change is declined.
  first.send("\x1bn");
  first.close_input();
  const RunResult end = first.wait(60s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.status, 4) << end.err;
  EXPECT_NE(end.out.find("Changes have not been written to disk."), std::string::npos) << end.out;
  EXPECT_TRUE(test::changed_sectors(test::read_image(image_), test::filled_image()).empty());
}

TEST_F(OneImage, ImageHeldByAnotherOpenerIsRefused) {
  auto held = machine::DiskImage::open(image_, test::DISK_SECTORS);
  ASSERT_TRUE(held) << held.error().message;
  for (const auto& [program, args] : second_programs(image_)) {
    expect_refused(test::run_bounded(program, args, home_.path().string(), 60s), program);
  }
  // Read-only attaching is refused the same way: the holder may be writing.
  for (const auto& [program, args] : second_programs(image_, ",readonly")) {
    expect_refused(test::run_bounded(program, args, home_.path().string(), 60s),
                   program + " readonly");
  }
  held->image.reset();
  EXPECT_TRUE(test::changed_sectors(test::read_image(image_), test::filled_image()).empty());
  // Once it is let go, the image is free again.
  const RunResult free = test::run_bounded("portchk", drive(image_), home_.path().string(), 60s);
  EXPECT_EQ(free.status, 4) << free.err;
}

TEST_F(OneImage, SameImageTwiceInOneProgramIsRefused) {
  std::vector<std::string> args = drive(image_);
  const std::vector<std::string> second = drive(image_, ",port=278");
  args.insert(args.end(), second.begin(), second.end());
  std::vector<std::string> with_keys = args;
  with_keys.insert(with_keys.end(), {"--keys", "1<Enter>1<Enter><Enter><Esc><Esc>y<Enter>n"});
  expect_refused(test::run_bounded("carve", with_keys, home_.path().string(), 60s), "carve");
  EXPECT_TRUE(test::changed_sectors(test::read_image(image_), test::filled_image()).empty());
  // PORTCHK only reads: its two drives share the image.
  EXPECT_EQ(test::run_bounded("portchk", args, home_.path().string(), 60s).status, 4);
}

}  // namespace
}  // namespace kbox
