// CARVE with --backup killed (SIGKILL) at random points while it writes
// partition data and formats: whatever it had written by then, the backup
// it leaves puts the image back exactly as it was before the run. A sector
// that reached the image before its old contents reached the backup would
// come back wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "reliability_crash/killed_run.h"
#include "support/temp_dir.h"

namespace kbox::test {
namespace {

constexpr size_t IMAGE_SECTORS = 120 * 4 * 17;
constexpr int REPETITIONS = 100;
constexpr auto TIME_BUDGET = std::chrono::seconds(15);
constexpr int FEWEST_REPETITIONS = 10;

/// Every sector holds data of its own, so every write the run makes changes
/// something.
std::string patterned_image() {
  std::string image(IMAGE_SECTORS * 512, '\0');
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<char>((i / 512) * 7 + (i % 512) * 13 + 0x5A);
  return image;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(KilledWithABackup, EveryKilledRunIsUndoneByItsBackup) {
  TempDir folder;
  const std::string image = folder.file("disk.img");
  const std::string backup = folder.file("disk.bak");
  const std::string carve = std::string(KBOX_BIN_DIR) + "/carve";
  // The partition data, then the format of the whole disk.
  const std::vector<std::string> command{
      carve,
      "--drive",
      image + ",chs=120/4/17",
      "--backup=" + backup,
      "--keys",
      "1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n",
      "--screen",
      folder.file("screen.txt"),
      "--trace",
      "-"};
  const std::vector<std::string> env{"HOME=" + folder.file(""), "PATH=/usr/bin:/bin", "TERM=dumb",
                                     "ASAN_OPTIONS=verify_asan_link_order=0"};
  const std::string before = patterned_image();
  const std::string stderr_path = folder.file("stderr.txt");

  auto restore_and_check = [&](const std::string& when) {
    const RunResult r = run_file(carve, {"--restore", backup, "--drive", image}, folder.file(""));
    EXPECT_EQ(r.status, 0) << when << ": " << r.err;
    EXPECT_TRUE(read_file(image) == before) << when << ": the image is not as it was";
  };

  write_file(image, before);
  const KilledRun whole = run_to_end(command, env, stderr_path);
  ASSERT_EQ(whole.status, 4) << read_file(stderr_path);
  restore_and_check("after a whole run");
  const auto lines = static_cast<size_t>(std::ranges::count(whole.trace, '\n'));
  const std::string before_writes = whole.trace.substr(0, whole.trace.find("command 30h"));
  const auto first_write_line = static_cast<size_t>(std::ranges::count(before_writes, '\n'));
  ASSERT_LT(first_write_line, lines);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> kill_line(first_write_line + 1, lines);
  const auto start = std::chrono::steady_clock::now();
  int repetitions = 0, changed = 0;
  // The fewest kills always run, however loaded the machine; the time
  // budget only bounds the ones beyond them.
  while (repetitions < REPETITIONS &&
         (repetitions < FEWEST_REPETITIONS ||
          std::chrono::steady_clock::now() - start < TIME_BUDGET) &&
         !::testing::Test::HasFailure()) {
    write_file(image, before);
    std::filesystem::remove(backup);
    const size_t line = kill_line(random);
    const KilledRun run = run_and_kill(command, env, stderr_path, line);
    ASSERT_FALSE(run.timed_out);
    ++repetitions;
    changed += read_file(image) != before ? 1 : 0;
    restore_and_check("killed after " + std::to_string(line) + " trace lines");
  }
  std::cout << "[ crash    ] " << repetitions << " kills, " << changed
            << " of them with the image changed, each undone by its backup\n";
  EXPECT_GE(repetitions, FEWEST_REPETITIONS);
  EXPECT_GT(changed, 0);
}

}  // namespace
}  // namespace kbox::test
