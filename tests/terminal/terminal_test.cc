// CursesTerminal in a real terminal: the demo program runs in a tmux pane on a
// private server, keys go in with send-keys, and the pane is read back with
// capture-pane. Every wait polls the pane against a deadline.
//
// The pane runs a script that records the terminal modes around the demo and
// then leaves an interactive shell, so each test sees what the user would:
// the final screen, the demo's exit status, whether the modes came back, and
// a prompt that echoes what is typed.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto DEADLINE = 10s;
/// The shell's prompt once the demo has ended (capture-pane trims the blank after it).
const std::string PROMPT = "demo-ended>";
const std::string DEMO = KBOX_TERMINAL_DEMO;

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// How the demo is started in the pane.
struct DemoRun {
  std::string term = "tmux-256color";
  std::string locale = "C.UTF-8";
  std::string arguments;  ///< shell words, redirections too
  std::string program = DEMO;
  std::string environment;  ///< NAME=VALUE words for the program
};

/// A tmux server of its own with one pane, killed at the end.
class TmuxPane {
 public:
  TmuxPane() {
    static int count = 0;
    socket_ = "kbox-term-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "kbox-term-XXXXXX").string();
    if (mkdtemp(dir_template.data()) != nullptr) dir_ = dir_template;
  }
  ~TmuxPane() {
    tmux("kill-server");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  kbox::test::RunResult tmux(const std::string& arguments) const {
    // A private server even when the tests run inside someone's tmux.
    return kbox::test::run_shell("env -u TMUX tmux -u -L " + socket_ + " -f /dev/null " + arguments);
  }

  /// Starts the script around the demo in a pane of `columns` x `rows`.
  bool start(const DemoRun& run, int columns, int rows) {
    const std::string script = (dir_ / "run.sh").string();
    std::ofstream(script) << "ulimit -c 0\n"
                          << "stty -g > before\n"
                          << "env -u ESCDELAY TERM=" << run.term << " LC_ALL=" << run.locale << " "
                          << run.environment << " " << shell_quote(run.program) << " "
                          << run.arguments << "\n"
                          << "echo \"status=$?\"\n"
                          << "stty -g > after\n"
                          << "if cmp -s before after; then echo 'terminal restored';"
                          << " else echo 'terminal modes changed'; fi\n"
                          << "PS1='" << PROMPT << " ' exec sh\n";
    const std::string command = "cd " + shell_quote(dir_.string()) + " && exec sh run.sh";
    return tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
                " " + shell_quote(command))
               .status == 0;
  }

  /// An interactive shell with job control in a pane of `columns` x `rows`,
  /// its prompt PROMPT; commands are typed into it.
  bool start_shell(const DemoRun& run, int columns, int rows) {
    const std::string command = "cd " + shell_quote(dir_.string()) +
                                " && exec env -u ESCDELAY TERM=" + run.term +
                                " LC_ALL=" + run.locale + " PS1='" + PROMPT + " ' sh -i";
    return tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
                " " + shell_quote(command))
               .status == 0;
  }
  /// The pane's working folder, removed with the pane.
  const std::filesystem::path& dir() const { return dir_; }

  /// The visible pane; `flags` as capture-pane takes them (-e, -J).
  std::string capture(const std::string& flags = "") const {
    return tmux("capture-pane -p " + flags).out;
  }
  std::vector<std::string> rows(const std::string& flags = "") const {
    return lines_of(capture(flags));
  }

  void send_keys(const std::string& keys) const { tmux("send-keys " + keys); }
  void type(const std::string& text) const { tmux("send-keys -l " + shell_quote(text)); }
  void resize(int columns, int rows) const {
    tmux("resize-window -x " + std::to_string(columns) + " -y " + std::to_string(rows));
  }

  /// Polls the pane until `ready` holds; false, with the last pane in
  /// `last`, at the deadline.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& ready,
                const std::string& flags = "") {
    const auto deadline = Clock::now() + DEADLINE;
    for (;;) {
      const std::vector<std::string> pane = rows(flags);
      if (ready(pane)) return true;
      if (Clock::now() > deadline) {
        last_ = capture(flags);
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  bool wait_for_text(const std::string& text, const std::string& flags = "") {
    return wait_for(
        [&text](const std::vector<std::string>& pane) {
          for (const std::string& line : pane) {
            if (line.find(text) != std::string::npos) return true;
          }
          return false;
        },
        flags);
  }
  /// What the pane showed when a wait gave up.
  const std::string& last() const { return last_; }

 private:
  std::string socket_;
  std::filesystem::path dir_;
  std::string last_;
};

std::string row(const std::vector<std::string>& pane, std::size_t index) {
  return index < pane.size() ? pane[index] : std::string();
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

/// The demo's screen, rows 0 to 6, as UTF-8 or as the ASCII look-alikes.
std::vector<std::string> demo_rows(bool utf8) {
  const std::string side = utf8 ? "║" : "|";
  return {
      (utf8 ? "╔" + repeat("═", 38) + "╗" : "+" + repeat("=", 38) + "+"),
      side + " Attribute 07h: light grey on black   " + side,
      side + " Attribute 0Fh: bright white          " + side,
      side + " Attribute 70h: black on light grey   " + side,
      (utf8 ? "╚" + repeat("═", 38) + "╝" : "+" + repeat("=", 38) + "+"),
      "",
      "Glyphs: " + (utf8 ? std::string("☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼⌂") : std::string(32, '?')),
  };
}

/// The key bytes echoed on rows 9 to 12.
std::vector<std::string> echoed_keys(const std::vector<std::string>& pane) {
  std::vector<std::string> keys;
  for (std::size_t index = 9; index <= 12; ++index) {
    const std::string line = row(pane, index);
    std::istringstream words(line.size() > 6 ? line.substr(6) : "");
    for (std::string word; words >> word;) keys.push_back(word);
  }
  return keys;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

/// The SGR parameters in force where `text` starts on a line of
/// `capture-pane -e` output: those of the escape sequences just before it.
std::set<std::string> sgr_before(const std::string& line, const std::string& text) {
  std::set<std::string> parameters;
  std::size_t end = line.find(text);
  while (end != std::string::npos && end > 0 && line[end - 1] == 'm') {
    const std::size_t start = line.rfind("\x1b[", end - 1);
    if (start == std::string::npos) break;
    std::istringstream list(line.substr(start + 2, end - 1 - (start + 2)));
    for (std::string parameter; std::getline(list, parameter, ';');) parameters.insert(parameter);
    end = start;
  }
  return parameters;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kbox::test::run_shell("tmux -V").status, 0)
        << "tmux is not installed; the terminal tests drive the demo through it (apt-get install "
           "tmux)";
  }

  /// After the demo ended: its final screen (rows 0-6 and the start of the
  /// key rows) down to the cursor row, then from row `below` the lines
  /// `after_screen`, the status, the modes restored, and a shell that echoes
  /// typing. Returns the pane.
  std::vector<std::string> expect_final_screen(bool utf8, std::size_t below,
                                               const std::vector<std::string>& after_screen,
                                               int status) {
    EXPECT_TRUE(pane_.wait_for_text(PROMPT)) << pane_.last();
    const std::vector<std::string> pane = pane_.rows();
    const std::vector<std::string> expected = demo_rows(utf8);
    for (std::size_t index = 0; index < expected.size(); ++index) {
      EXPECT_EQ(row(pane, index), expected[index]) << "row " << index;
    }
    EXPECT_EQ(row(pane, 7).rfind("Process ", 0), 0u) << row(pane, 7);
    EXPECT_EQ(row(pane, 9).rfind("Keys: ", 0), 0u) << row(pane, 9);
    std::vector<std::string> lines = after_screen;
    lines.insert(lines.end(), {"status=" + std::to_string(status), "terminal restored"});
    for (std::size_t index = 0; index < lines.size(); ++index) {
      EXPECT_EQ(row(pane, below + index), lines[index]) << pane_.capture();
    }
    expect_shell_echoes();
    return pane;
  }

  void expect_shell_echoes() {
    pane_.type("echo-is-on");
    EXPECT_TRUE(pane_.wait_for_text(PROMPT + " echo-is-on")) << pane_.last();
    EXPECT_EQ(pane_.tmux("display -p '#{alternate_on}'").out, "0\n");
  }

  bool wait_for_demo() { return pane_.wait_for_text("Keys:"); }

  TmuxPane pane_;
};

TEST_F(TerminalTest, KeysArriveAsDosBytesAndEscEndsAtOnce) {
  ASSERT_TRUE(pane_.start(DemoRun{}, 80, 25));
  ASSERT_TRUE(wait_for_demo()) << pane_.last();
  // Enter, BSpace, Tab, C-c, C-h and C-Space are the raw bytes. Dropped: a
  // sequence no terminfo entry names, and the euro sign, which has no code
  // page 437 form.
  pane_.send_keys("F1 F10 Up Down Left Right Home End PPage NPage IC DC");
  pane_.send_keys("Enter BSpace Tab C-c C-h C-Space");
  pane_.type("\x1b[99~é€a");
  const std::vector<std::string> expected = split(
      "00 3B 00 44 00 48 00 50 00 4B 00 4D 00 47 00 4F 00 49 00 51 00 52 00 53 "
      "0D 08 09 03 08 00 03 82 61");
  ASSERT_TRUE(pane_.wait_for([&](const auto& pane) { return echoed_keys(pane) == expected; }))
      << pane_.last();

  const auto escape_sent = Clock::now();
  pane_.send_keys("Escape");
  ASSERT_TRUE(pane_.wait_for_text("status=0")) << pane_.last();
  // ncurses would wait a second for the rest of an escape sequence.
  EXPECT_LT(Clock::now() - escape_sent, 700ms);
  // The key rows stay up to the cursor's row, the second one.
  const std::vector<std::string> pane = expect_final_screen(true, 11, {}, 0);
  EXPECT_EQ(row(pane, 10), "      08 09 03 08 00 03 82 61 1B");
}

struct LookCase {
  DemoRun run;
  bool utf8 = true;
  std::set<std::string> bright;   ///< SGR of the 0Fh line
  std::set<std::string> reverse;  ///< SGR of the 70h line
};

void PrintTo(const LookCase& look, std::ostream* out) { *out << look.run.term << " " << look.run.locale; }

class TerminalLookTest : public TerminalTest, public ::testing::WithParamInterface<LookCase> {};

TEST_P(TerminalLookTest, ShowsGlyphsAndAttributesThenLeavesTheScreen) {
  const LookCase& look = GetParam();
  ASSERT_TRUE(pane_.start(look.run, 80, 25));
  ASSERT_TRUE(wait_for_demo()) << pane_.last();
  const std::vector<std::string> pane = pane_.rows("-e");
  for (const std::string& expected : look.bright) {
    EXPECT_TRUE(sgr_before(row(pane, 2), "Attribute 0Fh").count(expected)) << row(pane, 2);
  }
  for (const std::string& expected : look.reverse) {
    EXPECT_TRUE(sgr_before(row(pane, 3), "Attribute 70h").count(expected)) << row(pane, 3);
  }
  pane_.send_keys("Escape");
  expect_final_screen(look.utf8, 10, {}, 0);
}

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalLookTest,
                         ::testing::Values(
                             // 16 colours: bright white is a colour of its own.
                             LookCase{{"tmux-256color", "C.UTF-8", ""}, true, {"97"}, {"30", "47"}},
                             // 8 colours: bright is bold.
                             LookCase{{"screen", "C.UTF-8", ""}, true, {"1"}, {"30", "47"}},
                             // No colours and no alternate screen: the screen itself stays.
                             LookCase{{"vt100", "C.UTF-8", ""}, true, {"1"}, {"7"}},
                             // No UTF-8: ASCII look-alikes.
                             LookCase{{"screen", "C", ""}, false, {"1"}, {"30", "47"}},
                             // NO_COLOR: a monochrome screen on a colour terminal.
                             LookCase{{"tmux-256color", "C.UTF-8", "", DEMO, "NO_COLOR=1"},
                                      true,
                                      {"1"},
                                      {"7"}}),
                         [](const auto& case_info) {
                           std::string name = case_info.param.run.term + "_" +
                                              case_info.param.run.locale +
                                              case_info.param.run.environment;
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST_F(TerminalTest, AskedToEnlargeWhenResizedTooSmall) {
  ASSERT_TRUE(pane_.start(DemoRun{}, 80, 25));
  ASSERT_TRUE(wait_for_demo()) << pane_.last();
  pane_.resize(60, 20);
  ASSERT_TRUE(pane_.wait_for([](const auto& pane) {
    return row(pane, 0) == "enlarge the terminal to 80x25";
  })) << pane_.last();
  pane_.resize(100, 30);
  const std::vector<std::string> expected = demo_rows(true);
  ASSERT_TRUE(pane_.wait_for([&](const auto& pane) { return row(pane, 6) == expected[6]; }))
      << pane_.last();
  EXPECT_EQ(row(pane_.rows(), 0), expected[0]);
  pane_.send_keys("a Escape");
  ASSERT_TRUE(pane_.wait_for_text("status=0")) << pane_.last();
}

struct RefusalCase {
  std::string name;
  int columns = 80;
  int rows = 25;
  std::string term;
  std::string message;
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }

class TerminalRefusalTest : public TerminalTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TerminalRefusalTest, SaysWhyAndFails) {
  const RefusalCase& refusal = GetParam();
  ASSERT_TRUE(pane_.start({refusal.term, "C.UTF-8", ""}, refusal.columns, refusal.rows));
  ASSERT_TRUE(pane_.wait_for_text(PROMPT, "-J")) << pane_.last();
  const std::string pane = pane_.capture("-J");
  EXPECT_NE(pane.find("kbox_terminal_demo: " + refusal.message + "\nstatus=2\nterminal restored\n"),
            std::string::npos)
      << pane;
  expect_shell_echoes();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TerminalRefusalTest,
    ::testing::Values(
        RefusalCase{"too_small", 60, 20, "tmux-256color",
                    "the terminal is 60x20; kbox_terminal_demo needs at least 80x25"},
        RefusalCase{"no_terminfo", 80, 25, "kbox-no-such-terminal",
                    "no terminfo entry for the terminal type \"kbox-no-such-terminal\" (TERM)"},
        RefusalCase{"no_cursor_addressing", 80, 25, "dumb",
                    "the terminal type \"dumb\" cannot place the cursor"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(TerminalDemo, FailsWithoutATerminal) {
  // setsid: no controlling terminal, so no /dev/tty to fall back on.
  const kbox::test::RunResult result =
      kbox::test::run_shell("setsid -w " + shell_quote(DEMO) + " </dev/null");
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.out.find("not a terminal"), std::string::npos) << result.out;
}

TEST_F(TerminalTest, UnwindingGivesTheTerminalBack) {
  ASSERT_TRUE(pane_.start({"tmux-256color", "C.UTF-8", "--throw-on-x"}, 80, 25));
  ASSERT_TRUE(wait_for_demo()) << pane_.last();
  pane_.type("x");
  const std::vector<std::string> pane =
      expect_final_screen(true, 10, {"unwound from the x key"}, 3);
  EXPECT_EQ(row(pane, 9), "Keys: 78");
}

class TerminalSignalTest : public TerminalTest, public ::testing::WithParamInterface<int> {};

TEST_P(TerminalSignalTest, RestoresAndDiesOfTheSignal) {
  const int signal_number = GetParam();
  ASSERT_TRUE(pane_.start(DemoRun{}, 80, 25));
  ASSERT_TRUE(wait_for_demo()) << pane_.last();
  const std::string process_row = row(pane_.rows(), 7);
  ASSERT_EQ(process_row.rfind("Process ", 0), 0u) << process_row;
  const pid_t demo = static_cast<pid_t>(std::stol(process_row.substr(8)));
  ASSERT_EQ(kill(demo, signal_number), 0);
  const std::string status = "status=" + std::to_string(128 + signal_number);
  ASSERT_TRUE(pane_.wait_for_text(status)) << pane_.last();
  EXPECT_TRUE(pane_.wait_for_text("terminal restored")) << pane_.last();
  expect_shell_echoes();
}

INSTANTIATE_TEST_SUITE_P(FatalSignals, TerminalSignalTest,
                         ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT),
                         [](const auto& case_info) {
                           return std::string(sigabbrev_np(case_info.param));
                         });

}  // namespace

// The partitioning utility itself in a real terminal: start, walk the menus,
// create a partition over the whole disk, write it, leave.
TEST_F(TerminalTest, CarveCreatesAndWritesAPartitionInATerminal) {
  const std::string image =
      (std::filesystem::temp_directory_path() / ("kbox-term-" + std::to_string(getpid()) + ".img"))
          .string();
  std::filesystem::remove(image);
  DemoRun run;
  run.program = KBOX_CARVE;
  run.arguments = "--drive " + shell_quote(image + ",create");
  ASSERT_TRUE(pane_.start(run, 80, 25));
  // One key at a time, as a person types, each answer checked on the screen.
  const std::pair<const char*, const char*> steps[] = {
      {"", "Enter choice: [4]"},
      {"1", "Enter choice: [1]"},
      {"Enter", "Create Standard DOS Partition"},
      {"Enter", "Allocate how many to new partition ? [ 615]"},
      {"Enter", "Create Extended DOS Partition"},
      {"Escape", "Display Partition Data"},
      {"Escape", "Write new partition data to disk? (Y/N)"},
      {"y", "Data has been saved.  Restart computer now?"},
      {"n", PROMPT.c_str()},
  };
  for (const auto& [keys, shown] : steps) {
    if (*keys != '\0') pane_.send_keys(keys);
    ASSERT_TRUE(pane_.wait_for_text(shown)) << "after " << keys << ":\n" << pane_.last();
  }
  const std::string pane = pane_.capture();
  EXPECT_NE(pane.find("System must be restarted before using disk!"), std::string::npos) << pane;
  EXPECT_NE(pane.find("status=4"), std::string::npos) << pane;
  EXPECT_NE(pane.find("terminal restored"), std::string::npos) << pane;
  std::ifstream in(image, std::ios::binary);
  std::string mbr(512, '\0');
  in.read(mbr.data(), 512);
  EXPECT_EQ(static_cast<uint8_t>(mbr[0x1BE]), 0x80);  // the active partition is on the disk
  EXPECT_EQ(static_cast<uint8_t>(mbr[0x1FE]), 0x55);
  std::filesystem::remove(image);
}

// Keys sent together, as a paste or tmux send-keys sends them: the flush
// before each menu drops none of them, so one send-keys creates, writes and
// formats a partition, and sfdisk and fsck.fat read the result.
TEST_F(TerminalTest, CarveTakesAWholeSequenceSentAtOnce) {
  for (const char* tool : {"sfdisk", "fsck.fat", "dd"}) {
    ASSERT_EQ(kbox::test::run_shell(std::string("command -v ") + tool).status, 0)
        << tool << " is not installed (fdisk, dosfstools, coreutils)";
  }
  const std::string image = (pane_.dir() / "disk.img").string();
  DemoRun run;
  run.program = KBOX_CARVE;
  run.arguments = "--drive disk.img,create";
  ASSERT_TRUE(pane_.start(run, 80, 25));
  ASSERT_TRUE(pane_.wait_for_text("Enter choice: [4]")) << pane_.last();
  pane_.send_keys(
      "1 Enter 1 Enter Enter Escape 3 Enter 1 Enter y Enter Enter Escape Escape Escape");
  ASSERT_TRUE(pane_.wait_for_text("status=4")) << pane_.last();
  EXPECT_NE(pane_.capture().find("System must be restarted before using disk!"), std::string::npos)
      << pane_.capture();

  const kbox::test::RunResult table = kbox::test::run_shell("sfdisk -d " + shell_quote(image));
  EXPECT_NE(table.out.find("disk.img1 : start=          17, size=       41803, type=4, bootable"),
            std::string::npos)
      << table.out << table.err;
  const std::string partition = (pane_.dir() / "partition.img").string();
  ASSERT_EQ(kbox::test::run_shell("dd if=" + shell_quote(image) + " of=" + shell_quote(partition) +
                                  " bs=512 skip=17 count=41803 status=none")
                .status,
            0);
  // The boot sector has no extended parameter block, whose label fsck.fat
  // then takes for an invalid one (status 1); it finds nothing else.
  const kbox::test::RunResult check =
      kbox::test::run_shell("fsck.fat -n " + shell_quote(partition));
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("Label '' stored in boot sector is not valid."), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("partition.img: 0 files, 0/10422 clusters"), std::string::npos)
      << check.out;
  EXPECT_EQ(lines_of(check.out).size(), 6u) << check.out;
}

namespace {

// Text on a row the terminal does not have is not lost silently: the last row
// the terminal has says so.
TEST_F(TerminalTest, HiddenRowWithTextIsNamedOnTheLastRow) {
  DemoRun run;
  run.arguments = "--rows-used 20";
  ASSERT_TRUE(pane_.start(run, 80, 24));
  ASSERT_TRUE(wait_for_demo()) << pane_.last();
  const std::vector<std::string> pane = pane_.rows();
  EXPECT_EQ(row(pane, 0), demo_rows(true)[0]);
  EXPECT_EQ(row(pane, 23), "row 24 hidden: enlarge to 80x25") << pane_.capture();
  pane_.resize(80, 25);
  ASSERT_TRUE(pane_.wait_for([](const auto& rows) { return row(rows, 24) == "The last row"; }))
      << pane_.last();
  pane_.send_keys("Escape");
  ASSERT_TRUE(pane_.wait_for_text("status=0")) << pane_.last();
}

struct SizeCase {
  std::string name;
  std::string program;
  int columns;
  int rows;
  std::string shown;  ///< on the screen once it is up; empty: refused
};

void PrintTo(const SizeCase& size, std::ostream* out) { *out << size.name; }

class CarveSizeTest : public TerminalTest, public ::testing::WithParamInterface<SizeCase> {};

// The utilities start in every terminal that has the rows they use, at the top
// left, and Ctrl-C ends them with 130 after "^C", the terminal given back.
TEST_P(CarveSizeTest, StartsWhereItsRowsFitAndCtrlCEndsWith130) {
  const SizeCase& size = GetParam();
  DemoRun run;
  run.program = size.program;
  run.arguments = size.program == KBOX_CARVE ? "--drive disk.img,create"
                                              : "--drive disk.img,create,port=8078,layout=alternate";
  ASSERT_TRUE(pane_.start(run, size.columns, size.rows));
  if (size.shown.empty()) {
    ASSERT_TRUE(pane_.wait_for_text(PROMPT, "-J")) << pane_.last();
    const std::string pane = pane_.capture("-J");
    const std::string name = std::filesystem::path(size.program).filename().string();
    const std::string refusal = name + ": the terminal is " + std::to_string(size.columns) + "x" +
                                std::to_string(size.rows) + "; " + name + " needs at least " +
                                (name == "carve" ? "80x24" : "40x9");
    EXPECT_NE(pane.find(refusal + "\nstatus=69\nterminal restored"), std::string::npos) << pane;
    return;
  }
  ASSERT_TRUE(pane_.wait_for_text(size.shown)) << pane_.last();
  const std::string first_row = row(pane_.rows(), 0);
  EXPECT_EQ(first_row.find(size.program == KBOX_CARVE ? " ESC = return to DOS" : "KESTREL BOX"),
            0u)
      << pane_.capture();
  pane_.send_keys("C-c");
  ASSERT_TRUE(pane_.wait_for_text("status=130")) << pane_.last();
  EXPECT_NE(pane_.capture().find("^C"), std::string::npos) << pane_.capture();
  EXPECT_TRUE(pane_.wait_for_text("terminal restored")) << pane_.last();
  expect_shell_echoes();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CarveSizeTest,
    ::testing::Values(SizeCase{"carve_80x24", KBOX_CARVE, 80, 24, "Enter choice: [4]"},
                      SizeCase{"carve_80x25", KBOX_CARVE, 80, 25, "Enter choice: [4]"},
                      SizeCase{"carve_100x40", KBOX_CARVE, 100, 40, "Enter choice: [4]"},
                      SizeCase{"carve_79x24", KBOX_CARVE, 79, 24, ""},
                      SizeCase{"carve40_40x9", KBOX_CARVE40, 40, 9, "Press any key to continue"},
                      SizeCase{"carve40_39x9", KBOX_CARVE40, 39, 9, ""}),
    [](const auto& case_info) { return case_info.param.name; });

// Ctrl-Z stops CARVE as a job of the shell, which gets its terminal back;
// `fg` draws the screen again and the run goes on.
TEST_F(TerminalTest, CtrlZSuspendsAndFgRedraws) {
  ASSERT_TRUE(pane_.start_shell(DemoRun{}, 80, 25));
  ASSERT_TRUE(pane_.wait_for_text(PROMPT)) << pane_.last();
  pane_.type(shell_quote(KBOX_CARVE) + " --drive disk.img,create\n");
  ASSERT_TRUE(pane_.wait_for_text("Enter choice: [4]")) << pane_.last();
  pane_.send_keys("2");
  ASSERT_TRUE(pane_.wait_for_text("Enter choice: [2]")) << pane_.last();
  pane_.send_keys("C-z");
  ASSERT_TRUE(pane_.wait_for_text("Stopped")) << pane_.last();
  EXPECT_EQ(pane_.tmux("display -p '#{alternate_on}'").out, "0\n");
  pane_.type("clear; fg\n");
  ASSERT_TRUE(pane_.wait_for_text("Enter choice: [2]")) << pane_.last();
  EXPECT_EQ(row(pane_.rows(), 0).find(" ESC = return to DOS"), 0u) << pane_.capture();
  pane_.send_keys("Escape");
  ASSERT_TRUE(pane_.wait_for([](const std::vector<std::string>& pane) {
    for (auto line = pane.rbegin(); line != pane.rend(); ++line) {
      if (!line->empty()) return *line == PROMPT;
    }
    return false;
  })) << pane_.last();
  pane_.type("echo status=$?\n");  // fg's status is the job's
  ASSERT_TRUE(pane_.wait_for_text("status=4")) << pane_.last();
  expect_shell_echoes();
}

// Standard output redirected: the screen on the terminal all the same, the
// final screen in the file.
TEST_F(TerminalTest, RedirectedOutputGetsTheFinalScreen) {
  DemoRun run;
  run.program = KBOX_CARVE;
  run.arguments = "--drive disk.img,create > out.txt";
  ASSERT_TRUE(pane_.start(run, 80, 25));
  ASSERT_TRUE(pane_.wait_for_text("Enter choice: [4]")) << pane_.last();
  pane_.send_keys("Escape");
  ASSERT_TRUE(pane_.wait_for_text("status=4")) << pane_.last();
  std::ifstream in(pane_.dir() / "out.txt");
  const std::string out((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(out.rfind(" ESC = return to DOS", 0), 0u) << out;
  EXPECT_NE(out.find("Enter choice: [4]"), std::string::npos) << out;
  expect_shell_echoes();
}

// What the host said on standard error before the full screen (here: which
// default image is in use) is said again below the final screen, with and
// without an alternate screen to go back to.
TEST_F(TerminalTest, LinesBeforeTheFullScreenAreShownAgainAfterIt) {
  for (const char* term : {"tmux-256color", "vt100"}) {
    SCOPED_TRACE(term);
    TmuxPane pane;
    const std::string image = (pane.dir() / "default.img").string();
    DemoRun run;
    run.term = term;
    run.program = KBOX_CARVE;
    run.environment = "KBOX_DRIVE_IMAGE=" + shell_quote(image);
    ASSERT_TRUE(pane.start(run, 80, 25));
    ASSERT_TRUE(pane.wait_for_text("Enter choice: [4]")) << pane.last();
    pane.send_keys("Escape");
    ASSERT_TRUE(pane.wait_for_text(PROMPT)) << pane.last();
    const std::vector<std::string> rows = pane.rows();
    const auto status = std::find(rows.begin(), rows.end(), "status=4");
    ASSERT_NE(status, rows.end()) << pane.capture();
    ASSERT_NE(status, rows.begin()) << pane.capture();
    EXPECT_EQ(*(status - 1), "carve: drive image " + image + " (615/4/17, created)")
        << pane.capture();
  }
}

// A slow drive: the screen says what the program is doing while it waits on
// the drive, and Ctrl-C ends the run there.
TEST_F(TerminalTest, LongFormatShowsItsMessageAndCtrlCEndsIt) {
  const std::string image = (pane_.dir() / "disk.img").string();
  const kbox::test::RunResult made =
      kbox::test::run_shell(shell_quote(KBOX_CARVE) + " --drive " + shell_quote(image + ",create") +
                  " --keys '1<Enter>1<Enter><Enter><Esc><Esc>y<Esc>n' >/dev/null");
  ASSERT_EQ(made.status, 4) << made.out;
  DemoRun run;
  run.program = KBOX_CARVE;
  run.arguments = "--drive disk.img,latency=1000000";
  ASSERT_TRUE(pane_.start(run, 80, 25));
  const std::pair<const char*, const char*> steps[] = {
      {"", "Enter choice: [4]"},
      {"3", "Enter choice: [3]"},
      {"Enter", "Format single partition"},
      {"1", "Enter choice: [1]"},
      {"Enter", "Format which partition number ?"},
      {"Enter", "Busy... formatting partition"},
  };
  for (const auto& [keys, shown] : steps) {
    if (*keys != '\0') pane_.send_keys(keys);
    ASSERT_TRUE(pane_.wait_for_text(shown)) << "after " << keys << ":\n" << pane_.last();
  }
  pane_.send_keys("C-c");
  ASSERT_TRUE(pane_.wait_for_text("status=130")) << pane_.last();
  EXPECT_TRUE(pane_.wait_for_text("terminal restored")) << pane_.last();
}

}  // namespace
