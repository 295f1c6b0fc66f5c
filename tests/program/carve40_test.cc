// The 40-column edition run from key scripts: its port, its screens, its
// 12-bit partitions and its return codes.
#include <gtest/gtest.h>

#include "support/carve_fixture.h"
#include "support/text_checks.h"

namespace kbox {
namespace {

using machine::PortLayout;
using machine::RunEnded;
using partitioner::FORTY_COLUMN_EDITION;
using partitioner::STANDARD_EDITION;
using test::CarveMachine;
using test::has;
using test::le16;
using test::le32;
using test::rows;

// A machine whose port answers in the alternate layout, as this edition expects. go() swaps the
// base class's argument order so that a test can give keys and a DOS version and leave the port at
// 8078h. The disk image and the other settings stay with the object from one go() to the next.
struct Forty : CarveMachine {
  explicit Forty(machine::DriveSettings s = {}) : CarveMachine(s) { layout = PortLayout::alternate; }
  test::CarveOutcome go(const std::string& keys, uint8_t dos = 5, uint8_t minor = 0,
                        uint16_t port = 0x8078, const std::string& tail = "") {
    return run<FORTY_COLUMN_EDITION>(keys, tail, {port}, dos, minor);
  }
};

TEST(Carve40Run, ReturnCodeIsTheDosMajorVersion) {
  Forty m;
  struct Case {
    uint8_t major, minor;
    // This edition returns the whole major version, so DOS 5 gives 5 and DOS 6 gives 6, where the
    // standard edition gives 4 for DOS 6.
    int code;
  } cases[] = {{2, 11, 2}, {3, 30, 3}, {5, 0, 5}, {6, 22, 6}};
  for (const auto& c : cases) {
    // The x answers the drive data screen and Esc then leaves the main menu, so scripts that go
    // past the first screen begin with x.
    const auto r = m.go("x<Esc>", c.major, c.minor);
    ASSERT_TRUE(r.ended) << int(c.major);
    EXPECT_EQ(r.return_code, c.code);
  }
  const auto refused = m.go("", 1, 10);
  EXPECT_EQ(refused.kind, RunEnded::Kind::terminate_plain);
  EXPECT_TRUE(has(refused.screen, "Program requires DOS 3.0 or higher."));
}

TEST(Carve40Run, PortComesFromTheLowMemoryWord) {
  Forty at_default;
  EXPECT_TRUE(has(at_default.go("").screen, "│8078│"));

  Forty at_3bc;
  at_3bc.port_word = 0x3BC;
  EXPECT_TRUE(has(at_3bc.go("", 5, 0, 0x3BC).screen, "│03BC│"));

  // The drive answers at 8078h but the low-memory word names 3BCh. The run must fail, which shows
  // that the word decides and that no other port is searched. The return code is still the DOS
  // version.
  Forty elsewhere;
  elsewhere.port_word = 0x3BC;
  const auto r = elsewhere.go("", 5, 0, 0x8078);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.return_code, 5);
  EXPECT_TRUE(has(r.screen, "Port not responding -- no drive found."));
}

TEST(Carve40Run, EachEditionFindsOnlyItsOwnPortLayout) {
  Forty standard_port;
  standard_port.layout = PortLayout::standard;
  // The capital P matters: the standard edition's text has "port" in lower case after "Printer",
  // so this string can't match the other edition's message.
  EXPECT_TRUE(has(standard_port.go("").screen, "Port not responding -- no drive found."));

  // The plain base class is used here because Forty::go() is tied to the 40-column edition.
  CarveMachine alternate_port;
  alternate_port.layout = PortLayout::alternate;
  const auto r = alternate_port.run<STANDARD_EDITION>("");
  EXPECT_TRUE(has(r.screen, "Printer port not responding -- no drive found."));
}

TEST(Carve40Run, DriveDataScreenWaitsForOneKey) {
  Forty m;
  // With no keys at all, the script runs dry at the first place that waits for one, so the screen
  // left standing is the drive data screen.
  const auto r = m.go("");
  EXPECT_TRUE(r.keys_ran_out);
  EXPECT_EQ(rows(r.screen, 0, 6),
            "KESTREL BOX ATA DRIVE\n"
            "Serial number: KB0001\n"
            "╒════╤═════════════════════════════════╕\n"
            "│Port│ 615 Cylinders                   │\n"
            "│8078│  17 Sectors per track  4 Heads  │\n"
            "╘════╧═════════════════════════════════╛\n"
            " Press any key to continue\n");
  // A key typed before the screen appears answers it.
  m.ahead = "x";
  // The script holds Esc alone. Were the typed-ahead x thrown away, Esc would answer the data
  // screen and the run would stop at the menu for want of keys instead of ending.
  const auto typed = m.go("<Esc>");
  ASSERT_TRUE(typed.ended);
  EXPECT_EQ(typed.return_code, 5);
}

// The partition data are read before the geometry is judged: a failed read
// is the disk error, shown without waiting; a readable disk gets the
// illegal-parameters message.
TEST(Carve40Run, FailedPartitionReadComesBeforeTheIllegalGeometry) {
  // Both rounds use the same illegal 2048 cylinders and differ in the unreadable sector alone, so
  // the order of the two checks decides which message appears.
  for (const bool bad : {true, false}) {
    machine::DriveSettings drive{.cylinders = 2048, .heads = 16, .sectors = 63};
    if (bad) drive.bad_sectors = {{0, 0}};
    Forty m(drive);
    // The disk error ends the run by itself, so x for the data screen is enough. The
    // illegal-parameters message waits, and needs the Esc as well.
    const auto r = m.go(bad ? "x" : "x<Esc>");
    ASSERT_TRUE(r.ended) << r.screen;
    EXPECT_EQ(has(r.screen, "Disk error -- can't continue"), bad) << r.screen;
    EXPECT_EQ(has(r.screen, "Illegal parameters; use command line"), !bad) << r.screen;
  }
}

// In the standard edition F1 changes the port. Here Esc must still end the run after it, and the
// menu must stand as before, with no F1 in its key line and the choice still at 4.
TEST(Carve40Run, F1DoesNothing) {
  Forty m;
  const auto r = m.go("x<F1><Esc>");
  ASSERT_TRUE(r.ended);
  const auto menu = m.go("x<F1>");
  EXPECT_EQ(rows(menu.screen, 0, 7),
            "ESC = return to DOS\n"
            "Disk Options\n"
            "\n"
            "  1. Create Partition\n"
            "  2. Delete Partition\n"
            "  3. Format Partition\n"
            "  4. Display Partition Data\n"
            "     Enter choice: [4]\n");
}

TEST(Carve40Run, WholeDiskIsType01WithSixteenSectorClusters) {
  Forty m;
  // Creates partition 1 over the offered space, goes back, formats it and confirms with y. The
  // table reaches the disk without a separate write question, and the last n declines the restart.
  const auto r = m.go("x1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n");
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(rows(r.screen, 0, 2),
            "╒══════════════════════════════════════╕\n"
            "│ Press Ctrl-Alt-Del before using disk!│\n"
            "╘══════════════════════════════════════╛\n");
  const auto mbr = m.sector(0);
  EXPECT_EQ(mbr[0x1BE + 4], 0x01);
  // 615 * 4 * 17 is 41820 sectors, less the 17 of the first track, which the partition leaves
  // free.
  EXPECT_EQ(le32(mbr, 0x1BE + 12), 41803u);
  // The 40-column boot program's messages sit 7 bytes earlier.
  EXPECT_EQ(std::string(mbr.begin() + 0x8B, mbr.begin() + 0x8B + 24), "Invalid partition table.");
  const auto boot = m.sector(17);
  // At 8 sectors per cluster the partition would have over 5,000 clusters, more than 12-bit
  // entries can number. At 16 there are about 2,600, and at 1.5 bytes each their FAT fills 8
  // sectors.
  EXPECT_EQ(boot[0x0D], 16);
  EXPECT_EQ(le16(boot, 0x16), 8);
  // The first two 12-bit entries take three bytes, F8 FF FF, so the fourth byte is zero. The
  // second copy starts at 18 + 8 = 26.
  EXPECT_EQ(le32(m.sector(18), 0), 0x00FFFFF8u);
  EXPECT_EQ(le32(m.sector(26), 0), 0x00FFFFF8u);  // the second FAT
}

TEST(Carve40Run, SmallPartitionGetsTwoSectorClusters) {
  Forty m;
  // 100 cylinders less the first track: 6783 sectors, 2 per cluster, 10 per FAT.
  ASSERT_TRUE(m.go("x1<Enter>1<Enter>100<Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n").ended);
  const auto boot = m.sector(17);
  EXPECT_EQ(le16(boot, 0x13), 6783);
  EXPECT_EQ(boot[0x0D], 2);
  // At most 3391 clusters of 1.5 bytes come to about 5,090 bytes, just under 10 sectors of 512.
  EXPECT_EQ(le16(boot, 0x16), 10);
}

TEST(Carve40Run, DisplayHasCountsWithAPlusAndNoSystemNames) {
  Forty m;
  const std::string chain =
      "x1<Enter>1<Enter>100<Enter>2<Enter><Enter>3<Enter>200<Enter>100<Enter><Enter><Esc>";
  // After the chain is built, Enter takes the menu's default choice, the display. Sizes come out
  // rounded up: 100 cylinders are 100 * 68 * 512 = 3,481,600 bytes, shown as 4 Mb.
  const auto r = m.go(chain + "<Enter>");
  EXPECT_EQ(rows(r.screen, 0, 4),
            "Total cylinders on disk =  615\n"
            "\n"
            "Prtn Start End Size         Type\n"
            "  1     0   99  100 (  4 Mb) DOS\n"
            "      100  614  515 ( 18 Mb) EXT   3+\n");
  EXPECT_EQ(rows(r.screen, 7, 7), "Show contents of EXT partition? (Y/N)\n");
}

TEST(Carve40Run, MessagesStandInTheFrameOverTheKeyLine) {
  struct Case {
    const char* name;
    std::string keys;
    std::string row1;
    std::string row2;
  } cases[] = {
      {"extended first", "x1<Enter>2<Enter>", "│ First part. can't be extended type   │",
       "│                                      │"},
      {"extended full", "x1<Enter>3<Enter>", "│    All space in the Extended DOS     │",
       "│      partition has been used.        │"},
      {"no partition data", "x<Enter>", "│          No partition data           │",
       "│                                      │"},
  };
  for (const auto& c : cases) {
    Forty m;
    // The scripts stop short of the Esc the message asks for, so the box is still up when the
    // screen is taken. Row 0, its top border, is left out of the comparison.
    const auto r = m.go(c.keys);
    EXPECT_EQ(rows(r.screen, 1, 4),
              c.row1 + "\n" + c.row2 + "\n│        Press ESC to continue         │\n"
              "╘══════════════════════════════════════╛\n")
        << c.name;
  }
}

TEST(Carve40Run, OfferedSpaceUnderDosFourAndLater) {
  struct Case {
    machine::DriveSettings drive;
    uint8_t dos_major, dos_minor;
    const char* offered;
  } cases[] = {
      {{.cylinders = 1000, .heads = 8, .sectors = 17}, 4, 0, "1000 Cylinders available"},
      {{.cylinders = 1000, .heads = 8, .sectors = 17}, 5, 0, "1000 Cylinders available"},
      {{.cylinders = 1000, .heads = 8, .sectors = 17}, 3, 30, " 481 Cylinders available"},
      // Clusters of at most 64 sectors: 261567 sectors, 259 cylinders of 1008.
      {{.cylinders = 1000, .heads = 16, .sectors = 63}, 5, 0, " 259 Cylinders available"},
  };
  for (const auto& c : cases) {
    Forty m(c.drive);
    // The keys stop at the cylinder prompt. Under DOS 3.30 the offer stays within a 16-bit sector
    // count: 481 cylinders of 136 are 65416 sectors, and 482 would be 65552. From DOS 4 on, all
    // 136000 sectors are offered.
    const auto r = m.go("x1<Enter>1<Enter>", c.dos_major, c.dos_minor);
    EXPECT_TRUE(has(r.screen, c.offered)) << c.offered << "\n" << r.screen;
  }
}

TEST(Carve40Run, EndWithChangesPendingLeavesTheNotice) {
  Forty m;
  // The second Esc leaves the main menu and brings up the write question, which n declines.
  const auto r = m.go("x1<Enter>1<Enter><Enter><Esc><Esc>n");
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(rows(r.screen, 1, 1), "│    Changes NOT written to disk.      │\n");
  // The first run wrote nothing, so this one starts from an empty table again. With no change
  // pending it leaves the top nine rows blank.
  const auto nothing = m.go("x<Esc>");
  EXPECT_EQ(rows(nothing.screen, 0, 8), std::string(9, '\n'));
}

}  // namespace
}  // namespace kbox
