// The waveform of a run, read by the tools it is for: sigrok-cli and its
// parallel decoder, GTKWave's vcd2fst; and decoded here from its pins back
// into the words the trace of the same run shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vcd_file.h"

namespace kbox::test {
namespace {

using namespace std::chrono_literals;

class VcdTools : public testing::Test {
 protected:
  RunResult tool(const std::string& name, const std::vector<std::string>& args) const {
    const std::optional<std::string> path = find_tool(name);
    EXPECT_TRUE(path) << name << " is not installed";
    std::vector<std::string> argv{path.value_or(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process({.argv = argv, .env = tool_environment(dir_.path().string()),
                        .folder = dir_.path().string(), .out_path = dir_.file(".tool-out"),
                        .err_path = dir_.file(".tool-err"), .limit = 120s});
  }

  /// CARVE makes a partition and writes its table on a small new disk.
  void write_table(const std::vector<std::string>& more) {
    std::vector<std::string> args{"--drive", dir_.file("disk.img") + ",create,chs=20/2/17",
                                  "--keys", "1<Enter>1<Enter><Enter><Esc><Esc>y<Esc>n",
                                  "--vcd", vcd_};
    args.insert(args.end(), more.begin(), more.end());
    const RunResult r = run_binary("carve", args, dir_.path().string(), "/dev/null");
    ASSERT_EQ(r.status, 4) << r.err;
  }

  /// sigrok's parallel decoder, its clock the nibble strobe, finds words in
  /// the file, and GTKWave's vcd2fst converts it without a warning.
  void decodes_and_converts() const {
    const RunResult decoded =
        tool("sigrok-cli", {"-I", "vcd", "-i", vcd_, "-P",
                            "parallel:clk=autofeed:d0=d0:d1=d1:d2=d2:d3=d3:d4=d4:d5=d5:d6=d6:d7=d7"});
    EXPECT_NE(decoded.out.find("parallel-1: "), std::string::npos) << decoded.err;
    const RunResult converted = tool("vcd2fst", {vcd_, dir_.file("run.fst")});
    EXPECT_EQ(converted.status, 0);
    EXPECT_EQ(converted.out.find("WARNING"), std::string::npos) << converted.out;
    EXPECT_EQ(converted.err.find("WARNING"), std::string::npos) << converted.err;
  }

  TempDir dir_;
  std::string vcd_ = dir_.file("run.vcd");
};

/// The words written and read on the pins, as the trace writes them.
std::vector<std::string> decode_words(const std::string& vcd) {
  std::vector<std::string> out;
  for (const LinkEvent& e : link_events(read_vcd(vcd))) {
    if (e.kind == LinkEvent::Kind::select) continue;
    char text[16];
    std::snprintf(text, sizeof text, "%s %04X", e.kind == LinkEvent::Kind::write ? "write" : "read",
                  e.value);
    out.emplace_back(text);
  }
  return out;
}

/// The values the trace shows written and read, its repetitions spelled out,
/// 8-bit registers widened as the adapter holds them (a read of an 8-bit
/// register shows its low byte). A note repeats the last lines the trace
/// printed, not the copies an earlier note stood for.
std::vector<std::string> trace_words(const std::string& trace) {
  std::vector<std::string> lines;    // every line the run made, repetitions spelled out
  std::vector<std::string> printed;  // the lines the trace printed
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long times = 0;
    std::size_t count = 1;
    if (std::sscanf(line.c_str(), "(repeated %llu time", &times) == 1 ||
        std::sscanf(line.c_str(), "(last %zu lines repeated %llu time", &count, &times) == 2) {
      const std::vector<std::string> cycle(printed.end() - static_cast<std::ptrdiff_t>(count),
                                           printed.end());
      for (unsigned long long i = 0; i < times; ++i) lines.insert(lines.end(), cycle.begin(), cycle.end());
      continue;
    }
    lines.push_back(line);
    printed.push_back(line);
  }
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    const bool write = l.rfind("write ", 0) == 0 && l.find(" <- ") != std::string::npos;
    const bool read = l.rfind("read ", 0) == 0 && l.find(" -> ") != std::string::npos;
    if (!write && !read) continue;
    const std::string value = l.substr(l.find(write ? " <- " : " -> ") + 4);
    out.push_back(std::string(write ? "write " : "read ") + value.substr(0, value.size() - 1));
  }
  return out;
}

TEST_F(VcdTools, WordsOnThePinsAreTheWordsOfTheTrace) {
  const std::string trace = dir_.file("run.txt");
  write_table({"--trace", trace});
  const std::vector<std::string> pins = decode_words(slurp(vcd_));
  const std::vector<std::string> traced = trace_words(slurp(trace));
  ASSERT_EQ(pins.size(), traced.size());
  std::size_t writes = 0;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    // The trace shows an 8-bit register as its byte: the low byte of the
    // word on the lines.
    std::string got = pins[i];
    if (traced[i].size() == got.size() - 2) got.erase(got.size() - 4, 2);
    ASSERT_EQ(got, traced[i]) << "word " << i;
    if (got.rfind("write", 0) == 0) ++writes;
  }
  EXPECT_GT(writes, 512u);  // two sectors of 256 words, and the commands
}

TEST_F(VcdTools, SigrokDecodesTheNibblesAndGtkwaveConvertsWithoutAWarning) {
  write_table({"--vcd-from=write"});
  const RunResult shown = tool("sigrok-cli", {"-I", "vcd", "-i", vcd_, "--show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  for (const char* channel : {"- d0:", "- d7:", "- strobe:", "- autofeed:", "- init:",
                              "- select_in:", "- busy:", "- step_write_word:"}) {
    EXPECT_NE(shown.out.find(channel), std::string::npos) << channel << "\n" << shown.out;
  }
  decodes_and_converts();
}

// A recording of some sectors has gaps, dumped off and on again: both tools
// take them.
TEST_F(VcdTools, ARecordingOfSomeSectorsReadsAsWell) {
  write_table({"--vcd-sectors=0"});
  ASSERT_NE(slurp(vcd_).find("$dumpoff"), std::string::npos);
  decodes_and_converts();
}

}  // namespace
}  // namespace kbox::test
