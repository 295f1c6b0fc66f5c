// CARVE killed (SIGKILL) at random points while it writes partition data and
// while it formats. Afterwards every sector the drive acknowledged must be in
// the image and no other sector may have changed.
//
// A run to the end on the same image gives, from its trace, the sectors the
// program writes, in order, with their data (the program is deterministic:
// same image, same keys, same writes). A killed run's own trace, read to the
// moment of death, tells how many of them the drive acknowledged (a) and how
// many WRITE SECTORS commands it had been sent (c). Its image must then be
// the image before with the first k of those writes made, for some k from a
// to c: all that was acknowledged, at most the one sector in flight, and
// nothing else.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>

#include "reliability_crash/killed_run.h"
#include "reliability_crash/trace_writes.h"
#include "support/temp_dir.h"

namespace kbox::test {
namespace {

constexpr uint16_t CYLINDERS = 120;
constexpr uint16_t HEADS = 4;
constexpr uint16_t SECTORS_PER_TRACK = 17;
constexpr size_t IMAGE_SECTORS = size_t{CYLINDERS} * HEADS * SECTORS_PER_TRACK;
constexpr int REPETITIONS = 200;
constexpr auto TIME_BUDGET = std::chrono::seconds(20);
constexpr int FEWEST_REPETITIONS = 20;

using Image = std::vector<uint8_t>;

using Folder = TempDir;

/// Every byte tells its sector, so a sector written in the wrong place, or
/// an old one changed, shows. Sector 0 carries no signature: an empty disk.
Image patterned_image() {
  Image image(IMAGE_SECTORS * SECTOR_BYTES);
  for (size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<uint8_t>((i / SECTOR_BYTES) * 7 + (i % SECTOR_BYTES) * 13 + 0x5A);
  }
  return image;
}

void write_file(const std::string& path, const Image& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Image read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
  const Image bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

void apply(Image& image, const SectorWrite& write) {
  std::copy(write.data.begin(), write.data.end(),
            image.begin() + static_cast<std::ptrdiff_t>(write.lba * SECTOR_BYTES));
}

/// The sectors where two images differ, for a failure message.
std::string differing_sectors(const Image& a, const Image& b) {
  std::string list;
  int shown = 0;
  for (size_t s = 0; s < IMAGE_SECTORS && shown < 8; ++s) {
    if (!std::equal(a.begin() + static_cast<std::ptrdiff_t>(s * SECTOR_BYTES),
                    a.begin() + static_cast<std::ptrdiff_t>((s + 1) * SECTOR_BYTES),
                    b.begin() + static_cast<std::ptrdiff_t>(s * SECTOR_BYTES))) {
      list += " " + std::to_string(s);
      ++shown;
    }
  }
  return list.empty() ? " none" : list;
}

class CrashConsistency : public ::testing::Test {
 protected:
  std::vector<std::string> command() const {
    const std::string drive = image_path_ + ",chs=" + std::to_string(CYLINDERS) + "/" +
                              std::to_string(HEADS) + "/" + std::to_string(SECTORS_PER_TRACK);
    std::vector<std::string> argv{std::string(KBOX_BIN_DIR) + "/carve", "--drive", drive};
    argv.insert(argv.end(), {"--keys", keys_, "--screen", folder_.file("screen.txt")});
    argv.insert(argv.end(), {"--trace", "-"});
    return argv;
  }
  std::vector<std::string> environment() const {
    // stdbuf works by preloading a library, which AddressSanitizer would
    // otherwise refuse to come after.
    return {"HOME=" + folder_.file(""), "PATH=/usr/bin:/bin", "TERM=dumb",
            "ASAN_OPTIONS=verify_asan_link_order=0"};
  }

  /// The run to the end: the writes, checked against its own image.
  std::vector<SectorWrite> reference_writes(size_t& first_write_line, size_t& lines) {
    write_file(image_path_, before_);
    const KilledRun run = run_to_end(command(), environment(), folder_.file("stderr.txt"));
    EXPECT_EQ(run.status, 4) << read_text(folder_.file("stderr.txt"));
    const TraceWrites writes = read_trace_writes(run.trace);
    EXPECT_EQ(writes.problem, "");
    EXPECT_EQ(writes.commands.size(), writes.acknowledged.size());
    Image expected = before_;
    for (const SectorWrite& w : writes.acknowledged) apply(expected, w);
    EXPECT_TRUE(read_file(image_path_) == expected) << "the trace does not account for the image";
    lines = static_cast<size_t>(std::ranges::count(run.trace, '\n'));
    const std::string before_writes = run.trace.substr(0, run.trace.find("command 30h"));
    first_write_line = static_cast<size_t>(std::ranges::count(before_writes, '\n'));
    return writes.acknowledged;
  }

  struct Outcome {
    size_t acknowledged = 0;
    bool in_flight = false;  ///< killed with a write sent and not acknowledged
    bool in_flight_landed = false;
  };

  /// One kill after `kill_line` trace lines; the image is checked.
  Outcome kill_and_check(const std::vector<SectorWrite>& all, size_t kill_line) {
    write_file(image_path_, before_);
    const KilledRun run =
        run_and_kill(command(), environment(), folder_.file("stderr.txt"), kill_line);
    EXPECT_FALSE(run.timed_out);
    const TraceWrites seen = read_trace_writes(run.trace);
    EXPECT_EQ(seen.problem, "");
    Outcome outcome;
    outcome.acknowledged = seen.acknowledged.size();
    const size_t sent = seen.commands.size();
    EXPECT_LE(sent, all.size());
    for (size_t i = 0; i < std::min(sent, all.size()); ++i) EXPECT_EQ(seen.commands[i], all[i].lba);
    if (!run.killed) {
      EXPECT_EQ(run.status, 4);
    }

    outcome.in_flight = sent > outcome.acknowledged;
    const Image after = read_file(image_path_);
    Image expected = before_;
    for (size_t i = 0; i < outcome.acknowledged && i < all.size(); ++i) apply(expected, all[i]);
    if (after == expected) return outcome;
    if (outcome.in_flight && outcome.acknowledged < all.size()) {
      Image landed = expected;
      apply(landed, all[outcome.acknowledged]);
      outcome.in_flight_landed = after == landed;
      if (outcome.in_flight_landed) return outcome;
    }
    ADD_FAILURE() << "killed after " << kill_line << " trace lines, " << outcome.acknowledged
                  << " of " << sent << " sectors acknowledged: the image differs in sectors"
                  << differing_sectors(after, expected);
    return outcome;
  }

  void run_scenario(const std::string& keys) {
    keys_ = keys;
    size_t first_write_line = 0, lines = 0;
    const std::vector<SectorWrite> all = reference_writes(first_write_line, lines);
    ASSERT_FALSE(all.empty());
    ASSERT_FALSE(HasFailure());

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> kill_line(first_write_line + 1, lines);
    const auto start = std::chrono::steady_clock::now();
    int repetitions = 0, in_flight = 0, landed = 0, before_end = 0;
    // The fewest kills always run, however loaded the machine; the time
    // budget only bounds the ones beyond them.
    while (repetitions < REPETITIONS &&
           (repetitions < FEWEST_REPETITIONS ||
            std::chrono::steady_clock::now() - start < TIME_BUDGET) &&
           !HasFailure()) {
      const Outcome outcome = kill_and_check(all, kill_line(random));
      ++repetitions;
      in_flight += outcome.in_flight ? 1 : 0;
      landed += outcome.in_flight_landed ? 1 : 0;
      before_end += outcome.acknowledged < all.size() ? 1 : 0;
    }
    RecordProperty("repetitions", repetitions);
    std::cout << "[ crash    ] " << repetitions << " kills (" << before_end
              << " before the last write was acknowledged; " << in_flight
              << " with a sector in flight, " << landed << " of them already in the image) over "
              << all.size() << " sector writes\n";
    EXPECT_GE(repetitions, FEWEST_REPETITIONS);
  }

  Folder folder_;
  std::string image_path_ = folder_.file("disk.img");
  Image before_ = patterned_image();
  std::string keys_;
};

TEST_F(CrashConsistency, KilledWhileWritingPartitionData) {
  // A primary partition, the extended partition and three logical drives:
  // four boot records and four blank first sectors.
  run_scenario(
      "1<Enter>1<Enter>20<Enter>2<Enter><Enter>3<Enter>30<Enter>30<Enter><Enter><Esc><Esc>y<Esc>n");
}

TEST_F(CrashConsistency, KilledWhileFormatting) {
  // The whole disk as one partition, written and formatted: boot sector,
  // both FATs and the root directory, sector by sector.
  run_scenario("1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n");
}

}  // namespace
}  // namespace kbox::test
