// The partitioning utility run from key scripts on simulated machines: the
// screens it ends on and the bytes it leaves on the disk.
#include <gtest/gtest.h>

#include "support/carve_fixture.h"
#include "support/text_checks.h"

namespace kbox {
namespace {

using machine::RunEnded;
using test::CarveMachine;
using test::has;
using test::le16;
using test::le32;
using test::rows;

// Keys that build, from an empty 615/4/17 disk: partition 1 of 100
// cylinders, the extended partition over the rest (515), and logical drives
// of 200, 100 and 215 cylinders.
const std::string CREATE_CHAIN =
    "1<Enter>1<Enter>100<Enter>"   // create menu, DOS partition of 100
    "2<Enter><Enter>"              // extended over the rest
    "3<Enter>200<Enter>100<Enter><Enter>"  // logical drives; the last takes what is left
    "<Esc>";

// The standard edition has no drive data screen to answer, so the script starts straight in the
// main menu.
TEST(CarveRun, WholeDiskPartitionWrittenAndFormatted) {
  CarveMachine m;
  const auto r = m.run("1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n");
  ASSERT_TRUE(r.ended) << r.screen;
  EXPECT_EQ(r.return_code, 4);
  EXPECT_EQ(rows(r.screen, 14, 16),
            "                ╒═══════════════════════════════════════════════╕\n"
            "                │ System must be restarted before using disk!   │\n"
            "                ╘═══════════════════════════════════════════════╛\n");
  const auto mbr = m.sector(0);
  // The entry is active, starts at head 1, sector 1, cylinder 0, and has type 04. In the end
  // address, 91h holds sector 17 in its low six bits and cylinder bits 8 and 9 in the top two, so
  // with 66h the cylinder is 266h = 614. Then come the start sector 17 and the count A34Bh =
  // 41803.
  const std::array<uint8_t, 16> entry{0x80, 0x01, 0x01, 0x00, 0x04, 0x03, 0x91, 0x66,
                                      17,   0,    0,    0,    0x4B, 0xA3, 0x00, 0x00};
  EXPECT_TRUE(std::equal(entry.begin(), entry.end(), mbr.begin() + 0x1BE));
  EXPECT_EQ(le16(mbr, 0x1B0), 0xABCD);
  EXPECT_EQ(le32(mbr, 0x1B2), 0u);  // all three values came from the drive itself
  EXPECT_EQ(le16(mbr, 0x1FE), 0xAA55);

  const auto boot = m.sector(17);
  // About 10,400 clusters of 4 sectors need 16-bit entries. At 2 bytes each they take nearly
  // 21,000 bytes, which gives the 41 sectors per FAT below.
  EXPECT_EQ(boot[0x0D], 4);              // sectors per cluster
  EXPECT_EQ(le16(boot, 0x13), 41803);    // total sectors, 16-bit
  EXPECT_EQ(le16(boot, 0x16), 41);       // sectors per FAT
  EXPECT_EQ(le16(boot, 0x18), 17);
  EXPECT_EQ(le16(boot, 0x1A), 4);
  EXPECT_EQ(le32(boot, 0x1C), 17u);      // hidden sectors
  // The 32-bit total stays zero because the count fits the 16-bit field.
  EXPECT_EQ(le32(boot, 0x20), 0u);
  // The first FAT follows the boot sector at 17, and the second starts at 18 + 41 = 59. Two 16-bit
  // entries fill the first four bytes, and the sector after them must have been cleared.
  for (uint32_t fat : {18u, 59u}) {
    const auto s = m.sector(fat);
    EXPECT_EQ(le32(s, 0), 0xFFFFFFF8u) << fat;
    EXPECT_EQ(m.sector(fat + 1), (std::array<uint8_t, 512>{})) << fat;
  }
  // 59 + 41 = 100 is the first sector after both FATs, where the root directory begins, and it
  // must be empty.
  EXPECT_EQ(m.sector(100), (std::array<uint8_t, 512>{}));
}

TEST(CarveRun, DisplayShowsEachExtendedLevelOnItsOwnScreen) {
  CarveMachine m;
  // The display works on the table in memory. None of the runs in this test writes it, so each one
  // starts from the same empty disk and builds the chain anew.
  const auto first = m.run(CREATE_CHAIN + "<Enter>");
  EXPECT_TRUE(first.keys_ran_out);
  EXPECT_EQ(rows(first.screen, 6, 10),
            "Total cylinders on disk =  615\n"
            "\n"
            "Partition  Start   End  Size          Type\n"
            "    1          0    99   100 (  4 Mb)  DOS  A  No system\n"
            "             100   614   515 ( 18 Mb)  EXT      3 Logical Drives\n");
  EXPECT_EQ(rows(first.screen, 21, 21), "Display contents of extended partition? (Y/N)\n");

  // Each y goes one level down. The first logical drive takes 200 of the 515 cylinders, so the
  // link after it covers the other 315, from 300 to 614, with two drives left.
  const auto second = m.run(CREATE_CHAIN + "<Enter>y");
  EXPECT_EQ(rows(second.screen, 9, 10),
            "    2        100   299   200 (  7 Mb)  DOS     No system\n"
            "             300   614   315 ( 11 Mb)  EXT      2 Logical Drives\n");
  // The last drive starts at 100 + 200 + 100 = 400. Its record has no link, so the second row is
  // blank.
  const auto fourth = m.run(CREATE_CHAIN + "<Enter>yyy");
  EXPECT_EQ(rows(fourth.screen, 9, 10),
            "    4        400   614   215 (  8 Mb)  DOS     No system\n\n");
  const auto declined = m.run(CREATE_CHAIN + "<Enter>n<Esc>n");
  ASSERT_TRUE(declined.ended);
  EXPECT_TRUE(has(declined.screen, "Changes have not been written to disk."));
}

// A table from another tool: the mark follows the boot flag on every row,
// the extended entry's too, and only the flag 80h gives it.
TEST(CarveRun, DisplayMarksEveryEntryWhoseBootFlagIs80h) {
  CarveMachine m;
  ASSERT_TRUE(m.run("<Esc>").ended);  // makes the image
  std::array<uint8_t, 512> mbr{};
  // The sector start and count are left at zero, so the cylinders shown must come from the head,
  // sector and cylinder bytes: 0 to 99 here, and 100 to 614 in the extended entry. Flag 81h must
  // give no mark.
  const std::array<uint8_t, 16> primary{0x81, 1, 1, 0, 0x06, 3, 0x11, 99};
  const std::array<uint8_t, 16> extended{0x80, 0, 1, 100, 0x05, 3, 0x91, 0x66};
  std::copy(primary.begin(), primary.end(), mbr.begin() + 0x1BE);
  std::copy(extended.begin(), extended.end(), mbr.begin() + 0x1CE);
  mbr[0x1FE] = 0x55;
  mbr[0x1FF] = 0xAA;
  m.write_sector(0, mbr);
  // The extended entry is marked although it can't be started from. Nothing was written at
  // cylinder 100, so it counts no logical drives.
  const auto r = m.run("4<Enter>");
  EXPECT_EQ(rows(r.screen, 9, 10),
            "    1          0    99   100 (  4 Mb)  DOS     No system\n"
            "             100   614   515 ( 18 Mb)  EXT  A   0 Logical Drives\n")
      << r.screen;
}

TEST(CarveRun, ChainIsWrittenAsLinkedBootRecords) {
  CarveMachine m;
  // Esc leaves the main menu, y writes the table, and after the next Esc the n declines the
  // restart.
  const auto r = m.run(CREATE_CHAIN + "<Esc>y<Esc>n");
  ASSERT_TRUE(r.ended);
  const auto mbr = m.sector(0);
  EXPECT_EQ(mbr[0x1BE + 4], 0x04);
  EXPECT_EQ(mbr[0x1CE + 4], 0x05);
  // The logical drives don't appear in the master table. They are reached through the extended
  // entry alone.
  EXPECT_EQ(mbr[0x1DE + 4], 0x00);
  // The first extended boot record lies at head 0, sector 1 of cylinder 100.
  const uint32_t ebr1 = 100 * 68;
  const auto e1 = m.sector(ebr1);
  EXPECT_EQ(le16(e1, 0x1FE), 0xAA55);
  EXPECT_EQ(e1[0x1BE + 4], 0x04);
  EXPECT_EQ(le32(e1, 0x1BE + 8), 17u);  // relative to its own record
  EXPECT_EQ(e1[0x1CE + 4], 0x05);
  // Links count from the start of the extended partition, not from the record that holds them: 200
  // * 68 leads to cylinder 100 + 200 = 300.
  EXPECT_EQ(le32(e1, 0x1CE + 8), 200u * 68);
  // The third record, at cylinder 400, holds the last drive, and its empty second entry ends the
  // chain.
  const auto e3 = m.sector(400 * 68);
  EXPECT_EQ(e3[0x1BE + 4], 0x04);
  EXPECT_EQ(e3[0x1CE + 4], 0x00);
  // Blank boot sectors at every partition's first sector.
  for (uint32_t first : {17u, ebr1 + 17, 300u * 68 + 17, 400u * 68 + 17}) {
    const auto s = m.sector(first);
    // Bytes 3 to 10 of a boot sector are the OEM name, which the display prints as the system
    // name. Before the write it showed "No system" there.
    EXPECT_EQ(std::string(s.begin() + 3, s.begin() + 11), "QMT 2.00") << first;
  }
  // A fresh run reads the chain back from the disk.
  const auto shown = m.run("<Enter>");
  EXPECT_TRUE(has(shown.screen, "  DOS  A  QMT 2.00"));
}

TEST(CarveRun, RefusalsOfCreate) {
  struct Case {
    const char* name;
    std::string keys;
    const char* message;
  } cases[] = {
      {"extended first", "1<Enter>2<Enter>", "First partition can't be extended type"},
      {"no extended", "1<Enter>3<Enter>", "All available space in the Extended DOS"},
      {"DOS after extended", "1<Enter>1<Enter>100<Enter>2<Enter><Enter>1<Enter>",
       "DOS partition not allowed after an"},
      {"second extended", "1<Enter>1<Enter>100<Enter>2<Enter><Enter>2<Enter>",
       "Only one Extended DOS partition allowed"},
      {"disk full", "1<Enter>1<Enter><Enter>1<Enter>", "Not enough free space to create partitions"},
      {"extended full", "1<Enter>1<Enter>100<Enter>2<Enter><Enter>3<Enter><Enter>3<Enter>",
       "partition is assigned to logical drives."},
      {"tiny extended", "1<Enter>1<Enter>613<Enter>2<Enter><Enter>3<Enter>",
       "Not enough free space to create partitions"},
  };
  // Each case gets a new machine with an empty disk, and its script stops while the message is
  // waiting for Esc. In "tiny extended", 613 of the 615 cylinders are taken, so the extended
  // partition has two, too few for a logical drive.
  for (const auto& c : cases) {
    CarveMachine m;
    const auto r = m.run(c.keys);
    EXPECT_TRUE(r.keys_ran_out) << c.name;
    EXPECT_TRUE(has(r.screen, c.message)) << c.name << "\n" << r.screen;
    EXPECT_TRUE(has(r.screen, "Press ESC to continue")) << c.name;
  }
}

TEST(CarveRun, ZeroCylindersCreateNothing) {
  CarveMachine m;
  // One Esc leaves the create menu and the next ends the program. Had the zero counted as a
  // change, the write question would have come up and the script would have run dry there.
  const auto r = m.run("1<Enter>1<Enter>0<Enter><Esc><Esc>");
  ASSERT_TRUE(r.ended);
  EXPECT_FALSE(has(r.screen, "Changes have not been written"));
}

TEST(CarveRun, DeletesTakeTheLastEntryFirst) {
  CarveMachine m;
  ASSERT_TRUE(m.run(CREATE_CHAIN + "<Esc>y<Esc>n").ended);
  // Partition 4, the link, partition 3, the link, partition 2, the extended
  // partition and partition 1: seven single deletions empty the table.
  std::string keys = "2<Enter>";
  // Six deletions leave partition 1 alone. The deletions aren't written, so the next run can
  // replay the same keys on the full chain and add the seventh.
  for (int i = 0; i < 6; ++i) keys += "1<Enter>y";
  const auto six = m.run(keys + "<Esc><Enter>");
  EXPECT_TRUE(has(six.screen, "    1          0    99   100 (  4 Mb)  DOS  A"));
  EXPECT_FALSE(has(six.screen, "EXT"));
  const auto empty = m.run(keys + "1<Enter>y1<Enter>");
  EXPECT_TRUE(has(empty.screen, "All partition data has been erased")) << empty.screen;
  // Choice 2 of the delete menu clears the whole table in one step, and this time the result is
  // written.
  const auto all = m.run("2<Enter>2<Enter>y<Enter><Esc>y<Esc>n");
  ASSERT_TRUE(all.ended);
  EXPECT_EQ(m.sector(0)[0x1BE + 4], 0x00);
  // The signature stays, so the emptied sector is still a valid boot record.
  EXPECT_EQ(le16(m.sector(0), 0x1FE), 0xAA55);
}

TEST(CarveRun, F1MovesThroughTheAnsweringPorts) {
  CarveMachine m;
  m.set_drives({{.model = "FIRST"}, {.model = "SECOND"}, {.model = "THIRD"}});
  // The drives pair up with the ports in list order, so SECOND is the one at 278h.
  const auto two = m.run("", "", {0x378, 0x278});
  EXPECT_TRUE(has(two.screen, " ESC = return to DOS  |  F1 = change port"));
  EXPECT_TRUE(has(two.screen, "│0278│Serial Number"));  // 278h answered: used first
  EXPECT_TRUE(has(two.screen, "│Port│SECOND"));
  // With two ports, one press moves on from 278h to 378h. With three it takes two presses to
  // arrive there, and with a single port F1 leaves it in place.
  const auto back = m.run("<F1>", "", {0x378, 0x278});
  EXPECT_TRUE(has(back.screen, "│0378│")) << back.screen;
  const auto three = m.run("<F1><F1>", "", {0x378, 0x278, 0x3BC});
  EXPECT_TRUE(has(three.screen, "│0378│")) << three.screen;
  const auto one = m.run("<F1><Esc>");
  EXPECT_TRUE(one.ended);
  EXPECT_TRUE(has(one.screen, "│0378│"));
}

TEST(CarveRun, StartUpFailuresEndTheRun) {
  struct Case {
    const char* name;
    machine::DriveSettings settings;
    std::string tail;
    const char* message;
  } cases[] = {
      {"not ready", {.not_ready = true}, "", "Disk error -- can't continue"},
      {"controller", {.diagnostic_code = 0x02}, "", "Diagnostic test: CONTROLLER ERROR"},
      {"buffer", {.diagnostic_code = 0x03}, "", "Diagnostic test: SECTOR BUFFER ERROR"},
      {"processor", {.diagnostic_code = 0x05}, "", "Diagnostic test: CONTROL PROCESSOR ERROR"},
      {"unknown", {.diagnostic_code = 0x81}, "", "Diagnostic test: UNKNOWN TYPE ERROR"},
  };
  for (const auto& c : cases) {
    CarveMachine m(c.settings);
    // No keys are given, so these messages must end the run without waiting. The return code is
    // still the one for the DOS version and says nothing of the failure.
    const auto r = m.run("");
    ASSERT_TRUE(r.ended) << c.name;
    EXPECT_EQ(r.return_code, 4) << c.name;
    EXPECT_TRUE(has(r.screen, c.message)) << c.name << "\n" << r.screen;
  }
}

TEST(CarveRun, IllegalGeometryShowsTheBoxThenTheTwoLineMessage) {
  struct Case {
    const char* name;
    machine::DriveSettings settings;
    std::string tail;
    const char* box;
  } cases[] = {
      {"2048 cylinders", {.cylinders = 2048, .heads = 16, .sectors = 63}, "", "│2048 Cylinders"},
      {"17 heads", {}, " /H=17", " 17 Sectors per track  1 Heads"},
      {"64 sectors", {}, " /S=64", " 64 Sectors per track  4 Heads"},
      // Partitions start at head 1 of their cylinder.
      {"/H=1", {}, " /H=1", " 17 Sectors per track  1 Heads"},
      {"a drive of one head", {.heads = 1}, "", " 17 Sectors per track  1 Heads"},
      // More sectors than the 615 x 4 x 17 the drive holds.
      {"504 MB on a 20 MB drive", {}, " /H=16 /S=63 /C=1023", "│1023 Cylinders"},
      {"one cylinder past the drive", {}, " /C=616", "│ 616 Cylinders"},
      {"more heads than the drive's", {}, " /H=5", " 17 Sectors per track  5 Heads"},
  };
  for (const auto& c : cases) {
    CarveMachine m(c.settings);
    // A single Esc both answers the message and ends the run, with no menu in between.
    const auto r = m.run("<Esc>", c.tail);
    ASSERT_TRUE(r.ended) << c.name;
    EXPECT_TRUE(has(r.screen, c.box)) << c.name << "\n" << r.screen;
    EXPECT_TRUE(has(r.screen, "Illegal drive parameters -- use command line")) << c.name;
    EXPECT_TRUE(has(r.screen, "options (/H= ? /S= ? /C= ?) to reconfigure.")) << c.name;
    // Sector 0 is still all zeros, so neither a table nor the refused options were stored.
    EXPECT_EQ(m.sector(0), (std::array<uint8_t, 512>{})) << c.name;
  }
}

// The total sector count is the limit, not each value by itself. 2 * 34 * 615 and 3 * 17 * 820
// both come to exactly 41820, what the drive holds, so 820 cylinders pass here while 616 with the
// drive's own heads and sectors do not.
TEST(CarveRun, GeometryWithinTheDriveIsTaken) {
  for (const char* tail : {" /C=615", " /C=600", " /H=2 /S=34", " /H=3 /S=17 /C=820"}) {
    CarveMachine m;
    const auto r = m.run("<Esc>", tail);
    ASSERT_TRUE(r.ended) << tail;
    EXPECT_FALSE(has(r.screen, "Illegal")) << tail << "\n" << r.screen;
  }
}

// The partition data are read before the geometry is judged: a failed read
// is the disk error, shown without waiting for a key.
TEST(CarveRun, FailedPartitionReadIsTheDiskErrorWhateverTheGeometry) {
  for (const char* tail : {"", " /H=17", " /C=1024", " /S=64", " /H=1", " /C=616"}) {
    CarveMachine m({.bad_sectors = {{0, 0}}});
    // The script is empty, so the run can end only if the error waits for no key. The illegal
    // options in the list must not get their own message in first.
    const auto r = m.run("", tail);
    ASSERT_TRUE(r.ended) << tail << "\n" << r.screen;
    EXPECT_EQ(r.return_code, 4) << tail;
    EXPECT_TRUE(has(r.screen, "Disk error -- can't continue")) << tail << "\n" << r.screen;
    EXPECT_FALSE(has(r.screen, "Illegal")) << tail;
  }
}

TEST(CarveRun, GeometryOptionsAreStoredAndUsedNextTime) {
  CarveMachine m({.cylinders = 1023, .heads = 16, .sectors = 63});
  // The option letters are accepted in either case. 1000 * 8 * 63 stays well within the drive's
  // 1023 * 16 * 63 sectors.
  const auto r = m.run("1<Enter>1<Enter>10<Enter><Esc><Esc>y<Esc>n", " /h=8 /S=63 /c=1000 /N");
  ASSERT_TRUE(r.ended);
  const auto mbr = m.sector(0);
  // The options are kept in sector 0 as three words: heads, sectors per track, then cylinders.
  EXPECT_EQ(le16(mbr, 0x1B2), 8);
  EXPECT_EQ(le16(mbr, 0x1B4), 63);
  EXPECT_EQ(le16(mbr, 0x1B6), 1000);
  // /N: the partition's first sector was not touched.
  EXPECT_EQ(m.sector(63), (std::array<uint8_t, 512>{}));
  // This run has no options and the drive itself reports 1023 cylinders and 16 heads, so these
  // values can come only from the words in sector 0.
  const auto next = m.run("<Esc>");
  EXPECT_TRUE(has(next.screen, "│1000 Cylinders")) << next.screen;
  EXPECT_TRUE(has(next.screen, " 63 Sectors per track  8 Heads"));
}

TEST(CarveRun, RestartQuestionRestartsThePc) {
  CarveMachine m;
  const auto r = m.run("1<Enter>1<Enter><Enter><Esc><Esc>y<Enter>y");
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.kind, RunEnded::Kind::processor_reset);
  // 1234h is the value that tells a PC's BIOS to make a warm start and skip the memory test.
  EXPECT_EQ(r.restart_flag, 0x1234u);
}

TEST(CarveRun, DosVersionGivesTheReturnCode) {
  CarveMachine m;
  EXPECT_EQ(m.run("<Esc>", "", {0x378}, 3).return_code, 3);
  // DOS 6 gives 4 in this edition, not its own number as in the 40-column one. DOS 2 is refused
  // before any key is read.
  EXPECT_EQ(m.run("<Esc>", "", {0x378}, 6).return_code, 4);
  const auto refused = m.run("", "", {0x378}, 2);
  EXPECT_EQ(refused.kind, RunEnded::Kind::terminate_plain);
  EXPECT_TRUE(has(refused.screen, "Program requires DOS 3.0 or higher."));
}

TEST(CarveRun, EscAtTheWriteQuestionStaysInTheMenu) {
  CarveMachine m;
  // The third Esc answers the write question. It neither writes nor ends the program, so the run
  // stops at the menu for want of keys.
  const auto r = m.run("1<Enter>1<Enter><Enter><Esc><Esc><Esc>");
  EXPECT_TRUE(r.keys_ran_out);
  EXPECT_TRUE(has(r.screen, "Enter choice: [4]"));
  EXPECT_EQ(le16(m.sector(0), 0x1FE), 0);  // nothing written
}

TEST(CarveRun, FullChainOfItsOwnIsReadWithoutAWarning) {
  // Two primaries, the extended partition and 14 logical drives of 10
  // cylinders with their links: 31 entries, the last a link to an empty
  // record.
  std::string keys = "1<Enter>1<Enter>10<Enter>1<Enter>10<Enter>2<Enter><Enter>3<Enter>";
  // Each drive and its link add two entries: 2 primaries + 1 extended + 14 * 2 = 31. The drives
  // end at cylinder 20 + 14 * 10 = 160, where the last link points.
  for (int i = 0; i < 14; ++i) keys += "10<Enter>";
  // One Esc more than after CREATE_CHAIN, because here the extended partition still has free space
  // after the last drive.
  keys += "<Esc><Esc><Esc>y<Esc>n";
  CarveMachine m;
  const auto written = m.run(keys);
  ASSERT_TRUE(written.ended) << written.screen;
  EXPECT_TRUE(has(written.screen, "System must be restarted before using disk!")) << written.screen;
  const auto last = m.sector(160 * 68);  // the record the 31st entry links to
  EXPECT_EQ(le16(last, 0x1FE), 0xAA55);
  // The last link's target is written even with no drive in it, so that reading the chain finds a
  // valid, empty record there.
  EXPECT_EQ(last[0x1BE + 4], 0x00);

  const auto next = m.run("");
  EXPECT_TRUE(next.keys_ran_out);
  // Exactly 31 entries must fit. A limit that stopped one entry early would bring the warning up
  // for a chain the program wrote itself.
  EXPECT_FALSE(has(next.screen, "cut short")) << next.screen;
  EXPECT_TRUE(has(next.screen, "Enter choice: [")) << next.screen;
}

TEST(CarveRun, LoopingChainIsCutShortWithAMessage) {
  CarveMachine m;
  ASSERT_TRUE(m.run(CREATE_CHAIN + "<Esc>y<Esc>n").ended);
  // Make the last extended boot record link back to the first one.
  auto last = m.sector(400 * 68);
  auto first = m.sector(100 * 68);
  // The copied 16 bytes are the first record's link, which leads to cylinder 100 + 200 = 300.
  // Reading then goes 300, 400, 300 and so on without an end of its own.
  std::copy(first.begin() + 0x1CE, first.begin() + 0x1DE, last.begin() + 0x1CE);
  m.write_sector(400 * 68, last);
  // The limit of 31 entries is what stops the reading. Without it the run would go round the loop
  // and never reach a prompt.
  const auto r = m.run("");
  EXPECT_TRUE(r.keys_ran_out);
  EXPECT_TRUE(has(r.screen, "Partition chain cut short at 31 entries")) << r.screen;
}

}  // namespace
}  // namespace kbox
