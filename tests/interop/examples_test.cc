// Every example of every program's --help and of the README, run as a
// newcomer pastes it, in a folder of its own, and its effect checked with
// tools nobody here wrote: sfdisk for the tables, mdir for the file systems,
// od and the files themselves for the rest. The examples are a table here,
// each with what it must do; every example that a help text or the README
// shows must stand in the table, so that none can drift from the programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "interop/carve_disk.h"
#include "support/temp_dir.h"
#include "support/text_checks.h"

namespace kbox::test {
namespace {

using namespace std::chrono_literals;

constexpr auto LIMIT = 60s;
const std::vector<std::string> PROGRAMS = {"carve", "carve40", "portchk", "kbox-install"};

// --- the examples as the texts show them ------------------------------------------------

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

/// A line without its comment: a '#' at its start or after a blank, outside
/// quotes.
std::string without_comment(const std::string& line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (quote != 0) {
      if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '#' && (i == 0 || line[i - 1] == ' ')) {
      return line.substr(0, i);
    }
  }
  return line;
}

bool continues_on_next_line(const std::string& text) {
  return text.ends_with("\\") || text.ends_with("&&") || text.ends_with("|");
}

/// One example in one line: blanks collapsed, the build folder's path to the
/// programs left out (the README says build/bin/carve, the help carve).
std::string normalized(const std::string& command) {
  std::string out;
  for (const char ch : command) {
    if (ch == ' ' || ch == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += ch;
    }
  }
  out = trim(out);
  for (size_t at = 0; (at = out.find("build/bin/", at)) != std::string::npos;) {
    if (at == 0 || out[at - 1] == ' ') {
      out.erase(at, 10);
    } else {
      at += 10;
    }
  }
  return out;
}

/// The examples of a block of lines: each starts at the block's least
/// indentation; a line indented deeper, or one after a line that ends in
/// "\", "&&" or "|", goes on with it. Comments and empty lines do not count.
std::vector<std::string> examples_in(const std::vector<std::string>& lines) {
  size_t base = std::string::npos;
  for (const std::string& line : lines) {
    if (!trim(without_comment(line)).empty()) base = std::min(base, line.find_first_not_of(' '));
  }
  std::vector<std::string> examples;
  for (const std::string& line : lines) {
    const std::string text = trim(without_comment(line));
    if (text.empty()) continue;
    const bool goes_on = !examples.empty() && (line.find_first_not_of(' ') > base ||
                                               continues_on_next_line(examples.back()));
    if (!goes_on) {
      examples.push_back(text);
      continue;
    }
    std::string& open = examples.back();
    if (open.ends_with("\\")) open.pop_back();
    open += " " + text;
  }
  for (std::string& e : examples) e = normalized(e);
  return examples;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The examples of a --help text: the indented lines after its "Examples:"
/// heading, up to the next line that is not indented.
std::vector<std::string> help_examples(const std::string& help) {
  std::vector<std::string> block;
  bool inside = false;
  for (const std::string& line : lines_of(help)) {
    std::string lower = trim(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (lower == "examples:" || lower == "example:" || lower == "examples") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (!line.empty() && line[0] != ' ') break;
    block.push_back(line);
  }
  return examples_in(block);
}

/// The examples of the README's shell blocks, the build commands (scripts/)
/// aside: the test command runs those.
std::vector<std::string> readme_examples(const std::string& readme) {
  std::vector<std::string> examples;
  std::vector<std::string> block;
  bool inside = false;
  for (const std::string& line : lines_of(readme)) {
    if (!inside && (line == "```sh" || line == "```bash" || line == "```shell")) {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      for (std::string& e : examples_in(block)) {
        if (!e.starts_with("scripts/")) examples.push_back(std::move(e));
      }
    } else if (inside) {
      block.push_back(line);
    }
  }
  return examples;
}

// --- running them ----------------------------------------------------------------------

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory listing in capitals with each run of blanks made one, so that
// "NOTES TXT 15 " finds a file of 15 bytes whatever the columns' widths.
std::string squeezed(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string without_blanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

/// One example's run in its own folder, and the outside tools to look at
/// what it left there.
class ExampleRun {
 public:
  std::string path(const std::string& name) const { return dir_.file(name); }

  RunResult shell(const std::string& command, const std::string& input = "") const {
    const std::string input_file = path(".input");
    std::ofstream(input_file, std::ios::binary) << input;
    std::vector<std::string> env = tool_environment(dir_.path().string());
    for (std::string& e : env) {
      if (e.starts_with("PATH=")) e.insert(5, std::string(KBOX_BIN_DIR) + ":");
    }
    return run_bounded({"/bin/bash", "-c", command}, env, dir_.path().string(), LIMIT, input_file);
  }

  RunResult tool(const Tool& t, const std::vector<std::string>& args) const {
    const auto program = find_tool(t.program);
    if (!program) {
      ADD_FAILURE() << t.program << " is not installed: install the " << t.package
                    << " package (scripts/test installs it)";
      return {};
    }
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_bounded(argv, tool_environment(dir_.path().string()), dir_.path().string(), LIMIT);
  }

  /// sfdisk's dump of an image, without blanks: "disk.img1:start=17,size=41803,type=4,bootable".
  std::string table(const std::string& image) const {
    return without_blanks(tool(SFDISK, {"-d", image}).out);
  }
  void expect_no_table(const std::string& image) const {
    const RunResult r = tool(SFDISK, {"-d", image});
    EXPECT_NE(r.err.find("does not contain a recognized partition table"), std::string::npos)
        << image << ": " << r.out << r.err;
  }
  /// mdir reads the empty root directory of the file system at `sector`.
  void expect_empty_file_system(const std::string& image, uint32_t sector) const {
    const RunResult r = tool(MDIR, {"-i", image + "@@" + std::to_string(sector * 512), "::"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("No files"), std::string::npos) << r.out;
  }
  /// The geometry record of the master boot record as od shows it.
  std::string geometry_record(const std::string& image) const {
    return trim(tool(Tool{"od", "coreutils"}, {"-An", "-tx2", "-j", "432", "-N", "8", image}).out);
  }
  void expect_image(const std::string& name, uint64_t sectors) const {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(path(name), ec), sectors * 512) << name << " " << ec.message();
  }

 private:
  TempDir dir_;
};

struct Example {
  std::string command;  ///< normalized, as `normalized` makes it
  std::string setup;    ///< run first in the same folder
  std::string input;    ///< its standard input: keys from a pipe (a line feed is Enter)
  int status;
  std::function<void(const ExampleRun&, const RunResult&)> effect;
  /// An outside program the command runs that a machine may lack (an
  /// emulator): without it the example is skipped, with a message.
  std::optional<Tool> needs = std::nullopt;
  /// For a command a person watches and ends (an emulator's window): the
  /// shell line that runs it unattended, ending by itself, and leaves what it
  /// showed in the folder. The command itself when empty.
  std::function<std::string(const std::string&)> unattended = nullptr;
};

/// The rows of a saved colour text page (a character and an attribute byte
/// per cell, 80 cells a row), trailing blanks cut.
std::vector<std::string> text_rows(const std::string& page) {
  constexpr size_t COLUMNS = 80;
  std::vector<std::string> rows;
  for (size_t at = 0; at + 2 * COLUMNS <= page.size(); at += 2 * COLUMNS) {
    std::string row;
    for (size_t column = 0; column < COLUMNS; ++column) {
      const char ch = page[at + 2 * column];
      row += ch == '\0' ? ' ' : ch;
    }
    rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  }
  return rows;
}

bool has_row(const std::vector<std::string>& rows, const std::string& row) {
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

inline constexpr Tool QEMU{"qemu-system-i386", "qemu-system-x86"};
inline constexpr Tool DOSBOX{"dosbox", "dosbox"};
inline constexpr Tool MTYPE{"mtype", "mtools"};

/// QEMU with no window and its monitor on standard input: the text screen is
/// saved to screen.bin until the boot sector's message is on it (30 s at
/// most), then the emulator quits.
std::string qemu_unattended(const std::string& command) {
  return "{ for i in $(seq 150); do echo 'pmemsave 0xb8000 4000 screen.bin'; sleep 0.2; "
         "tr -d '\\000-\\037' < screen.bin 2>/dev/null | grep -q 'bootstrap loading' && break; "
         "done; echo quit; } | " +
         command + " -display none -monitor stdio -no-reboot > qemu.out";
}

/// DOSBox with SDL's dummy drivers (no window, no sound), its commands'
/// output redirected to files on a drive D: that is the example's folder, and
/// an exit at the end.
std::string dosbox_unattended(const std::string& command) {
  return "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy " + command +
         " -c 'mount d .' -c 'dir c: > d:\\DIR.TXT' -c 'type c:\\notes.txt > d:\\TYPE.TXT' -c exit "
         "> dosbox.out";
}

constexpr uint64_t SMALL_DISK = 615 * 4 * 17;
constexpr uint64_t LARGE_DISK = 1023 * 16 * 63;
const std::string DEFAULT_IMAGE = ".local/share/kestrel-box/drive.img";
const std::string DISTRIBUTION =
    "mkdir -p dist boot && printf 'driver' > dist/KBOXLINK.SYS && printf 'slow driver' > "
    "dist/KBOXL.SYS && printf 'utility' > dist/CARVE.EXE && printf 'installer' > dist/INSTALL.EXE";
const std::string ESC = "\x1b";
const std::string ONE_PARTITION =
    "carve --drive disk.img,create --keys '1<Enter>1<Enter><Enter><Esc><Esc>y<Enter>n' >/dev/null; [ $? = 4 ]";
const std::string ONE_PARTITION_40 =
    "carve40 --drive disk.img,create --keys 'x1<Enter>1<Enter><Enter><Esc><Esc>y<Enter>n' >/dev/null; [ $? = 5 ]";
const std::string IMAGE_AND_COPY = "truncate -s 21411840 disk.img && cp disk.img before.img";
const std::string RECORDED_WRITE =
    "carve --drive disk.img,create --vcd run.vcd --vcd-from=write --keys "
    "'1<Enter>1<Enter><Enter><Esc><Esc>y<Esc>n' > /dev/null";
const std::string BACKED_UP_RUN =
    "carve --drive disk.img --backup=disk.bak --keys "
    "'1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n' > /dev/null";
/// The recipes for other tools start from this disk: one DOS partition over
/// the whole 615/4/17 disk, written and formatted, and a file copied to it.
const std::string FORMATTED =
    "carve --drive disk.img,create --keys "
    "'1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n' > /dev/null";
const std::string FORMATTED_SETUP = FORMATTED + "; [ $? = 4 ]";
const std::string NOTES = "printf 'Made on Linux\\r\\n' > notes.txt";
const std::string FORMATTED_WITH_NOTES =
    FORMATTED_SETUP + " && " + NOTES + " && mcopy -i disk.img@@$((17 * 512)) notes.txt ::";
const std::string PARTITION_FILE =
    "dd if=disk.img of=part.img bs=512 skip=17 count=41803 status=none";
/// The build of these tests, as `build` in an example's folder.
const std::string BUILD_HERE = std::string("ln -s ") + KBOX_BIN_DIR + "/.. build";

void default_image_made(const ExampleRun& run, const RunResult& r) {
  run.expect_image(DEFAULT_IMAGE, SMALL_DISK);
  run.expect_no_table(DEFAULT_IMAGE);
  EXPECT_TRUE(has(r.err, "drive image " + run.path(DEFAULT_IMAGE) + " (615/4/17, created)"))
      << r.err;
}

/// CONFIG.SYS and the files the installer copied to the boot folder.
void installed(const ExampleRun& run, const std::string& driver, const std::string& driver_text,
               const std::string& device_line) {
  EXPECT_EQ(slurp(run.path("boot/" + driver)), driver_text);
  EXPECT_EQ(slurp(run.path("boot/CARVE.EXE")), "utility");
  EXPECT_EQ(slurp(run.path("boot/INSTALL.EXE")), "installer");
  const std::string other = driver == "KBOXL.SYS" ? "KBOXLINK.SYS" : "KBOXL.SYS";
  EXPECT_FALSE(std::filesystem::exists(run.path("boot/" + other))) << other;
  EXPECT_EQ(slurp(run.path("boot/CONFIG.SYS")), device_line + "\r\n\x1A");
}

std::vector<Example> examples() {
  const std::string one_partition = "disk.img1:start=17,size=41803,type=4,bootable";
  return {
      // CARVE
      {"carve", "", ESC, 4, default_image_made},
      {"carve --drive disk.img,create,chs=1023/16/63", "", ESC, 4,
       [](const ExampleRun& run, const RunResult& r) {
         run.expect_image("disk.img", LARGE_DISK);
         run.expect_no_table("disk.img");
         EXPECT_TRUE(has(r.out, "1023 Cylinders")) << r.out;
       }},
      // Keys from the pipe lay one partition with that geometry and write it.
      {"carve --drive disk.img /H=16 /S=63 /C=1023",
       "truncate -s " + std::to_string(LARGE_DISK * 512) + " disk.img",
       "1\n1\n\n" + ESC + ESC + "y\nn", 4,
       [](const ExampleRun& run, const RunResult&) {
         EXPECT_TRUE(has(run.table("disk.img"), "disk.img1:start=63,size=1031121,type=6,bootable"))
             << run.table("disk.img");
         EXPECT_EQ(run.geometry_record("disk.img"), "abcd 0010 003f 03ff");
       }},
      {"carve --drive disk.img,create --keys '1<Enter>1<Enter><Enter><Esc><Esc>y<Enter>n'", "", "",
       4,
       [one_partition](const ExampleRun& run, const RunResult& r) {
         EXPECT_TRUE(has(run.table("disk.img"), one_partition)) << run.table("disk.img");
         EXPECT_TRUE(has(r.out, "System must be restarted before using disk!")) << r.out;
       }},
      {"carve --drive disk.img,create --keys "
       "'1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n'",
       "", "", 4,
       [one_partition](const ExampleRun& run, const RunResult&) {
         EXPECT_TRUE(has(run.table("disk.img"), one_partition)) << run.table("disk.img");
         run.expect_empty_file_system("disk.img", 17);
       }},
      // The listing, of a disk with one partition written by a key script.
      {"carve --drive disk.img --list", ONE_PARTITION, "", 0,
       [](const ExampleRun&, const RunResult& r) {
         EXPECT_TRUE(has(r.out, "   1   0     0   614   615    21 DOS 04         17       41803 A")) << r.out;
       }},
      {"carve --drive disk.img --list=json", ONE_PARTITION, "", 0,
       [](const ExampleRun&, const RunResult& r) {
         EXPECT_TRUE(has(r.out, "\"start\": 17,\n") && has(r.out, "\"size\": 41803,\n")) << r.out;
       }},
      {"carve --drive disk.img --list=json > table.json", ONE_PARTITION, "", 0,
       [](const ExampleRun& run, const RunResult&) {
         EXPECT_TRUE(has(slurp(run.path("table.json")), "\"program\": \"carve\"")) << slurp(run.path("table.json"));
       }},
      // The backup round trip, a step at a time: each example's setup is the steps before it.
      {IMAGE_AND_COPY, "", "", 0,
       [](const ExampleRun& run, const RunResult&) {
         run.expect_image("disk.img", SMALL_DISK);
         EXPECT_EQ(slurp(run.path("before.img")), slurp(run.path("disk.img")));
       }},
      {RECORDED_WRITE, "", "", 4,
       [](const ExampleRun& run, const RunResult&) {
         const std::string vcd = slurp(run.path("run.vcd"));
         EXPECT_TRUE(has(vcd, "$enddefinitions $end")) << vcd.substr(0, 400);
         EXPECT_TRUE(has(vcd, "step_write_word")) << vcd.substr(0, 400);
       }},
      {"sigrok-cli -I vcd -i run.vcd -P "
       "parallel:clk=autofeed:d0=d0:d1=d1:d2=d2:d3=d3:d4=d4:d5=d5:d6=d6:d7=d7 | head -5",
       RECORDED_WRITE + "; [ $? = 4 ]", "", 0,
       [](const ExampleRun&, const RunResult& r) {
         EXPECT_TRUE(has(r.out, "parallel-1: ")) << r.out;
       }},
      // One command recorded: the table's write of the boot sector.
      {"carve --drive disk.img,create,chs=20/2/17 --vcd sector.vcd --vcd-sectors=17 --keys "
       "'1<Enter>1<Enter><Enter><Esc><Esc>y<Esc>n' > /dev/null",
       "", "", 4,
       [](const ExampleRun& run, const RunResult&) {
         const std::string vcd = slurp(run.path("sector.vcd"));
         EXPECT_TRUE(has(vcd, "$dumpvars") && has(vcd, "$dumpoff")) << vcd.substr(0, 400);
         EXPECT_FALSE(has(vcd, "$dumpon")) << "more than one command";
       }},
      {BACKED_UP_RUN, IMAGE_AND_COPY, "", 4,
       [one_partition](const ExampleRun& run, const RunResult& r) {
         EXPECT_TRUE(has(run.table("disk.img"), one_partition)) << run.table("disk.img");
         EXPECT_TRUE(has(r.err,
                         "carve: backup of 4 sectors of disk.img in disk.bak (carve --restore "
                         "disk.bak --drive disk.img puts them back)"))
             << r.err;
       }},
      {"carve --restore disk.bak --drive disk.img",
       IMAGE_AND_COPY + " && " + BACKED_UP_RUN + "; [ $? = 4 ]", "", 0,
       [](const ExampleRun& run, const RunResult& r) {
         EXPECT_EQ(r.out, "restored 4 sectors of disk.img from disk.bak\n");
         EXPECT_EQ(slurp(run.path("before.img")), slurp(run.path("disk.img")));
       }},
      {"cmp disk.img before.img && echo 'disk.img is as it was'",
       IMAGE_AND_COPY + " && " + BACKED_UP_RUN + "; carve --restore disk.bak --drive disk.img", "",
       0,
       [](const ExampleRun&, const RunResult& r) { EXPECT_EQ(r.out, "disk.img is as it was\n"); }},
      // Install and package, from the build these tests belong to.
      {"cmake --install build --prefix ~/.local", BUILD_HERE, "", 0,
       [](const ExampleRun& run, const RunResult& r) {
         for (const char* file :
              {"bin/carve", "bin/kbox-install", "share/man/man1/carve.1.gz",
               "share/man/man7/kbox.7.gz", "share/bash-completion/completions/carve40",
               "share/doc/kestrel-box/README.md"}) {
           EXPECT_TRUE(std::filesystem::exists(run.path(std::string(".local/") + file))) << file << "\n" << r.out;
         }
       }},
      {"cpack -G DEB --config build/CPackConfig.cmake", BUILD_HERE, "", 0,
       [](const ExampleRun& run, const RunResult& r) {
         const RunResult info = run.tool(Tool{"dpkg-deb", "dpkg"}, {"-f", "kestrel-box_1.1.0_amd64.deb", "Package"});
         EXPECT_EQ(info.out, "kestrel-box\n") << r.out << r.err << info.err;
       }},
      // Disks for other tools: each recipe on the disk the first one makes.
      {FORMATTED, "", "", 4,
       [one_partition](const ExampleRun& run, const RunResult&) {
         EXPECT_TRUE(has(run.table("disk.img"), one_partition)) << run.table("disk.img");
         run.expect_empty_file_system("disk.img", 17);
       }},
      {"carve --drive disk.img --keys '<Esc>' > /dev/null; case $? in "
       "4) echo 'carve ended normally' ;; 0) echo 'carve restarted the PC' ;; "
       "*) echo 'carve failed' >&2 ;; esac",
       FORMATTED_SETUP, "", 0,
       [](const ExampleRun&, const RunResult& r) {
         EXPECT_EQ(r.out, "carve ended normally\n") << r.err;
       }},
      {"sfdisk -d disk.img", FORMATTED_SETUP, "", 0,
       [](const ExampleRun&, const RunResult& r) {
         EXPECT_TRUE(has(r.out, "label: dos\n")) << r.out;
         EXPECT_TRUE(has(without_blanks(r.out), "disk.img1:start=17,size=41803,type=4,bootable"))
             << r.out;
       }},
      {NOTES, "", "", 0,
       [](const ExampleRun& run, const RunResult&) {
         EXPECT_EQ(slurp(run.path("notes.txt")), "Made on Linux\r\n");
       }},
      {"mcopy -i disk.img@@$((17 * 512)) notes.txt ::", FORMATTED_SETUP + " && " + NOTES, "", 0,
       [](const ExampleRun& run, const RunResult& r) {
         const RunResult typed = run.tool(MTYPE, {"-i", "disk.img@@8704", "::NOTES.TXT"});
         EXPECT_EQ(typed.out, "Made on Linux\r\n") << r.err << typed.err;
       }},
      {"mdir -i disk.img@@$((17 * 512)) ::", FORMATTED_WITH_NOTES, "", 0,
       [](const ExampleRun&, const RunResult& r) {
         EXPECT_NE(squeezed(r.out).find("NOTES TXT 15 "), std::string::npos) << r.out;
       }},
      {PARTITION_FILE, FORMATTED_SETUP, "", 0,
       [](const ExampleRun& run, const RunResult&) {
         run.expect_image("part.img", 41803);
         const std::string part = slurp(run.path("part.img"));
         EXPECT_EQ(part.substr(0, 512), slurp(run.path("disk.img")).substr(17 * 512, 512));
       }},
      // One remark, on the label of the boot sector, and nothing else.
      {"fsck.fat -n part.img", FORMATTED_WITH_NOTES + " && " + PARTITION_FILE, "", 1,
       [](const ExampleRun&, const RunResult& r) {
         std::vector<std::string> lines = lines_of(r.out);
         ASSERT_FALSE(lines.empty()) << r.err;
         EXPECT_TRUE(lines.front().starts_with("fsck.fat ")) << r.out;
         lines.erase(lines.begin());
         EXPECT_EQ(lines, (std::vector<std::string>{"Label '' stored in boot sector is not valid.",
                                                    "  Auto-removing label from boot sector.", "",
                                                    "Leaving filesystem unchanged.",
                                                    "part.img: 1 files, 1/10422 clusters"}))
             << r.out << r.err;
       }},
      // The BIOS, with the geometry QEMU takes from the table, starts the
      // active partition's boot sector.
      {"qemu-system-i386 -drive file=disk.img,format=raw", FORMATTED_SETUP, "", 0,
       [](const ExampleRun& run, const RunResult& r) {
         const std::vector<std::string> rows = text_rows(slurp(run.path("screen.bin")));
         EXPECT_TRUE(has_row(rows, "Booting from Hard Disk...")) << joined(rows) << r.err;
         EXPECT_TRUE(has_row(rows, "This disk is not formatted for")) << joined(rows) << r.err;
         EXPECT_TRUE(has_row(rows, " bootstrap loading.")) << joined(rows) << r.err;
       },
       QEMU, qemu_unattended},
      // DOSBox mounts the partition and reads a file on it (the numbers of
      // -size are checked against the disk below, also without DOSBox).
      {"dosbox -c 'imgmount c disk.img -size 512,17,4,615'", FORMATTED_WITH_NOTES, "", 0,
       [](const ExampleRun& run, const RunResult& r) {
         const std::string dir = slurp(run.path("DIR.TXT"));
         EXPECT_NE(squeezed(dir).find("NOTES TXT 15 "), std::string::npos)
             << dir << slurp(run.path("dosbox.out")) << r.err;
         EXPECT_EQ(slurp(run.path("TYPE.TXT")), "Made on Linux\r\n")
             << slurp(run.path("dosbox.out"));
       },
       DOSBOX, dosbox_unattended},
      // CARVE40
      {"carve40", "", "x" + ESC, 5,
       [](const ExampleRun& run, const RunResult& r) {
         default_image_made(run, r);
         EXPECT_FALSE(has(r.out, "Port not responding")) << r.out;
       }},
      {"carve40 --drive disk.img --list=json", ONE_PARTITION_40, "", 0,
       [](const ExampleRun&, const RunResult& r) {
         EXPECT_TRUE(has(without_blanks(r.out), "\"port\":\"8078\"")) << r.out;
         EXPECT_TRUE(has(r.out, "\"start\": 17,\n") && has(r.out, "\"size\": 41803,\n")) << r.out;
       }},
      {"carve40 --drive disk.img,create,port=3BC,layout=alternate --port-word 3BC", "", "x" + ESC,
       5,
       [](const ExampleRun& run, const RunResult& r) {
         run.expect_image("disk.img", SMALL_DISK);
         run.expect_no_table("disk.img");
         EXPECT_FALSE(has(r.out, "Port not responding")) << r.out;
       }},
      {"carve40 --drive disk.img,create,port=8078,layout=alternate --dos 3.30 --keys "
       "'<Enter><Esc>'",
       "", "", 3,
       [](const ExampleRun& run, const RunResult& r) {
         run.expect_image("disk.img", SMALL_DISK);
         run.expect_no_table("disk.img");
         EXPECT_FALSE(has(r.out, "Port not responding")) << r.out;
       }},
      {"carve40 --drive disk.img,create,port=8078,layout=alternate --dos 3.30 --keys "
       "'x1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n'",
       "", "", 3,
       [](const ExampleRun& run, const RunResult&) {
         EXPECT_TRUE(has(run.table("disk.img"), "disk.img1:start=17,size=41803,type=1,bootable"))
             << run.table("disk.img");
         run.expect_empty_file_system("disk.img", 17);
       }},
      // PORTCHK
      {"portchk", "", "", 4,
       [](const ExampleRun& run, const RunResult& r) {
         default_image_made(run, r);
         EXPECT_TRUE(has(r.out, "Valid printer port(s):  0378")) << r.out;
       }},
      {"portchk --drive disk.img,create,chs=1024/16/63 --drive old.img,create,port=278,diag=05", "",
       "", 4,
       [](const ExampleRun& run, const RunResult& r) {
         run.expect_image("disk.img", 1024 * 16 * 63);
         run.expect_image("old.img", SMALL_DISK);
         run.expect_no_table("disk.img");
         EXPECT_TRUE(has(r.out, "504 megabyte drive found:")) << r.out;
         EXPECT_TRUE(has(r.out, "Diagnostic test: CONTROL PROCESSOR ERROR")) << r.out;
         EXPECT_TRUE(has(r.out, "Valid printer port(s):  0378" + std::string(14, ' ') + "\r\n"))
             << r.out;
       }},
      {"portchk --port 378 --adapter 278 --bios-lpt 378,278", "", "", 4,
       [](const ExampleRun&, const RunResult& r) {
         EXPECT_TRUE(has(r.out, "Written: FD42  Read: ")) << r.out;
         EXPECT_TRUE(has(r.out, "No drives found on any printer port -- check connections.")) << r.out;
       }},
      {"portchk --port 378 --adapter 278 --bios-lpt 378,278 --trace protocol.txt", "", "", 4,
       [](const ExampleRun& run, const RunResult& r) {
         EXPECT_TRUE(has(r.out, "No drives found on any printer port")) << r.out;
         const std::string trace = slurp(run.path("protocol.txt"));
         EXPECT_TRUE(has(trace, "port 0278h acquired")) << trace;
         EXPECT_TRUE(has(trace, "port 0278h released")) << trace;
       }},
      // INSTALL
      {DISTRIBUTION, "", "", 0,
       [](const ExampleRun& run, const RunResult&) {
         EXPECT_EQ(slurp(run.path("dist/KBOXLINK.SYS")), "driver");
         EXPECT_EQ(slurp(run.path("dist/KBOXL.SYS")), "slow driver");
         EXPECT_TRUE(std::filesystem::is_directory(run.path("boot")));
       }},
      {DISTRIBUTION +
           " && kbox-install --mount A=dist --mount C=boot --current A --keys 'c<Enter><Enter>'",
       "", "", 0,
       [](const ExampleRun& run, const RunResult&) {
         installed(run, "KBOXLINK.SYS", "driver", "DEVICE = KBOXLINK.SYS /P=378 /T=0  ");
       }},
      {"kbox-install --mount A=dist --mount C=boot --current A --keys 'c<Enter><Enter>'",
       DISTRIBUTION, "", 0,
       [](const ExampleRun& run, const RunResult&) {
         installed(run, "KBOXLINK.SYS", "driver", "DEVICE = KBOXLINK.SYS /P=378 /T=0  ");
       }},
      {"kbox-install --mount A=dist --mount C=boot --adapter 3BC --speed 700 --keys "
       "'c<Enter>60<Enter>'",
       DISTRIBUTION, "", 0,
       [](const ExampleRun& run, const RunResult&) {
         installed(run, "KBOXL.SYS", "slow driver", "DEVICE = KBOXL.SYS /P=3BC /T=60    ");
       }},
      {"printf 'c\\n30\\n' | kbox-install --mount A=dist --mount C=boot", DISTRIBUTION, "", 0,
       [](const ExampleRun& run, const RunResult&) {
         installed(run, "KBOXLINK.SYS", "driver", "DEVICE = KBOXLINK.SYS /P=378 /T=30 ");
       }},
      {"cat -A boot/CONFIG.SYS",
       DISTRIBUTION + " && kbox-install --mount A=dist --mount C=boot --keys 'c<Enter><Enter>'", "",
       0,
       [](const ExampleRun&, const RunResult& r) {
         EXPECT_EQ(r.out, "DEVICE = KBOXLINK.SYS /P=378 /T=0  ^M$\n^Z");
       }},
  };
}

// --- the tests -------------------------------------------------------------------------

TEST(Examples, EveryExampleDoesWhatItSays) {
  for (const Example& e : examples()) {
    SCOPED_TRACE(e.command);
    if (e.needs && !find_tool(e.needs->program)) {
      std::cout << "[ SKIPPED  ] " << e.needs->program << " is not installed (the "
                << e.needs->package << " package): " << e.command << "\n";
      continue;
    }
    ExampleRun run;
    if (!e.setup.empty()) {
      const RunResult setup = run.shell(e.setup);
      ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    }
    const RunResult r = run.shell(e.unattended ? e.unattended(e.command) : e.command, e.input);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, e.status) << r.out << r.err;
    e.effect(run, r);
  }
}

TEST(Examples, EveryExampleShownIsInTheTable) {
  std::vector<std::string> table;
  for (const Example& e : examples()) table.push_back(e.command);
  auto expect_in_table = [&](const std::vector<std::string>& shown, const std::string& source) {
    EXPECT_FALSE(shown.empty()) << source << " shows no example";
    for (const std::string& command : shown) {
      EXPECT_TRUE(std::find(table.begin(), table.end(), command) != table.end())
          << source << " shows an example that no test runs; add it, with its effect, to the "
          << "table of examples:\n  " << command;
    }
  };
  ExampleRun run;
  for (const std::string& program : PROGRAMS) {
    const RunResult help = run.shell(program + " --help");
    ASSERT_EQ(help.status, 0) << help.err;
    expect_in_table(help_examples(help.out), program + " --help");
  }
  expect_in_table(readme_examples(slurp(KBOX_README)), "README.md");
}

// The numbers the README's recipes give other tools are the disk's: DOSBox's
// geometry is the one CARVE reports (DOSBox finds the partition's files
// whatever it is told; the geometry is what its BIOS tells the programs it
// runs), and each mtools offset is a partition's first sector as the listing
// gives it, times 512.
TEST(Examples, RecipesGiveOtherToolsTheDisksNumbers) {
  ExampleRun run;
  const RunResult made = run.shell(FORMATTED_SETUP);
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult listed = run.shell("carve --drive disk.img --list=json");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const nlohmann::json listing = nlohmann::json::parse(listed.out)["listing"]["drives"][0];
  const nlohmann::json& drive = listing["drive"];
  std::vector<uint64_t> starts;
  for (const nlohmann::json& p : listing["partitions"])
    starts.push_back(p["start"].get<uint64_t>());

  size_t geometries = 0;
  size_t offsets = 0;
  for (const std::string& e : readme_examples(slurp(KBOX_README))) {
    SCOPED_TRACE(e);
    if (const size_t at = e.find("-size 512,"); at != std::string::npos) {
      ++geometries;
      int sectors = 0, heads = 0, cylinders = 0;
      ASSERT_EQ(std::sscanf(e.c_str() + at, "-size 512,%d,%d,%d", &sectors, &heads, &cylinders), 3);
      EXPECT_EQ(sectors, drive["sectors"].get<int>());
      EXPECT_EQ(heads, drive["heads"].get<int>());
      EXPECT_EQ(cylinders, drive["cylinders"].get<int>());
    }
    static constexpr std::string_view OFFSET = "disk.img@@$((";
    for (size_t at = e.find(OFFSET); at != std::string::npos; at = e.find(OFFSET, at + 1)) {
      unsigned long long sector = 0;
      int end = 0;
      if (std::sscanf(e.c_str() + at + OFFSET.size(), "%llu * 512))%n", &sector, &end) != 1 ||
          end == 0)
        continue;
      ++offsets;
      EXPECT_TRUE(std::find(starts.begin(), starts.end(), sector) != starts.end())
          << "no partition starts at sector " << sector;
    }
  }
  EXPECT_GT(geometries, 0u) << "the README gives DOSBox no geometry";
  EXPECT_GT(offsets, 0u) << "the README gives mtools no offset";
}

// The reading of examples itself, on the forms the texts use.
TEST(Examples, ExamplesAreReadWholeAndWithoutComments) {
  const std::vector<std::string> help = help_examples(
      "Usage: x\n\nExamples:\n"
      "  carve\n"
      "  carve --keys '1<Enter>'   # a comment\n"
      "  mkdir -p a &&\n"
      "    printf 'x' > a/B\n"
      "  carve --drive d.img \\\n"
      "    --keys 'c#1'\n"
      "\n"
      "Machine options:\n"
      "  --drive IMAGE\n");
  EXPECT_EQ(help, (std::vector<std::string>{"carve", "carve --keys '1<Enter>'",
                                            "mkdir -p a && printf 'x' > a/B",
                                            "carve --drive d.img --keys 'c#1'"}));
  const std::vector<std::string> readme = readme_examples(
      "text\n```sh\nscripts/run   # build\n```\n"
      "```sh\n# a comment line\nbuild/bin/portchk     # the default\n"
      "printf 'c\\n' | build/bin/kbox-install --mount A=dist\n```\n");
  EXPECT_EQ(readme, (std::vector<std::string>{"portchk",
                                              "printf 'c\\n' | kbox-install --mount A=dist"}));
}

}  // namespace
}  // namespace kbox::test
