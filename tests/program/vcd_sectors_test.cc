// --vcd-sectors against the whole waveform of the same run: where the part
// shows the lines it shows what the whole shows, change for change; it shows
// every command that touches the sectors and no other, as the trace of the
// run places them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vcd_file.h"

namespace kbox {
namespace {

using test::VcdBlock;
using test::VcdFile;

// A partition over the whole disk, written and formatted: reads and writes
// of sector 0, the boot sector at 17 written twice, then the FATs and the
// root directory sector by sector.
const char* JOB_KEYS = "1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n";

struct Command {
  uint8_t code = 0;
  uint32_t first = 0;  ///< a transfer's sectors
  uint32_t last = 0;
  uint64_t time_us = 0;  ///< when its code was written, in the whole waveform
};

bool transfer(const Command& c) { return c.code == 0x20 || c.code == 0x30; }

/// The commands of the trace, at the times the whole waveform writes them
/// to the command register (74h).
std::vector<Command> commands(const std::string& trace, const VcdFile& whole) {
  std::vector<Command> out;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    // "command 30h WRITE SECTORS C0 H1 S1 LBA 17 count 1"
    unsigned code = 0;
    if (std::sscanf(line.c_str(), "command %2Xh", &code) != 1) continue;
    Command c{static_cast<uint8_t>(code)};
    unsigned long lba = 0, count = 0;
    const std::size_t at = line.rfind(" LBA ");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, " LBA %lu count %lu", &lba, &count) == 2) {
      c.first = static_cast<uint32_t>(lba);
      c.last = static_cast<uint32_t>(lba + count - 1);
    }
    out.push_back(c);
  }
  std::size_t next = 0;
  bool selected = false;
  for (const test::LinkEvent& e : test::link_events(whole)) {
    if (e.kind == test::LinkEvent::Kind::select) selected = e.value == 0x74;
    if (e.kind != test::LinkEvent::Kind::write || !selected) continue;
    EXPECT_LT(next, out.size()) << "more commands on the pins than in the trace";
    if (next < out.size()) out[next++].time_us = e.time_us;
  }
  EXPECT_EQ(next, out.size()) << "fewer commands on the pins than in the trace";
  return out;
}

/// Each line's level after every block, by identifier ('x' dumped off).
class Levels {
 public:
  void apply(const VcdBlock& block) {
    for (const std::string& line : block.lines) {
      if (!line.empty() && line[0] != '$') level_[line.substr(1)] = line[0];
    }
  }
  const std::map<std::string, char>& all() const { return level_; }

 private:
  std::map<std::string, char> level_;
};

struct SectorsCase {
  const char* sectors;
  uint32_t first, last;
  bool from_write;
};

class VcdSectors : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto r =
        run({"--trace", dir.file("run.txt"), "--vcd", dir.file("whole.vcd")}, "whole.img");
    ASSERT_EQ(r.status, 4) << r.err;
    whole = test::read_vcd(test::slurp(dir.file("whole.vcd")));
    trace = test::slurp(dir.file("run.txt"));
  }

  /// The job on a new image.
  test::RunResult run(std::vector<std::string> more, const std::string& image) {
    std::filesystem::remove(dir.file(image));
    std::vector<std::string> args{"--drive", dir.file(image) + ",create,chs=20/2/17", "--keys",
                                  JOB_KEYS};
    args.insert(args.end(), more.begin(), more.end());
    return test::run_binary("carve", args, dir.path().string(), "/dev/null");
  }

  test::TempDir dir;
  VcdFile whole;
  std::string trace;
};

TEST_F(VcdSectors, ThePartShowsTheWholeAtTheCommandsThatTouchTheSectors) {
  const std::vector<Command> all = commands(trace, whole);
  ASSERT_GT(all.size(), 40u);
  const SectorsCase cases[] = {
      {"0", 0, 0, false},        // read three times, written once, read again
      {"17", 17, 17, false},     // written twice, apart
      {"19-21", 19, 21, false},  // written out of order: 20, 19, 21
      {"0-99", 0, 99, false},    // every transfer
      {"5", 5, 5, false},        // none: the header alone
      {"0", 0, 0, true},         // the write and the read after it
  };
  for (const SectorsCase& c : cases) {
    SCOPED_TRACE(std::string(c.sectors) + (c.from_write ? " from the first write" : ""));
    const std::string path = dir.file("part.vcd");
    std::vector<std::string> args{"--vcd", path, std::string("--vcd-sectors=") + c.sectors};
    if (c.from_write) args.push_back("--vcd-from=write");
    const auto r = run(args, "part.img");
    ASSERT_EQ(r.status, 4) << r.err;
    const VcdFile part = test::read_vcd(test::slurp(path));
    const std::vector<test::ShownSpan> spans = test::shown_spans(part);
    auto shown_at = [&](uint64_t t) {
      for (const test::ShownSpan& s : spans) {
        if (s.from_us <= t && t < s.to_us) return true;
      }
      return false;
    };

    // INITIALIZE DRIVE PARAMETERS belongs to the setup of the command after it.
    bool written = false;
    std::vector<bool> shown(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      written = written || all[i].code == 0x30;
      shown[i] = transfer(all[i]) && all[i].first <= c.last && c.first <= all[i].last &&
                 (!c.from_write || written);
    }
    for (std::size_t i = all.size() - 1; i-- > 0;) {
      if (all[i].code == 0x91) shown[i] = shown[i + 1];
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Command& command = all[i];
      EXPECT_EQ(shown_at(command.time_us), shown[i])
          << "command " << std::hex << int{command.code} << std::dec << " of sectors "
          << command.first << "-" << command.last << " at " << command.time_us;
    }

    // A transfer shown has its data phase shown too: every word of its
    // sectors, on the pins before the next command.
    const std::vector<test::LinkEvent> events = test::link_events(part);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!shown[i] || !transfer(all[i])) continue;
      const uint64_t until_us = i + 1 < all.size() ? all[i + 1].time_us : UINT64_MAX;
      const auto wanted =
          all[i].code == 0x30 ? test::LinkEvent::Kind::write : test::LinkEvent::Kind::read;
      std::size_t words = 0;
      bool data = false;
      for (const test::LinkEvent& e : events) {
        if (e.time_us <= all[i].time_us || e.time_us >= until_us) continue;
        if (e.kind == test::LinkEvent::Kind::select) data = e.value == 0x04;
        if (data && e.kind == wanted) ++words;
      }
      EXPECT_EQ(words, 256u * (all[i].last - all[i].first + 1)) << "transfer at " << all[i].time_us;
    }

    // Block by block, the part's levels are the whole's wherever it shows
    // them, and unknown where it does not.
    Levels part_levels, whole_levels;
    std::size_t w = 0;
    for (const VcdBlock& block : part.blocks) {
      for (; w < whole.blocks.size() && whole.blocks[w].time_us <= block.time_us; ++w) {
        whole_levels.apply(whole.blocks[w]);
        if (shown_at(whole.blocks[w].time_us) && whole.blocks[w].time_us != block.time_us) {
          ADD_FAILURE() << "the part lacks the changes at " << whole.blocks[w].time_us;
        }
      }
      part_levels.apply(block);
      if (shown_at(block.time_us)) {
        ASSERT_EQ(part_levels.all(), whole_levels.all()) << "at " << block.time_us;
      } else {
        for (const auto& [id, level] : part_levels.all())
          ASSERT_EQ(level, 'x') << id << " at " << block.time_us;
      }
    }
  }
}

}  // namespace
}  // namespace kbox
