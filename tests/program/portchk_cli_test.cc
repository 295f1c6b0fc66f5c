// The portchk binary as a user runs it: default machine, options, host errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "machine/disk_image.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using test::run_binary;

// The temporary directory goes to run_binary as the third argument, and the program's default
// drive image turns up beneath it. GoogleTest builds a new fixture for each test, so no image
// carries over from one test to the next.
class PortchkCli : public ::testing::Test {
 protected:
  test::TempDir home;
};

TEST_F(PortchkCli, DefaultMachineCreatesItsImageAndFindsTheDrive) {
  const auto r = run_binary("portchk", {}, home.path().string());
  EXPECT_EQ(r.status, 4);
  const std::string image = home.file(".local/share/kestrel-box/drive.img");
  // 615 cylinders x 4 heads x 17 sectors is 41,820 sectors; at 512 bytes apiece the file holds
  // 21,411,840 bytes.
  EXPECT_EQ(std::filesystem::file_size(image), 615u * 4 * 17 * 512);
  EXPECT_NE(r.err.find("drive image " + image + " (615/4/17, created)"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Valid printer port(s):  0378"), std::string::npos);
  // Code page 437 box characters arrive as UTF-8; lines end in CR LF.
  EXPECT_NE(r.out.find("│ 615 Cylinders"), std::string::npos);
  EXPECT_NE(r.out.find(" OK.      \r\n"), std::string::npos);
  // A second run reuses the image.
  const auto again = run_binary("portchk", {}, home.path().string());
  EXPECT_EQ(again.status, 4);
  // The closing bracket right after the geometry matters: the first run's "(615/4/17, created)"
  // would not match, so this shows that the image was found and not made again.
  EXPECT_NE(again.err.find("(615/4/17)"), std::string::npos) << again.err;
}

TEST_F(PortchkCli, DosVersionAndScreenDump) {
  const std::string screen = home.file("screen.txt");
  const auto r = run_binary("portchk", {"--dos", "3.30", "--port", "378", "--screen", screen},
                            home.path().string());
  EXPECT_EQ(r.status, 3);
  std::ifstream in(screen);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // No drive is configured with --port 378, so the interface test fails; the word it read back,
  // FFFF, is pinned here, while the in-process test leaves it open.
  EXPECT_NE(all.find("Written: FD42  Read: FFFF"), std::string::npos) << all;
  EXPECT_NE(all.find("No drives found on any printer port -- check connections."), std::string::npos);
}

TEST_F(PortchkCli, RefusedDosEndsWithStatusZero) {
  const auto r = run_binary("portchk", {"--dos", "1.25"}, home.path().string());
  // Zero does not mean that a test passed: the refusal ends the program with it, so the message
  // has to be checked as well.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Program requires DOS 3.0 or higher.\r\n"), std::string::npos);
}

TEST_F(PortchkCli, HostErrorsHaveOneLineAndTheirStatus) {
  const std::string image = home.file("a.img");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"--frob"}, 64, "unknown option '--frob'"},
      {{"--drive", home.file("missing.img")}, 66, "missing.img"},
      {{"--drive", home.file("no/such/dir/x.img,create")}, 73, "x.img"},
      {{"--screen", home.file("no/such/dir/s.txt")}, 73, "cannot write screen file"},
      {{"--keys", "<F11>"}, 64, "unknown key name <F11>"},
  };
  for (const auto& c : cases) {
    const auto r = run_binary("portchk", c.args, home.path().string());
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Empty standard output shows that the run stopped before the simulated program printed its
    // banner.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST_F(PortchkCli, ImageInUseIsRefused) {
  const std::string image = home.file("busy.img");
  { auto made = machine::DiskImage::create(image, 615u * 4 * 17); }
  // The image made above is closed at the end of its block, so this open succeeds. `held` then
  // lives to the end of the test, which keeps the image open while the child process tries to use
  // it.
  auto held = machine::DiskImage::open(image, 615u * 4 * 17);
  ASSERT_TRUE(held) << held.error().message;
  const auto r = run_binary("portchk", {"--drive", image}, home.path().string());
  EXPECT_EQ(r.status, 75);
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
}

TEST_F(PortchkCli, HelpAndVersion) {
  const auto help = run_binary("portchk", {"--help"}, home.path().string());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: portchk"), std::string::npos);
  // The help text has to agree with the status that ImageInUseIsRefused expects.
  EXPECT_NE(help.out.find("75 image or port in use"), std::string::npos);
  const auto version = run_binary("portchk", {"--version"}, home.path().string());
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("1.07"), std::string::npos);
}

}  // namespace
}  // namespace kbox
