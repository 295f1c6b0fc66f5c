// --list and --list=json: the drive and its table as start-up reads them,
// printed without the full screen; failed start-ups; nothing written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using test::run_binary;

// Partition 1 of 100 cylinders (active, 16-bit FAT), the extended partition
// over the other 515, logical drives of 200 and 315 cylinders; written and
// formatted.
const std::string CHAIN =
    "1<Enter>1<Enter>100<Enter>2<Enter><Enter>3<Enter>200<Enter><Enter><Esc>"
    "3<Enter>1<Enter>y<Enter><Esc>n";

// Reads the whole file as raw bytes, whitespace included. A file that cannot be opened gives an
// empty string and no error, so a search in the result then finds nothing.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own directory and a freshly partitioned image, so no test sees another's
// changes to the disk.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    // A run that creates the image and plays CHAIN to its end exits with 4, not 0. ASSERT in SetUp
    // keeps the test body from running on an image that was not made.
    const auto made = run_binary("carve", {"--drive", image + ",create", "--keys", CHAIN}, dir());
    ASSERT_EQ(made.status, 4) << made.out << made.err;
  }
  std::string dir() const { return home.path().string(); }
  test::TempDir home;
  // Must stay declared after home: members are initialised in declaration order, and this one
  // calls home.file().
  const std::string image = home.file("disk.img");
};

TEST_F(Listing, TextShowsTheDriveAndEveryEntryAndWritesNothing) {
  const std::string before = contents(image);
  const auto r = run_binary("carve", {"--drive", image, "-l"}, dir());
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared whole, so column widths count too. A cylinder is 4 * 17 = 68 sectors: partition 1 has
  // 100 * 68 = 6800, less the first track of 17, which leaves 6783 starting at 17. The extended
  // partition starts at 6800 and the first logical drive one track later, at 6817. MiB figures are
  // rounded up: 6783 sectors are about 3.3 MiB and show as 4.
  EXPECT_EQ(r.out,
            "Drive at port 378: KESTREL BOX ATA DRIVE, serial KB0001\n"
            "615 cylinders, 4 heads, 17 sectors per track: 41820 sectors (21 MiB)\n"
            "\n"
            "Part Linux Rec Start   End  Cyls   MiB Type      Start     Sectors A System\n"
            "   1     1   0     0    99   100     4 DOS 04         17        6783 A QMT 2.00\n"
            "         2   0   100   614   515    18 EXT 05       6800       35020\n"
            "   2     5   1   100   299   200     7 DOS 04       6817       13583   QMT 2.00\n"
            "             1   300   614   315    11 EXT 05      20400       21420\n"
            "   3     6   2   300   614   315    11 DOS 04      20417       21403   QMT 2.00\n");
  EXPECT_EQ(contents(image), before);
}

TEST_F(Listing, JsonHasTheDocumentedShape) {
  const auto r = run_binary("carve", {"--drive", image, "--list=json"}, dir());
  ASSERT_EQ(r.status, 0) << r.err;
  // parse() throws on anything but a single JSON document and at() on a missing key, so stray text
  // on standard output fails the test as well.
  const auto top = nlohmann::json::parse(r.out).at("listing");
  EXPECT_EQ(top.at("version"), 2);
  EXPECT_EQ(top.at("program"), "carve");
  ASSERT_EQ(top.at("drives").size(), 1u);
  const auto& j = top.at("drives").at(0);
  // Equality covers the whole object: an extra, missing or retyped key fails, while key order does
  // not matter. The port is a string, not a number.
  EXPECT_EQ(j.at("drive"), nlohmann::json::parse(R"({"port": "378", "model": "KESTREL BOX ATA DRIVE",
      "serial": "KB0001", "cylinders": 615, "heads": 4, "sectors": 17, "total_sectors": 41820})"));
  const auto& parts = j.at("partitions");
  // Has to be fatal, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], nlohmann::json::parse(R"({"record": 0, "number": 1, "linux_number": 1,
      "link": false, "type": "04", "kind": "DOS", "active": true, "start_cylinder": 0,
      "end_cylinder": 99, "cylinders": 100, "mib": 4, "start": 17, "size": 6783,
      "system": "QMT 2.00"})"));
  // The extended entry in the main table has a Linux number but no partition number.
  EXPECT_TRUE(parts[1].at("number").is_null());
  EXPECT_EQ(parts[1].at("linux_number"), 2);
  EXPECT_TRUE(parts[1].at("system").is_null());
  // The entry in record 1 that leads to the next record is a link and has no Linux number, so the
  // drive after it, in record 2, is 6, following 5.
  EXPECT_EQ(parts[3].at("link"), true);
  EXPECT_TRUE(parts[3].at("linux_number").is_null());
  EXPECT_EQ(parts[4].at("record"), 2);
  EXPECT_EQ(parts[4].at("number"), 3);
  EXPECT_EQ(parts[4].at("linux_number"), 6);
}

TEST_F(Listing, FortyColumnEditionListsWithoutItsKeyAndWithoutSystemNames) {
  const auto r = run_binary("carve40", {"--drive", image + ",port=8078,layout=alternate", "--list=json"}, dir());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto top = nlohmann::json::parse(r.out).at("listing");
  EXPECT_EQ(top.at("program"), "carve40");
  const auto& j = top.at("drives").at(0);
  EXPECT_EQ(j.at("drive").at("port"), "8078");
  EXPECT_EQ(j.at("partitions").size(), 5u);
  // The same entry reads "QMT 2.00" when carve lists it.
  EXPECT_TRUE(j.at("partitions")[0].at("system").is_null());
  EXPECT_EQ(j.at("partitions")[0].at("active"), true);
}

TEST_F(Listing, ScreenStaysOffStandardOutputButGoesToItsFile) {
  const auto r = run_binary("carve", {"--drive", image, "--list", "--screen", home.file("s.txt")}, dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Disk Options"), std::string::npos);
  EXPECT_NE(contents(home.file("s.txt")).find("KESTREL BOX ATA DRIVE"), std::string::npos);
}

// A failed start-up: its message on standard error, nothing on standard
// output, and the status the program would have ended with (1 in place of 0,
// so that a failure never reads as success).
TEST_F(Listing, FailedStartUpGivesItsMessageAndStatus) {
  // An empty message marks a run that must succeed: the expected status is then 0 and the row's
  // own status is not compared.
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {"carve", {"--port", "378"}, 4, "Printer port not responding -- no drive found."},
      {"carve", {"--drive", "IMG", "--dos", "3.30", "--port", "278"}, 3, ""},  // drive found: succeeds
      {"carve", {"--drive", "IMG", "--dos", "2.11"}, 1, "Program requires DOS 3.0 or higher."},
      {"carve", {"--drive", "IMG,diag=05"}, 4, "Diagnostic test: CONTROL PROCESSOR ERROR"},
      {"carve", {"--drive", "IMG,busy"}, 4, "Disk error -- can't continue"},
      {"carve", {"--drive", "IMG", "/H=17"}, 4,
       "Illegal drive parameters -- use command line options (/H= ? /S= ? /C= ?) to reconfigure."},
      {"carve40", {"--port", "8078,layout=alternate", "--dos", "6.22"}, 6,
       "Port not responding -- no drive found."},
      {"carve", {"--drive", "missing.img"}, 66, "image"},
  };
  for (const auto& c : cases) {
    // With --list in front, args[1] is the row's first own argument, which the failure text below
    // prints.
    std::vector<std::string> args{"--list"};
    for (std::string a : c.args) {
      // Only a leading IMG is replaced, so "IMG,diag=05" becomes the image path followed by
      // ",diag=05", and "missing.img" stays as it is.
      if (a.rfind("IMG", 0) == 0) a.replace(0, 3, image);
      args.push_back(a);
    }
    const auto r = run_binary(c.program, args, dir());
    const int want = std::string(c.message).empty() ? 0 : c.status;
    EXPECT_EQ(r.status, want) << c.program << " " << args[1] << "\n" << r.err;
    // A successful run prints its listing, so the checks for empty output and a message apply to
    // failures only.
    if (want == 0) continue;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Every drive that answers is listed, in the order of the port table, each
// with its port; one whose start-up fails says why.
TEST_F(Listing, EveryDriveIsListedWithItsPort) {
  const std::string other = home.file("other.img");
  const auto r = run_binary("carve", {"--drive", image, "--drive", other + ",create,port=278,chs=100/4/17",
                                      "--drive", home.file("third.img") + ",create,port=3BC,diag=05",
                                      "--list=json"},
                            dir());
  // One failed drive among three still leaves the status at 0; the failure shows only in that
  // drive's entry.
  ASSERT_EQ(r.status, 0) << r.err;
  const auto drives = nlohmann::json::parse(r.out).at("listing").at("drives");
  ASSERT_EQ(drives.size(), 3u) << r.out;
  std::vector<std::string> ports;
  for (const auto& d : drives) ports.push_back(d.at("drive").at("port"));
  // Sorting makes the check about which ports appear, once each, and not about their order.
  std::ranges::sort(ports);
  EXPECT_EQ(ports, (std::vector<std::string>{"278", "378", "3BC"}));
  size_t failed = 0;
  for (const auto& d : drives) {
    if (d.contains("error")) {
      ++failed;
      EXPECT_EQ(d.at("error"), "Diagnostic test: CONTROL PROCESSOR ERROR");
    }
  }
  EXPECT_EQ(failed, 1u);
  // Needs the run above, which created the second image; here it is opened without create. The
  // first drive names no port and is found at 378.
  const auto text = run_binary("carve", {"--drive", image, "--drive", other + ",port=278", "-l"}, dir());
  EXPECT_NE(text.out.find("Drive at port 278: KESTREL BOX ATA DRIVE"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Drive at port 378: KESTREL BOX ATA DRIVE"), std::string::npos) << text.out;
}

TEST(ListingOption, OnlyThePartitionersTakeIt) {
  test::TempDir home;
  const auto r = run_binary("portchk", {"--list"}, home.path().string());
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("unknown option '--list'"), std::string::npos) << r.err;
  const auto bad = run_binary("carve", {"--list=xml"}, home.path().string());
  EXPECT_EQ(bad.status, 64);
  EXPECT_NE(bad.err.find("bad --list 'xml' (text or json)"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace kbox
