// INSTALL run to its end on simulated PCs whose DOS drives are test folders,
// answered from key scripts; and the kbox-install binary as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/key_script.h"
#include "installer/installer.h"
#include "support/machine_fixture.h"
#include "support/process.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

namespace fs = std::filesystem;
using machine::RunEnded;

// The line a new CONFIG.SYS gets on the default machine. The delay sits in a field of three
// characters, so a delay of 0 is written as a zero and two spaces, and the line is 37 bytes long
// with its line end.
const std::string STANDARD_LINE = "DEVICE = KBOXLINK.SYS /P=378 /T=0  \r\n";
// The driver name is three characters shorter than the standard one, and three more spaces before
// the line end make up for it, so both lines have the same 37 bytes.
const std::string ALTERNATE_LINE = "DEVICE = KBOXL.SYS /P=378 /T=0     \r\n";

// Replaces any old content. The stream is a temporary that closes at the end of the statement, so
// the bytes are in the file before the next line runs. The write also renews the modification
// time, so a stamp has to be set after it.
void put(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

// A missing file reads as an empty string, the same as an empty one, so tests that care about the
// difference ask fs::exists as well.
std::string get(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

/// Every entry of a folder with its content and modification time, to show
/// that a run left it alone.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by file name, so a file added or removed makes two snapshots differ just as changed
  // content or a changed time does.
  std::map<std::string, std::string> state;
  for (const auto& e : fs::directory_iterator(dir)) {
    // lstat takes the time of a symbolic link itself, not that of the file it points to.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    state[e.path().filename().string()] = get(e.path()) + "@" + std::to_string(st.st_mtime);
  }
  return state;
}

// Sets access and modification time alike. The assertion sits in a helper, so a failure leaves
// only this function and the calling test goes on.
void set_mtime(const fs::path& file, std::time_t when) {
  const timespec times[2] = {{.tv_sec = when, .tv_nsec = 0}, {.tv_sec = when, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The zeroed struct makes a failed stat give 0, which matches none of the stamps the tests set.
std::time_t mtime(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mtime;
}

// What run() hands to run_ok(), which checks the two flags itself and passes on only the inner
// run.
struct Outcome {
  test::RunOutcome run;
  bool keys_ran_out = false;
  bool buffers_released = false;
};

// Runs the installer inside the test process. The fields at the end are the settings of the next
// run: a test changes them, calls run_ok(), and gets a new machine built from them, while the
// folders on the host carry over from one run to the next.
class InstallRun : public ::testing::Test {
 protected:
  // Each file has its own text, so a test can tell from the content which one was copied.
  // FailedReadsEndBeforeAnyQuestion also calls this by hand to restore the distribution between
  // its cases.
  void SetUp() override {
    put(dist.path() / "KBOXLINK.SYS", "standard driver");
    put(dist.path() / "KBOXL.SYS", "alternate driver");
    put(dist.path() / "CARVE.EXE", "partitioning utility");
    put(dist.path() / "INSTALL.EXE", "installer");
  }

  /// Runs the installer on a fresh machine with `keys`; A: is the
  /// distribution and C: the boot disk unless `mounts` says otherwise.
  Outcome run(const std::string& keys) {
    machine::MachineConfig config;
    config.strict = true;
    config.time_reads_per_second = speed;
    config.memory_kb = memory_kb;
    config.dos = {dos_major, 0};
    for (const auto& [base, adapter] : ports)
      config.ports.push_back(test::bare_port(base, adapter));
    machine::SimulatedPc pc(std::move(config));
    // These keys are in the keyboard before the program starts; the scripted ones come through the
    // source set further down.
    pc.keyboard().type_ahead(host::parse_key_script(ahead, false).value());
    for (const auto& [letter, dir] : mounts) EXPECT_TRUE(pc.files().mount(letter, dir));
    // Without a value the limit is not set at all, which differs from a limit of 0 bytes.
    if (boot_free) {
      EXPECT_TRUE(pc.files().limit_free_space('C', *boot_free));
    }
    EXPECT_TRUE(pc.files().set_current(current));
    const host::KeyScript script = host::parse_key_script(keys, false);
    EXPECT_TRUE(script.ok()) << script.error().message;
    // A script that does not parse has already failed the expectation above; the run then goes on
    // with no keys instead of reading a result that is not there.
    host::ScriptKeySource source(script.ok() ? *script : std::vector<uint8_t>{});
    // The keyboard is given the address of a local object, so the source has to live until
    // run_to_end has returned.
    pc.keyboard().set_source(&source);
    Outcome out;
    out.run = test::run_to_end(pc, [](platform::Platform& p) { installer::Installer(p).run(); });
    out.keys_ran_out = out.run.keys_ran_out;
    // Looked up after the run: the block at this segment is the program's own and may still be
    // allocated, while every other block must be free.
    const uint16_t psp = pc.dos_psp_segment();
    const auto blocks = pc.conventional_memory().blocks();
    // A block with an owner other than 0 that is not the program's own counts as a buffer left
    // behind. The test for an empty list is needed because all_of is true for one, which would
    // pass without a single block looked at.
    out.buffers_released =
        !blocks.empty() && std::all_of(blocks.begin(), blocks.end(),
                                       [&](auto& b) { return b.owner == 0 || b.segment == psp; });
    return out;
  }

  /// Runs and checks what every run shares: the end through DOS with 0,
  /// every buffer given back.
  test::RunOutcome run_ok(const std::string& keys) {
    // The checks below do not stop the test, since the fatal ones cannot be used in a function
    // that returns a value. Each failure names the keys, which tells the cases of a loop apart.
    const Outcome out = run(keys);
    // A script must answer every question that is asked: "c<Enter>" alone would leave the delay
    // question without a key.
    EXPECT_FALSE(out.keys_ran_out) << keys;
    EXPECT_EQ(out.run.kind, RunEnded::Kind::terminate) << keys;
    EXPECT_EQ(out.run.return_code, 0) << keys;
    EXPECT_TRUE(out.buffers_released) << keys;
    return out.run;
  }

  // Reads the fixture's own boot folder. Tests that mount another folder as C: have to read
  // CONFIG.SYS from there.
  std::string config_sys() const { return get(boot.path() / "CONFIG.SYS"); }

  // Declared before the mounts, whose initializer takes the paths of these two folders.
  test::TempDir dist, boot;
  std::vector<std::pair<char, fs::path>> mounts{{'A', dist.path()}, {'C', boot.path()}};
  // The current drive is the one the installer reads the distribution from, so a test that mounts
  // the distribution elsewhere changes this too.
  char current = 'A';
  // Pairs of a port address and whether an adapter answers there.
  std::vector<std::pair<uint16_t, bool>> ports{{0x378, true}};
  // Above 750, the highest rate that still selects the alternate driver, so tests get the standard
  // one unless they lower it.
  uint32_t speed = 1000;
  uint32_t memory_kb = 640;
  uint8_t dos_major = 5;
  std::string ahead;  ///< keys typed before the installer starts
  std::optional<uint64_t> boot_free;  ///< bytes free on C:; none: the host's
};

TEST_F(InstallRun, InstallsOnAHardDisk) {
  // Any one of the known system files keeps the "No system found" warning out of the text compared
  // below.
  put(boot.path() / "COMMAND.COM", "shell");
  // The first Enter ends the drive answer and the second accepts the delay with nothing typed,
  // which is written as 0.
  const test::RunOutcome r = run_ok("c<Enter><Enter>");
  // Compares the whole output, so it fixes the order too: all sources are read before the first
  // question, and INSTALL.EXE is written last, after CONFIG.SYS. Other tests rely on that when
  // they take a missing INSTALL.EXE as proof that the run stopped earlier.
  EXPECT_EQ(r.raw,
            "KESTRELBOX installation program version 2.00\r\n"
            "Sets up a boot disk to load the Kestrel Box driver.\r\n"
            "\r\n"
            "Reading A:\\KBOXLINK.SYS\r\n"
            "Reading A:\\CARVE.EXE\r\n"
            "Reading A:\\INSTALL.EXE\r\n"
            "\r\n"
            "This program will install the KBOXLINK.SYS driver and modify\r\n"
            "or create CONFIG.SYS on your boot disk.\r\n"
            "The boot disk must be a conventional hard disk or a floppy\r\n"
            "disk.  The Kestrelbox cannot be used as the boot disk.\r\n"
            "\r\n"
            "Enter the letter of the disk drive that you wish to use: c\r\r\n"
            "Enter power-down delay in seconds (0-999): \r\n"
            "Writing C:\\KBOXLINK.SYS\r\n"
            "Writing C:\\CARVE.EXE\r\n"
            "\r\n"
            "Reading C:\\CONFIG.SYS\r\n"
            "CONFIG.SYS not found -- creating new file\r\n"
            "Writing C:\\CONFIG.SYS\r\n"
            "Writing C:\\INSTALL.EXE\r\n"
            "\r\n"
            "Installation complete.  Press CTRL-ALT-DEL to reboot.\r\n");
  EXPECT_EQ(get(boot.path() / "KBOXLINK.SYS"), "standard driver");
  EXPECT_EQ(get(boot.path() / "CARVE.EXE"), "partitioning utility");
  EXPECT_EQ(get(boot.path() / "INSTALL.EXE"), "installer");
  // A CONFIG.SYS made from nothing ends with the DOS end-of-file byte 1Ah. One edited from an old
  // file without that byte does not gain it.
  EXPECT_EQ(config_sys(), STANDARD_LINE + "\x1A");
  EXPECT_FALSE(fs::exists(boot.path() / "KBOXL.SYS"));
}

// Drives A: and B: bring up a prompt to insert the disk, and it needs one more key than a hard
// disk does. That is why the first two scripts have a key after the delay's Enter and the last two
// have none.
TEST_F(InstallRun, DriveLetterQuestion) {
  struct Case {
    const char* keys;
    char target;
    const char* insert_key;  // echoed at the insert-disk prompt; null: no prompt
  } cases[] = {
      {"<Enter><Enter><Enter>", 'A', "\r"},  // Enter alone: A, a floppy
      {"b<Enter><Enter>x", 'B', "x"},
      {"c1d,<Enter><Enter>", 'D', nullptr},  // the last letter wins; others change nothing
      {"E<Enter><Enter>", 'E', nullptr},
  };
  for (const Case& c : cases) {
    // All four targets are mounted and new for each case, so a letter taken wrongly writes
    // CONFIG.SYS to another folder and leaves the expected one without it.
    test::TempDir a, b, d, e;
    mounts = {
        {'A', a.path()}, {'B', b.path()}, {'C', dist.path()}, {'D', d.path()}, {'E', e.path()}};
    current = 'C';  // the distribution, whatever the target
    const test::RunOutcome r = run_ok(c.keys);
    const fs::path target = c.target == 'A'   ? a.path()
                            : c.target == 'B' ? b.path()
                            : c.target == 'D' ? d.path()
                                              : e.path();
    EXPECT_EQ(get(target / "CONFIG.SYS"), STANDARD_LINE + "\x1A") << c.keys;
    // Appended in place: g++ 12's link-time pass misreads the joined
    // temporaries as an overflow of the short-string buffer.
    std::string prompt = "Insert new boot disk in drive ";
    prompt += c.target;
    prompt += ": and press any key to continue ";
    if (c.insert_key) {
      // The prompt has to come straight after the delay answer and before the first write, with
      // the pressed key echoed: "x" for B:, a carriage return for A:.
      EXPECT_NE(r.raw.find("(0-999): \r\n" + prompt + c.insert_key + "\r\n\r\nWriting "),
                std::string::npos)
          << r.raw;
    } else {
      EXPECT_EQ(r.raw.find("Insert new boot disk"), std::string::npos) << c.keys;
    }
  }
}

TEST_F(InstallRun, KeysTypedAheadAreDiscarded) {
  // If these keys reached the questions they would answer drive X and a delay of 9. The line with
  // /T=0 on C: shows that only the script was used.
  ahead = "x<Enter>9<Enter>";
  run_ok("c<Enter><Enter>");
  EXPECT_EQ(config_sys(), STANDARD_LINE + "\x1A");
}

// The field keeps three characters and drops the fourth digit, so 4567 becomes 456. Enter alone
// gives 0, but a digit typed and erased leaves the field blank. In the last case the first
// backspace has nothing to erase and x is ignored; 2 is then erased and 3 added, which gives 13.
TEST_F(InstallRun, DelayDigitsAndBackspace) {
  struct Case {
    const char* keys;
    const char* field;
    const char* shown;
  } cases[] = {
      {"<Enter>", "0  ", ""},
      {"45<Enter>", "45 ", "45"},
      {"4567<Enter>", "456", "456"},
      {"7<Bksp><Enter>", "   ", "7\b \b"},
      {"<Bksp>1x2<Bksp>3<Enter>", "13 ", "12\b \b3"},
  };
  for (const Case& c : cases) {
    // Without this the second case would edit the file of the first one, and the result would no
    // longer be that of a new file.
    fs::remove(boot.path() / "CONFIG.SYS");
    const test::RunOutcome r = run_ok(std::string("c<Enter>") + c.keys);
    EXPECT_EQ(config_sys(), "DEVICE = KBOXLINK.SYS /P=378 /T=" + std::string(c.field) + "\r\n\x1A")
        << c.keys;
    // The echo shows what was accepted: an ignored key leaves no trace, and an erased digit shows
    // as backspace, space, backspace.
    EXPECT_NE(r.raw.find(std::string("(0-999): ") + c.shown + "\r\nWriting"), std::string::npos)
        << c.keys;
  }
}

TEST_F(InstallRun, EscapeAtAnyQuestionLeavesEveryDiskUntouched) {
  // Old files on the target make an overwrite visible as well as a new file.
  put(boot.path() / "KBOXLINK.SYS", "old driver");
  put(boot.path() / "CONFIG.SYS", "FILES=20\r\n");
  const auto dist_before = snapshot(dist.path());
  const auto boot_before = snapshot(boot.path());
  // Escape at the drive letter, after a letter is typed, within the delay and at the insert-disk
  // prompt. The last script picks A:, which is the distribution itself, so that folder is compared
  // too. Each of these runs still ends with return code 0, as run_ok() checks.
  for (const char* keys : {"<Esc>", "c<Esc>", "c<Enter>5<Esc>", "a<Enter><Enter><Esc>"}) {
    const test::RunOutcome r = run_ok(keys);
    EXPECT_EQ(r.raw.find("Writing"), std::string::npos) << keys;
    EXPECT_EQ(snapshot(dist.path()), dist_before) << keys;
    EXPECT_EQ(snapshot(boot.path()), boot_before) << keys;
  }
}

TEST_F(InstallRun, FailedReadsEndBeforeAnyQuestion) {
  // The 65,536 bytes of the third case are 10000h, one more than 16 bits can count. In the last
  // case 3Eh paragraphs less the driver's 6 leave 38h, the number in the message, while 1,200
  // bytes need 75 paragraphs (4Bh).
  struct Case {
    const char* file;
    std::string content;  // empty: the file is missing
    uint32_t memory_kb;
    std::string ending;
  } cases[] = {
      {"KBOXLINK.SYS", "", 640,
       "Reading A:\\KBOXLINK.SYS\r\nCan't open file: A:\\KBOXLINK.SYS\r\n"},
      {"INSTALL.EXE", "", 640, "Reading A:\\INSTALL.EXE\r\nCan't open file: A:\\INSTALL.EXE\r\n"},
      {"CARVE.EXE", std::string(65'536, 'u'), 640,
       "Reading A:\\CARVE.EXE\r\nFile error 0000 reading A:\\CARVE.EXE\r\n"},
      // 261 KB leaves 3Eh paragraphs beside the installer; the driver takes 6.
      {"CARVE.EXE", std::string(1'200, 'u'), 261,
       "Reading A:\\CARVE.EXE\r\nNot enough memory (0038) to copy A:\\CARVE.EXE\r\n"},
  };
  for (const Case& c : cases) {
    // Puts back what the case before removed or enlarged. Otherwise the second case would still
    // stop at the missing KBOXLINK.SYS and never get to INSTALL.EXE.
    SetUp();
    if (c.content.empty())
      fs::remove(dist.path() / c.file);
    else
      put(dist.path() / c.file, c.content);
    memory_kb = c.memory_kb;
    const test::RunOutcome r = run_ok("");  // a question would find no keys
    EXPECT_TRUE(r.raw.ends_with(c.ending)) << r.raw;
    EXPECT_TRUE(fs::is_empty(boot.path()));
  }
}

TEST_F(InstallRun, MemoryForTheInstallerItself) {
  memory_kb = 260;
  // The complete output: with 260 KB the program ends before it prints even its title, yet still
  // with return code 0.
  EXPECT_EQ(run_ok("c<Enter><Enter>").raw, "File resizing error\r\n");
  EXPECT_TRUE(fs::is_empty(boot.path()));
  // One more kilobyte is enough for a whole installation, as the test's files are only a few bytes
  // long. This pins the limit from both sides.
  memory_kb = 261;
  EXPECT_TRUE(run_ok("c<Enter><Enter>").raw.ends_with("Press CTRL-ALT-DEL to reboot.\r\n"));
}

TEST_F(InstallRun, ReadOnlyTargetFilesEndTheRun) {
  struct Case {
    const char* file;
    const char* written_before;
  } cases[] = {{"CARVE.EXE", "KBOXLINK.SYS"}, {"CONFIG.SYS", "CARVE.EXE"}};
  for (const Case& c : cases) {
    // A new folder for each case, so that files copied in the first one cannot satisfy the checks
    // of the second.
    test::TempDir fresh;
    mounts = {{'A', dist.path()}, {'C', fresh.path()}};
    put(fresh.path() / c.file, "FILES=20\r\n");
    fs::permissions(fresh.path() / c.file, fs::perms::owner_read | fs::perms::group_read);
    const test::RunOutcome r = run_ok("c<Enter><Enter>");
    EXPECT_TRUE(r.raw.ends_with("Writing C:\\" + std::string(c.file) + "\r\nCan't open file: C:\\" +
                                c.file + "\r\n"))
        << r.raw;
    EXPECT_EQ(get(fresh.path() / c.file), "FILES=20\r\n");
    // Files copied before the failure stay on the disk; the run stops there and does not undo
    // them.
    EXPECT_TRUE(fs::exists(fresh.path() / c.written_before));
    EXPECT_FALSE(fs::exists(fresh.path() / "INSTALL.EXE"));
  }
}

TEST_F(InstallRun, SystemFilesDecideTheWarning) {
  // The text runs on to the reading of CONFIG.SYS, so a match also proves that the warning comes
  // directly before that step.
  const std::string warning =
      "\r\nWARNING: No system found on drive C:\r\n"
      "Disk may not be bootable.  Target disk should be formatted\r\n"
      "with FORMAT /S before running this program.\r\n\r\nReading C:\\CONFIG.SYS";
  EXPECT_NE(run_ok("c<Enter><Enter>").raw.find(warning), std::string::npos);
  // One of the three names is enough, and the lower-case one shows that the case of the host's
  // file name does not matter.
  for (const char* system_file : {"IO.SYS", "ibmbio.com", "COMMAND.COM"}) {
    test::TempDir fresh;
    mounts = {{'A', dist.path()}, {'C', fresh.path()}};
    put(fresh.path() / system_file, "system");
    const test::RunOutcome r = run_ok("c<Enter><Enter>");
    EXPECT_EQ(r.raw.find("WARNING"), std::string::npos) << system_file;
    EXPECT_NE(r.raw.find("CARVE.EXE\r\n\r\nReading C:\\CONFIG.SYS"), std::string::npos);
  }
}

TEST_F(InstallRun, AdapterPortInTheDeviceLine) {
  // The cases together show the search order 3BCh, 278h, 378h. A port without an adapter is passed
  // over, and when none answers, the installer warns and takes 378h.
  struct Case {
    std::vector<std::pair<uint16_t, bool>> ports;
    const char* field;
    bool warning;
  } cases[] = {
      {{}, "378", true},
      {{{0x378, false}, {0x278, false}}, "378", true},
      {{{0x378, true}}, "378", false},
      {{{0x278, true}}, "278", false},
      {{{0x3BC, true}}, "3BC", false},
      {{{0x378, true}, {0x3BC, true}}, "3BC", false},  // 3BCh is tried first
      {{{0x3BC, false}, {0x278, true}, {0x378, true}}, "278", false},
  };
  for (const Case& c : cases) {
    ports = c.ports;
    // Makes every case start without a CONFIG.SYS, as the expected content ends with the 1Ah of a
    // new file.
    fs::remove(boot.path() / "CONFIG.SYS");
    const test::RunOutcome r = run_ok("c<Enter><Enter>");
    EXPECT_EQ(config_sys(), "DEVICE = KBOXLINK.SYS /P=" + std::string(c.field) + " /T=0  \r\n\x1A");
    const std::string warning =
        "WARNING: No Kestrelbox found connected to printer port.\r\n"
        "Please check connections and run this program again.\r\n"
        "Installation will now continue assuming port address 378h.\r\n"
        "\r\nReading C:\\CONFIG.SYS";
    // Compares "was found" with "was expected", so the warning must be there in the first two
    // cases and must be absent in the others.
    EXPECT_EQ(r.raw.find(warning) != std::string::npos, c.warning) << c.field;
    EXPECT_TRUE(r.raw.ends_with("Press CTRL-ALT-DEL to reboot.\r\n"));
  }
}

TEST_F(InstallRun, SpeedChoosesTheDriver) {
  // 750 is the last rate that gets the alternate driver and 751 the first that does not. 66,036
  // does not fit in 16 bits: cut down to them it would be 500 and would wrongly count as slow.
  struct Case {
    uint32_t speed;
    bool alternate;
  } cases[] = {{1, true}, {750, true}, {751, false}, {66'036, false}};
  for (const Case& c : cases) {
    test::TempDir fresh;
    mounts = {{'A', dist.path()}, {'C', fresh.path()}};
    speed = c.speed;
    const test::RunOutcome r = run_ok("c<Enter><Enter>");
    const std::string low =
        "\r\nLow speed microprocessor detected - will install alternate driver.\r\n\r\n"
        "Reading A:\\KBOXL.SYS\r\n";
    EXPECT_EQ(r.raw.find(low) != std::string::npos, c.alternate) << c.speed;
    EXPECT_EQ(get(fresh.path() / "CONFIG.SYS"),
              (c.alternate ? ALTERNATE_LINE : STANDARD_LINE) + "\x1A");
    // Exactly one of the two drivers ends up on the boot disk, the one that CONFIG.SYS names.
    EXPECT_EQ(fs::exists(fresh.path() / "KBOXL.SYS"), c.alternate);
    EXPECT_EQ(fs::exists(fresh.path() / "KBOXLINK.SYS"), !c.alternate);
    // The explanation names the standard driver either way.
    EXPECT_NE(r.raw.find("install the KBOXLINK.SYS driver"), std::string::npos);
  }
}

TEST_F(InstallRun, CopiesKeepTheirSourcesStampsAndAnEditedConfigSysItsOwn) {
  // Even seconds: DOS keeps time in 2-second steps.
  const std::time_t t1 = 1'000'000'000, t2 = 1'100'000'000, t3 = 1'200'000'000, t4 = 900'000'000;
  set_mtime(dist.path() / "KBOXLINK.SYS", t1);
  set_mtime(dist.path() / "CARVE.EXE", t2);
  set_mtime(dist.path() / "INSTALL.EXE", t3);
  put(boot.path() / "CARVE.EXE", "older utility");
  // The old DEVICE line stands between two others. After the run the new line comes first, the old
  // one is gone, and the other two keep their order.
  put(boot.path() / "CONFIG.SYS",
      "FILES=20\r\nDEVICE = KBOXLINK.SYS /P=278 /T=60 \r\nBUFFERS=30\r\n");
  // Has to follow the write above, which would otherwise give the file the current time.
  set_mtime(boot.path() / "CONFIG.SYS", t4);
  const test::RunOutcome r = run_ok("c<Enter><Enter>");
  EXPECT_NE(
      r.raw.find("Reading C:\\CONFIG.SYS\r\nModifying CONFIG.SYS\r\nWriting C:\\CONFIG.SYS\r\n"),
      std::string::npos);
  EXPECT_EQ(config_sys(), STANDARD_LINE + "FILES=20\r\nBUFFERS=30\r\n");
  EXPECT_EQ(get(boot.path() / "CARVE.EXE"), "partitioning utility");
  EXPECT_EQ(mtime(boot.path() / "KBOXLINK.SYS"), t1);
  EXPECT_EQ(mtime(boot.path() / "CARVE.EXE"), t2);
  EXPECT_EQ(mtime(boot.path() / "INSTALL.EXE"), t3);
  // The content has changed, but the file keeps its own earlier stamp, whereas a copied file takes
  // the stamp of its source.
  EXPECT_EQ(mtime(boot.path() / "CONFIG.SYS"), t4);
}

TEST_F(InstallRun, ConfigSysThatCannotBeEditedStaysAsItIs) {
  test::TempDir outside;
  put(outside.path() / "CONFIG.SYS", "FILES=20\r\n");
  // The installer does not follow the link: it reports the file as not found, then cannot create
  // one under a name that is taken. The checks below make sure that neither the link nor the file
  // behind it changes.
  fs::create_symlink(outside.path() / "CONFIG.SYS", boot.path() / "CONFIG.SYS");
  test::RunOutcome r = run_ok("c<Enter><Enter>");
  EXPECT_TRUE(
      r.raw.ends_with("Reading C:\\CONFIG.SYS\r\n"
                      "CONFIG.SYS not found -- creating new file\r\n"
                      "Can't create file: C:\\CONFIG.SYS\r\n"))
      << r.raw;
  EXPECT_TRUE(fs::is_symlink(boot.path() / "CONFIG.SYS"));
  EXPECT_EQ(get(outside.path() / "CONFIG.SYS"), "FILES=20\r\n");
  EXPECT_FALSE(fs::exists(boot.path() / "INSTALL.EXE"));

  // Removes the link only; the file it points to stays.
  fs::remove(boot.path() / "CONFIG.SYS");
  // With the 37 bytes of the new DEVICE line this would come to 65,536, one byte more than 16 bits
  // can count.
  const std::string large(65'499, 'x');
  put(boot.path() / "CONFIG.SYS", large);
  const auto before = snapshot(boot.path());
  r = run_ok("c<Enter><Enter>");
  EXPECT_TRUE(
      r.raw.ends_with("Reading C:\\CONFIG.SYS\r\n"
                      "File too large to modify: C:\\CONFIG.SYS\r\n"))
      << r.raw.substr(r.raw.size() - 200);
  // KBOXLINK.SYS and CARVE.EXE were already there from the first run. The second writes them again
  // with the same bytes and their sources' stamps, so the snapshot still matches.
  EXPECT_EQ(snapshot(boot.path()), before);
}

TEST_F(InstallRun, FullBootDiskLeavesConfigSysWhole) {
  // CONFIG.SYS fills five pages to the byte and three pages are free, one
  // for each copy: the edited CONFIG.SYS fits neither beside the old one nor
  // in its place.
  test::SmallFs small(64 * 4096);
  if (!small.mounted()) GTEST_SKIP() << small.why();
  std::string old_config;
  while (old_config.size() < 5 * 4096) old_config += "REM a line of the old CONFIG.SYS\r\n";
  // Cut to two bytes short of five pages so that the line end added next brings the file to
  // exactly 20,480 bytes. The new DEVICE line then pushes the edited text into a sixth page.
  old_config.resize(5 * 4096 - 2);
  old_config += "\r\n";
  put(small.path() / "CONFIG.SYS", old_config);
  // Asked after CONFIG.SYS is written, so that its pages are already taken off the free space from
  // which the filler is worked out.
  struct statvfs room {};
  ASSERT_EQ(::statvfs(small.path().c_str(), &room), 0);
  put(small.path() / "FILLER", std::string(room.f_bavail * room.f_bsize - 3 * 4096, 'f'));
  mounts = {{'A', dist.path()}, {'C', small.path()}};
  const test::RunOutcome r = run_ok("c<Enter><Enter>");
  EXPECT_TRUE(r.raw.ends_with("Modifying CONFIG.SYS\r\n"
                              "Writing C:\\CONFIG.SYS\r\n"
                              "Can't write file: C:\\CONFIG.SYS\r\n"))
      << r.raw.substr(r.raw.size() > 300 ? r.raw.size() - 300 : 0);
  // Compared inside EXPECT_TRUE, so a failure does not print two texts of 20 KB.
  EXPECT_TRUE(get(small.path() / "CONFIG.SYS") == old_config) << "CONFIG.SYS changed";
  // A name with this part in it would be a partly written replacement left beside the real file.
  for (const auto& e : fs::directory_iterator(small.path())) {
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
  }
}

// Re-installing onto a nearly full boot disk: a copy that has no room beside
// the old file is written in its place (its source is still on the
// distribution), while CONFIG.SYS is only ever replaced whole.
TEST_F(InstallRun, NearlyFullBootDiskTakesTheCopiesInPlace) {
  const std::time_t t1 = 1'000'000'000, t2 = 1'100'000'000, t3 = 1'200'000'000, t4 = 900'000'000;
  // The sizes decide each case. With 70 bytes free and old copies 10 bytes short, the driver (100)
  // does not fit beside its old copy and grows in place, leaving 60; CARVE.EXE does the same and
  // leaves 50; the edited CONFIG.SYS of 47 bytes then fits beside the old one. With 25 free, only
  // 5 are left when the large CONFIG.SYS needs its room.
  const std::map<std::string, std::string> sources{{"KBOXLINK.SYS", std::string(100, 'd')},
                                                   {"CARVE.EXE", std::string(300, 'c')},
                                                   {"INSTALL.EXE", std::string(200, 'i')}};
  const std::string small_config = "FILES=20\r\nDEVICE = KBOXLINK.SYS /P=278\r\n";
  const std::string edited_small_config = STANDARD_LINE + "FILES=20\r\n";
  std::string large_config = "FILES=20\r\n";
  while (large_config.size() < 1000) large_config += "REM a line of the old CONFIG.SYS\r\n";
  const std::string complete = "Press CTRL-ALT-DEL to reboot.\r\n";
  struct Case {
    const char* what;
    std::optional<int> old_copy_delta;  // old copy's size less its source's (from 0); none: no copy
    std::string old_config;
    uint64_t free;
    std::string ending;
    std::vector<std::string> replaced;  // the copies that end up as their sources
    std::string config_after;
  } cases[] = {
      {"older copies, room for their growth", -10, small_config, 70, complete,
       {"KBOXLINK.SYS", "CARVE.EXE", "INSTALL.EXE"}, edited_small_config},
      {"larger older copies, no room", 50, small_config, 0, complete,
       {"KBOXLINK.SYS", "CARVE.EXE", "INSTALL.EXE"}, edited_small_config},
      {"no room for the new CONFIG.SYS", -10, large_config, 25,
       "Writing C:\\CONFIG.SYS\r\nCan't write file: C:\\CONFIG.SYS\r\n",
       {"KBOXLINK.SYS", "CARVE.EXE"}, large_config},
      {"no room for the driver even in place", -10, small_config, 5,
       "Writing C:\\KBOXLINK.SYS\r\nCan't write file: C:\\KBOXLINK.SYS\r\n", {}, small_config},
      {"no older copy to take the place of", std::nullopt, "", 50,
       "Writing C:\\KBOXLINK.SYS\r\nCan't write file: C:\\KBOXLINK.SYS\r\n", {}, ""},
  };
  for (const Case& c : cases) {
    test::TempDir fresh;
    mounts = {{'A', dist.path()}, {'C', fresh.path()}};
    for (const auto& [name, content] : sources) put(dist.path() / name, content);
    // Set after the sources are written, since writing them again in each case renews their times.
    set_mtime(dist.path() / "KBOXLINK.SYS", t1);
    set_mtime(dist.path() / "CARVE.EXE", t2);
    set_mtime(dist.path() / "INSTALL.EXE", t3);
    if (c.old_copy_delta) {
      for (const auto& [name, content] : sources) {
        // Worked out as a signed number, so that a negative difference is subtracted instead of
        // wrapping round.
        const auto size = static_cast<std::ptrdiff_t>(content.size()) + *c.old_copy_delta;
        put(fresh.path() / name, std::string(static_cast<size_t>(std::max<std::ptrdiff_t>(size, 0)), 'o'));
        set_mtime(fresh.path() / name, t4);
      }
    }
    // An empty text stands for no CONFIG.SYS at all, before the run and, in config_after, after
    // it.
    if (!c.old_config.empty()) put(fresh.path() / "CONFIG.SYS", c.old_config);
    const auto before = snapshot(fresh.path());
    boot_free = c.free;

    const test::RunOutcome r = run_ok("c<Enter><Enter>");
    EXPECT_TRUE(r.raw.ends_with(c.ending)) << c.what << "\n" << r.raw;
    // The first and last match are the same when there is one message, and both are "not found"
    // when there is none.
    EXPECT_EQ(r.raw.find("Can't"), r.raw.rfind("Can't")) << c.what << ": one failure at most";
    for (const auto& [name, content] : sources) {
      const bool replaced = std::find(c.replaced.begin(), c.replaced.end(), name) != c.replaced.end();
      if (replaced) {
        EXPECT_EQ(get(fresh.path() / name), content) << c.what << ": " << name;
        EXPECT_EQ(mtime(fresh.path() / name), name == "KBOXLINK.SYS" ? t1
                                              : name == "CARVE.EXE"  ? t2
                                                                     : t3)
            << c.what << ": " << name;
      } else if (before.contains(name)) {
        // A copy that was not replaced must keep its content and its old stamp, even where writing
        // in its place was tried and had no room.
        EXPECT_EQ(snapshot(fresh.path())[name], before.at(name)) << c.what << ": " << name;
      } else {
        EXPECT_FALSE(fs::exists(fresh.path() / name)) << c.what << ": " << name;
      }
    }
    if (c.config_after.empty()) {
      EXPECT_FALSE(fs::exists(fresh.path() / "CONFIG.SYS")) << c.what;
    } else {
      EXPECT_EQ(get(fresh.path() / "CONFIG.SYS"), c.config_after) << c.what;
    }
    for (const auto& e : fs::directory_iterator(fresh.path())) {
      EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
    }
  }
}

TEST_F(InstallRun, OldDosIsRefusedAtOnce) {
  dos_major = 2;
  // The empty script shows that the refusal comes before any question, and run_ok() that it still
  // ends with return code 0.
  EXPECT_TRUE(run_ok("").raw.ends_with("\r\nProgram requires DOS 3.0 or higher.\r\n"));
}

// --- the kbox-install binary ---------------------------------------------

/// Runs kbox-install with `input` on its standard input through a pipe.
test::RunResult run_piped(const std::vector<std::string>& args, const std::string& input,
                          const std::string& home) {
  std::vector<std::string> argv{std::string(KBOX_BIN_DIR) + "/kbox-install"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process({.argv = argv, .env = {"HOME=" + home, "PATH=/usr/bin:/bin"}, .input = input,
                            .out_path = home + "/.stdout", .err_path = home + "/.stderr",
                            .remove_captures = false});
}

// Runs the real program in a process of its own, with all it makes kept under one home folder. The
// alternate driver is not laid out here, so a test that asks for a low speed has to add it.
class InstallCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dist);
    fs::create_directories(boot);
    put(dist / "KBOXLINK.SYS", "driver");
    put(dist / "CARVE.EXE", "utility");
    put(dist / "INSTALL.EXE", "installer");
  }
  test::TempDir home;
  // Both paths are built from home, which therefore has to be declared first.
  fs::path dist = home.path() / "dist", boot = home.path() / "boot";
};

TEST_F(InstallCli, ScriptedRunWithMachineOptions) {
  // The speed of 700 below lies under the limit, so the installer will want this driver.
  put(dist / "KBOXL.SYS", "slow driver");
  const auto r = test::run_binary(
      "kbox-install",
      {"--mount", "A=" + dist.string(), "--mount", "C=" + boot.string(), "--current", "A",
       "--adapter", "3BC", "--speed", "700", "--keys", "c<Enter>60<Enter>"},
      home.path().string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Low speed microprocessor detected"), std::string::npos) << r.out;
  EXPECT_EQ(get(boot / "KBOXL.SYS"), "slow driver");
  // The delay of 60 fills two of its three places; the other spaces are the third place and the
  // three that make up for the shorter driver name.
  EXPECT_EQ(get(boot / "CONFIG.SYS"), "DEVICE = KBOXL.SYS /P=3BC /T=60    \r\n\x1A");
  EXPECT_TRUE(r.err.empty()) << r.err;  // no default image with --adapter
}

TEST_F(InstallCli, PipedAnswersOnTheDefaultMachine) {
  // A plain newline in the pipe serves as the Enter key, so the two lines answer the drive letter
  // and the delay.
  const auto r = run_piped(
      {"--mount", "A=" + dist.string(), "--mount", "C=" + boot.string(), "--speed", "1000"},
      "c\n5\n", home.path().string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Installation complete."), std::string::npos) << r.out;
  // The default drive sits at 378, where the port search finds it.
  EXPECT_EQ(get(boot / "CONFIG.SYS"), "DEVICE = KBOXLINK.SYS /P=378 /T=5  \r\n\x1A");
  EXPECT_NE(r.err.find("drive image"), std::string::npos) << r.err;
  // Input that ends at a question ends the run with the host's status.
  const auto short_input =
      run_piped({"--mount", "A=" + dist.string(), "--speed", "1000"}, "c\n", home.path().string());
  EXPECT_EQ(short_input.status, 65) << short_input.err;
}

TEST_F(InstallCli, HelpVersionAndMissingMounts) {
  const auto help = test::run_binary("kbox-install", {"--help"}, home.path().string());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kbox-install --mount"), std::string::npos);
  EXPECT_NE(help.out.find("--keys 'c<Enter><Enter>'"), std::string::npos);
  EXPECT_NE(help.out.find("--memory KB"), std::string::npos);
  const auto version = test::run_binary("kbox-install", {"--version"}, home.path().string());
  EXPECT_NE(version.out.find("\nINSTALL 2.00\n"), std::string::npos);
  // Without any mount the program stops as wrongly used: one line on standard error, nothing on
  // standard output, and no drive image made.
  const auto bare = test::run_binary("kbox-install", {"--speed", "1000"}, home.path().string());
  EXPECT_EQ(bare.status, 64);
  EXPECT_NE(bare.err.find("--mount L=DIR"), std::string::npos) << bare.err;
  EXPECT_EQ(std::count(bare.err.begin(), bare.err.end(), '\n'), 1);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_FALSE(fs::exists(home.path() / ".local"));  // no default image made for nothing
  const auto old_dos = test::run_binary(
      "kbox-install", {"--mount", "A=" + dist.string(), "--dos", "2.10"}, home.path().string());
  // Status 0, not an error: the installer itself refuses the DOS version and ends normally, unlike
  // the wrong command line above.
  EXPECT_EQ(old_dos.status, 0);
  EXPECT_NE(old_dos.out.find("Program requires DOS 3.0 or higher."), std::string::npos);
}

}  // namespace
}  // namespace kbox
