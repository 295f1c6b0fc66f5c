// What a user sees when a command goes wrong, or is asked for help: one
// table of (command, exit status, words of the message), the programs run as
// a user runs them. Permission cases run as the unprivileged user `nobody`,
// since permissions do not stop root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "machine/disk_image.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

namespace fs = std::filesystem;
using test::run_binary;

constexpr uint64_t SECTORS = 615u * 4 * 17;

struct MessageCase {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  int status;
  std::string words;  ///< in standard error, or standard output for a status below 64
  bool as_nobody = false;
  std::vector<std::string> environment;  ///< NAME=VALUE for the run
};

class HostMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(home.path(), fs::perms::all);  // nobody works in it too
    { auto made = machine::DiskImage::create(image, SECTORS); }
    { auto made = machine::DiskImage::create(read_only_image, SECTORS); }
    // Writable by its owner only: one without any write bit is attached
    // read-only by itself.
    fs::permissions(read_only_image, fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
    fs::create_directory(read_only_folder);
    fs::permissions(read_only_folder, fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  }

  test::RunResult run(const MessageCase& c) {
    std::vector<std::string> before;
    if (c.as_nobody) {
      before = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    if (!c.environment.empty()) {
      if (before.empty()) before = {"/usr/bin/env"};
      else before.push_back("/usr/bin/env");
      before.insert(before.end(), c.environment.begin(), c.environment.end());
    }
    return run_binary(c.program, c.args, home.path().string(), "", before);
  }

  test::TempDir home;
  std::string image = home.file("disk.img");
  std::string read_only_image = home.file("ro.img");
  std::string read_only_folder = home.file("ro-folder");
};

TEST_F(HostMessages, EachCauseHasItsStatusAndWords) {
  const bool root = ::geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to drop root";
  const std::vector<MessageCase> cases = {
      {"help", "carve", {"-h"}, 0, "See carve(1)"},
      {"help_long", "portchk", {"--help"}, 0, "130 ended by Ctrl-C"},
      {"version", "carve40", {"-V"}, 0, "\nCARVE40 2.00A\n"},
      {"unknown_short", "carve", {"-x"}, 64, "unknown option '-x'"},
      {"file_setting", "portchk", {"--drive", "file=" + image}, 4, "Valid printer port(s):  0378"},
      {"missing_image",
       "portchk",
       {"--drive", home.file("none.img")},
       66,
       home.file("none.img") + " does not exist"},
      {"read_only_image",
       "carve",
       {"--drive", read_only_image, "--keys", "<Esc>"},
       66,
       read_only_image + " cannot be written (permission denied); add ,readonly",
       true},
      {"read_only_image_readonly",
       "portchk",
       {"--drive", read_only_image + ",readonly"},
       4,
       "Valid printer port(s):  0378",
       true},
      {"create_in_read_only_folder",
       "portchk",
       {"--drive", read_only_folder + "/x.img,create"},
       73,
       read_only_folder + "/x.img cannot be created: Permission denied",
       true},
      {"create_in_missing_folder",
       "portchk",
       {"--drive", home.file("no/x.img") + ",create"},
       73,
       "cannot be created: the folder " + home.file("no") + " does not exist"},
      {"unwritable_data_home",
       "portchk",
       {},
       73,
       "cannot make the folder " + read_only_folder +
           "/kestrel-box for the default drive image: "
           "Permission denied",
       true,
       {"XDG_DATA_HOME=" + read_only_folder}},
      {"screen_file_folder_missing",
       "carve",
       {"--keys", "<Esc>", "--screen", home.file("no/s")},
       73,
       "cannot write screen file " + home.file("no/s") + ": No such file or directory"},
      {"key_file_missing",
       "carve",
       {"--keys-file", home.file("k")},
       64,
       "cannot read key file " + home.file("k") + ": No such file or directory"},
      {"ctrl_c", "carve", {"--drive", image, "--keys", "<Ctrl-C>"}, 130, "^C"},
  };
  for (const MessageCase& c : cases) {
    if (c.as_nobody && !root && ::geteuid() != 65534) continue;  // already unprivileged: as is
    const test::RunResult r = run(c);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    const std::string& text = c.status == 0 || (c.status > 0 && c.status < 64) || c.status == 130
                                  ? r.out
                                  : r.err;
    EXPECT_NE(text.find(c.words), std::string::npos) << c.name << ":\n" << r.out << r.err;
  }
}

// Readers share an image; a writer is refused beside them, and a reader
// beside a writer.
TEST_F(HostMessages, ReadersShareAnImageThatAWriterHoldsAlone) {
  auto reader = machine::DiskImage::open(image, SECTORS, machine::ImageAccess::read_only);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(run_binary("portchk", {"--drive", image + ",readonly"}, home.path().string()).status, 4);
  EXPECT_EQ(run_binary("portchk", {"--drive", image}, home.path().string()).status, 4)
      << "PORTCHK only reads";
  const auto writer = run_binary("carve", {"--drive", image, "--keys", "<Esc>"},
                                 home.path().string());
  EXPECT_EQ(writer.status, 75);
  EXPECT_NE(writer.err.find(image + " is in use by another program"), std::string::npos)
      << writer.err;
  reader->image.reset();

  auto held = machine::DiskImage::open(image, SECTORS);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(run_binary("portchk", {"--drive", image + ",readonly"}, home.path().string()).status,
            75);
  const fs::path dist = home.path() / "dist";
  const fs::path boot = home.path() / "boot";
  fs::create_directories(dist);
  fs::create_directories(boot);
  const auto probe = run_binary("kbox-install",
                                {"--drive", image, "--mount", "A=" + dist.string(), "--mount",
                                 "C=" + boot.string(), "--keys", "<Esc>"},
                                home.path().string());
  EXPECT_EQ(probe.status, 75) << probe.err;
  held->image.reset();
}

// A word that is no DOS switch ends the run before an image is opened or
// made: "carve disk.img --list" once listed the default image instead.
TEST_F(HostMessages, AWordThatIsNoDosSwitchIsRefusedWithAHint) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"carve",
       {image, "--list"},
       "carve: unexpected argument '" + image + "'\nto use it as the drive: --drive " + image +
           "\n"},
      {"carve40",
       {"--drive", image, "--list", "json"},
       "carve40: unexpected argument 'json'\nto give it to --list: --list=json\n"},
      {"portchk", {"A:"}, "portchk: unexpected argument 'A:' (see portchk --help)\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_binary(c.program, c.args, home.path().string());
    EXPECT_EQ(r.status, 64) << c.program;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home.path() / ".local"));  // no default image made
}

// As GNU programs answer: the package, the program's own version, the licence.
TEST_F(HostMessages, VersionNamesThePackageTheProgramAndTheLicence) {
  for (const auto& [program, own] : {std::pair{"carve", "CARVE 2.00"},
                                     {"carve40", "CARVE40 2.00A"},
                                     {"portchk", "PORTCHK 1.07"},
                                     {"kbox-install", "INSTALL 2.00"}}) {
    const auto r = run_binary(program, {"--version"}, home.path().string());
    EXPECT_EQ(r.status, 0) << program;
    EXPECT_EQ(r.out, std::string(program) + " (Kestrel Box) " + KBOX_PROJECT_VERSION + "\n" + own +
                         "\nCopyright (c) 2026 the Kestrel Box software authors; MIT License.\n");
  }
}

// The help fits the 80 columns of the terminal it is read in, with the
// last column left free.
TEST_F(HostMessages, EveryHelpLineFitsEightyColumns) {
  for (const char* program : {"carve", "carve40", "portchk", "kbox-install"}) {
    const auto r = run_binary(program, {"--help"}, home.path().string());
    ASSERT_EQ(r.status, 0) << program << ": " << r.err;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LE(end - start, 79u) << program << ": " << r.out.substr(start, end - start);
    }
  }
}

}  // namespace
}  // namespace kbox
