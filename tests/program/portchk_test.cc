// PORTCHK run to its end on simulated machines.
#include <gtest/gtest.h>

#include <string>

#include "portchk/portchk.h"
#include "support/machine_fixture.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using machine::DriveSettings;
using machine::MachineConfig;
using machine::PortSetup;
using machine::RunEnded;
using machine::SimulatedPc;
using test::RunOutcome;

// Expected texts use a bare "\n" because they are compared with RunOutcome::output; the CR LF
// pairs appear in RunOutcome::raw.
const std::string BANNER =
    "\nKestrel Box Port Test Utility  Version 1.07\n"
    "Tests each printer port, the Kestrel Box adapter on it and the drive behind it.\n"
    "Nothing is written to the drive.\n"
    "\n"
    "Checking DOS port address list...\n";

// The blanks after "OK." belong to the output and are compared exactly. A step that fails prints a
// line break and its failure text in place of the "OK.".
const std::string DRIVE_STEPS =
    "Testing Kestrelbox interface... OK.      \n"
    "Testing hard disk reset function... OK.      \n"
    "Sending drive diagnostic command... OK.      \n"
    "Sending timeout parameter to drive... OK.      \n"
    "Requesting drive identification... OK.      \n";

// Takes a string rather than a char because the box characters are several bytes long in UTF-8. A
// count of zero gives an empty string.
std::string repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The frame is 40 and 32 columns wide inside its borders. The rows must bring their own vertical
// bars and padding to those widths, and `size` its own leading blanks.
std::string report(const std::string& size, const std::string& row1, const std::string& row2) {
  return size + " megabyte drive found:\n" + "╒" + repeat("═", 40) + "╤" + repeat("═", 32) +
         "╕\n" + row1 + "\n" + row2 + "\n" + "╘" + repeat("═", 40) + "╧" + repeat("═", 32) +
         "╛\n\n";
}

// 41,820 sectors of 512 bytes are 20.4 units of 1,048,576 bytes, shown as 21. The 8064 in
// WideValuesKeepTheBoxAligned comes from 16,514,064 sectors, or 8063.5 units, so both figures
// agree with rounding up.
const std::string DEFAULT_REPORT =
    report(" 21", "│KESTREL BOX ATA DRIVE                   │ 615 Cylinders                  │",
           "│Serial Number: KB0001                   │  17 Sectors per track   4 Heads│");

// The simulated machine is gone when this returns. A test that looks at the ports after the run
// has to build its own SimulatedPc, as EveryPortIsHandedBackToThePrinter does.
RunOutcome run_portchk(MachineConfig config) {
  SimulatedPc pc(std::move(config));
  return test::run_to_end(pc, [](platform::Platform& p) { portchk::Portchk(p).run(); });
}

// `ports` is the hardware present and `bios` the list the program reads, with 0 for an empty slot.
// They are set independently, so a test can list an address with nothing behind it or leave out
// one that works.
MachineConfig config_with(std::vector<PortSetup> ports, std::array<uint16_t, 3> bios) {
  MachineConfig c;
  c.ports = std::move(ports);
  c.bios_lpt = bios;
  c.strict = true;
  return c;
}

class PortchkRun : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The image is named after the base address in decimal, 0x378 giving d888.img, so drives at
  // different bases in one test get separate files. Loops that use the same base again name the
  // same file again.
  PortSetup drive(uint16_t base, DriveSettings s = {}) {
    return test::drive_port(base, dir.file("d" + std::to_string(base) + ".img"), std::move(s));
  }
};

TEST_F(PortchkRun, OneWorkingDrive) {
  std::vector<PortSetup> ports;
  ports.push_back(drive(0x378));
  const RunOutcome r = run_portchk(config_with(std::move(ports), {0x378, 0, 0}));
  EXPECT_EQ(r.kind, RunEnded::Kind::terminate);
  EXPECT_EQ(r.return_code, 4);
  // The whole output is compared, so an extra or missing line fails here. The summary has three
  // fields of six columns, four digits and two blanks: one address leaves 2 + 6 + 6 = 14 blanks
  // behind it.
  EXPECT_EQ(r.output, BANNER + "Found LPT1: at port address 0378: \n"
                          "Testing printer port R/W...LPT1: OK.       \n" +
                          DRIVE_STEPS + DEFAULT_REPORT + "\nValid printer port(s):  0378" +
                          std::string(14, ' ') + "\n");
  // Every line ends with CR LF as DOS writes it.
  EXPECT_NE(r.raw.find("Version 1.07\r\n"), std::string::npos);
}

TEST_F(PortchkRun, ThreeDrivesListedByTheBios) {
  std::vector<PortSetup> ports;
  ports.push_back(drive(0x3BC));
  ports.push_back(drive(0x378));
  ports.push_back(drive(0x278));
  const RunOutcome r = run_portchk(config_with(std::move(ports), {0x3BC, 0x378, 0x278}));
  EXPECT_EQ(r.return_code, 4);
  for (const char* announce : {"Found LPT1: at port address 03BC: \n",
                               "Found LPT2: at port address 0378: \n",
                               "Found LPT3: at port address 0278: \n"}) {
    EXPECT_NE(r.output.find(announce), std::string::npos) << announce;
  }
  EXPECT_NE(r.output.find("LPT3: OK."), std::string::npos);
  // The addresses appear in the order of the BIOS list, whose position also gives the LPT number
  // announced above.
  EXPECT_TRUE(r.output.ends_with("\nValid printer port(s):  03BC  0378  0278  \n"));
}

// The walk stops at the first empty slot of the list: what it never tested
// is never listed as valid, however the list goes on.
TEST_F(PortchkRun, SummaryListsOnlyPortsWhoseTestsPassed) {
  struct Case {
    std::array<uint16_t, 3> bios;
    const char* summary;
  } cases[] = {
      {{0x378, 0, 0x278}, "\nValid printer port(s):  0378              \n"},
      {{0x378, 0x278, 0}, "\nValid printer port(s):  0378  0278        \n"},
      {{0x378, 0, 0x3BC}, "\nValid printer port(s):  0378              \n"},
  };
  // Drives are present at both 0378 and 0278 in each case, so an address missing from the summary
  // was left out because of the list and not for want of hardware.
  for (const Case& c : cases) {
    std::vector<PortSetup> ports;
    ports.push_back(drive(0x378));
    ports.push_back(drive(0x278));
    const RunOutcome r = run_portchk(config_with(std::move(ports), c.bios));
    EXPECT_TRUE(r.output.ends_with(c.summary)) << r.output;
    if (c.bios[1] == 0) {
      // The colon ties the search to the announcement, "at port address 0278: ".
      EXPECT_EQ(r.output.find("0278:"), std::string::npos) << "never announced";
    }
  }
}

TEST_F(PortchkRun, EmptyBiosListTestsStandardAddressesInOrder) {
  std::vector<PortSetup> ports;
  ports.push_back(drive(0x378));
  const RunOutcome r = run_portchk(config_with(std::move(ports), {0, 0, 0}));
  // With an empty list the standard addresses are tried as 03BC, 0378, 0278. The port at 0378 is
  // reported as LPT1 although it is the second address tried, so the number printed here is not
  // its place in that order.
  const std::string expected_start =
      BANNER +
      "No ports reported by DOS: \nTesting standard port addresses...\n"
      "Testing port address: 03BC\n"
      "Testing printer port R/W...\n   failed.         \n"
      "Testing port address: 0378\n"
      "Testing printer port R/W...LPT1: OK.       \n";
  EXPECT_TRUE(r.output.starts_with(expected_start)) << r.output;
  EXPECT_NE(r.output.find("Testing port address: 0278\nTesting printer port R/W...\n   failed."),
            std::string::npos);
  // Only slot 1 is valid: the first field stays blank.
  EXPECT_TRUE(r.output.ends_with("\nValid printer port(s):        0378        \n"));
}

// The listed address has no port, and the only drive is at an address the list does not name. Once
// no listed port has passed, the program starts over with the standard addresses, trying 0378 a
// second time, and finds 0278 in the last slot.
TEST_F(PortchkRun, FailingListedPortFallsBackToStandardAddresses) {
  std::vector<PortSetup> ports;
  ports.push_back(drive(0x278));
  const RunOutcome r = run_portchk(config_with(std::move(ports), {0x378, 0, 0}));
  EXPECT_NE(r.output.find("Found LPT1: at port address 0378: \n"
                          "Testing printer port R/W...\n   failed.         \n"
                          "No ports reported by DOS: \n"),
            std::string::npos);
  EXPECT_NE(r.output.find("Testing port address: 0378\n"), std::string::npos);
  EXPECT_TRUE(r.output.ends_with("\nValid printer port(s):              0278  \n"));
}

TEST_F(PortchkRun, PortWithoutAdapterShowsWrittenAndRead) {
  MachineConfig c = config_with({}, {0x378, 0, 0});
  c.ports.push_back(test::bare_port(0x378, false));
  const RunOutcome r = run_portchk(std::move(c));
  // The port itself passes its read/write test and only the interface test fails. The expected
  // text stops before the value read, so that value is not checked here.
  EXPECT_NE(r.output.find("LPT1: OK.       \nTesting Kestrelbox interface...\n"
                          "   failed.  Written: FD42  Read: "),
            std::string::npos);
  EXPECT_TRUE(r.output.ends_with("No drives found on any printer port -- check connections.\n"));
  EXPECT_EQ(r.return_code, 4);
}

// A diagnostic code that reports an error comes after "OK.", since the command itself went
// through. A drive that stays busy or is not ready gets a "Failed:" line in place of the "OK.".
// Either way the port does not count as having a drive, and the exit code stays 4.
TEST_F(PortchkRun, DriveFaultsGiveTheirTexts) {
  struct Case {
    const char* name;
    DriveSettings settings;
    const char* expected;
  } cases[] = {
      {"diagnostic 05", {.diagnostic_code = 0x05},
       "Sending drive diagnostic command... OK.      \n"
       "Diagnostic test: CONTROL PROCESSOR ERROR\n\n"},
      {"diagnostic 81", {.diagnostic_code = 0x81}, "Diagnostic test: UNKNOWN TYPE ERROR\n\n"},
      {"stays busy", {.stays_busy = true},
       "Testing hard disk reset function...\nFailed: General failure.\n"},
      {"not ready", {.not_ready = true},
       "Sending drive diagnostic command...\nFailed: Drive not ready.\n"},
  };
  for (auto& c : cases) {
    std::vector<PortSetup> ports;
    ports.push_back(drive(0x378, c.settings));
    const RunOutcome r = run_portchk(config_with(std::move(ports), {0x378, 0, 0}));
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << c.name << ":\n" << r.output;
    EXPECT_NE(r.output.find("No drives found on any printer port"), std::string::npos) << c.name;
    EXPECT_EQ(r.return_code, 4) << c.name;
  }
}

TEST_F(PortchkRun, LowByteFirstIdentificationCarriesOverToTheNextDrive) {
  std::vector<PortSetup> ports;
  // ATA order puts the first character of each pair in the high byte. Read low byte first, "FIRST
  // " becomes "IF", "SR", " T". This drive must come first in the BIOS list, because the second
  // shows the wrong order, "ESOCDN" for "SECOND", only through the flag left behind.
  ports.push_back(drive(0x3BC, {.model = "FIRST", .id_word0 = 0x0A5A}));
  ports.push_back(drive(0x378, {.model = "SECOND"}));
  const RunOutcome r = run_portchk(config_with(std::move(ports), {0x3BC, 0x378, 0}));
  // The first drive stores its strings in ATA order although word 0 says
  // otherwise: copied low byte first they come out swapped ("IFSR"), which
  // does not start with a lower-case letter, so they stay so.
  EXPECT_NE(r.output.find("│IFSR T "), std::string::npos) << r.output;
  // The second drive starts from the flag the first one left.
  EXPECT_NE(r.output.find("│ESOCDN "), std::string::npos) << r.output;
}

TEST_F(PortchkRun, LowerCaseFirstCharacterFlipsTheByteOrder) {
  std::vector<PortSetup> ports;
  // "bA..." as stored in ATA order; low byte first it reads "Ab", not flipped;
  // ATA order gives "bA", whose 'b' flips the order once.
  ports.push_back(drive(0x378, {.model = "bAcD"}));
  const RunOutcome r = run_portchk(config_with(std::move(ports), {0x378, 0, 0}));
  // The flip swaps every pair of the model, not just the first: "bA" and "cD" become "Ab" and
  // "Dc".
  EXPECT_NE(r.output.find("│AbDc "), std::string::npos) << r.output;
}

TEST_F(PortchkRun, ControlCharactersAndDollarsShowAsBlanks) {
  std::vector<PortSetup> ports;
  // The literal is split after \x01 because a hex escape takes in as many hex digits as follow,
  // and the C would otherwise become part of it.
  ports.push_back(drive(0x378, {.model = std::string("A$B\x01" "C"), .serial = "S$\t1"}));
  const RunOutcome r = run_portchk(config_with(std::move(ports), {0x378, 0, 0}));
  EXPECT_NE(r.output.find("│A B C "), std::string::npos) << r.output;
  // The dollar sign and the tab turn into one blank each, so the text keeps its length.
  EXPECT_NE(r.output.find("Serial Number: S  1 "), std::string::npos) << r.output;
  // Reaching the summary shows that a dollar sign in a drive's strings does not cut the output
  // short.
  EXPECT_TRUE(r.output.ends_with("0378              \n"));
}

TEST_F(PortchkRun, WideValuesKeepTheBoxAligned) {
  std::vector<PortSetup> ports;
  // Five digits of cylinders take one column more than the default " 615", so one blank fewer must
  // follow: 15 + 17 columns instead of 14 + 18, both 32.
  ports.push_back(drive(0x378, {.cylinders = 16383, .heads = 16, .sectors = 63}));
  const RunOutcome r = run_portchk(config_with(std::move(ports), {0x378, 0, 0}));
  EXPECT_NE(r.output.find(report("8064",
                                 "│KESTREL BOX ATA DRIVE                   │16383 Cylinders"
                                 "                 │",
                                 "│Serial Number: KB0001                   │  63 Sectors per "
                                 "track  16 Heads│")),
            std::string::npos)
      << r.output;
}

// Major version 4 or above ends with 4, versions 2 and 3 with 3, and version 1 is refused with 0
// through the plain way of ending. DOS 2.11 still goes through the port tests.
TEST_F(PortchkRun, DosVersionDecidesTheExitCode) {
  struct Case {
    uint8_t major, minor;
    RunEnded::Kind kind;
    int code;
  } cases[] = {
      {5, 0, RunEnded::Kind::terminate, 4},
      {4, 0, RunEnded::Kind::terminate, 4},
      {3, 30, RunEnded::Kind::terminate, 3},
      {2, 11, RunEnded::Kind::terminate, 3},
      {1, 25, RunEnded::Kind::terminate_plain, 0},
  };
  for (const auto& c : cases) {
    // No hardware and an empty list make the runs alike except for the DOS version, so the
    // differences in code come from that alone.
    MachineConfig config = config_with({}, {0, 0, 0});
    config.dos = {c.major, c.minor};
    const RunOutcome r = run_portchk(std::move(config));
    // The cast makes the failure message show a number; a uint8_t would be printed as a character.
    EXPECT_EQ(r.kind, c.kind) << int(c.major);
    EXPECT_EQ(r.return_code, c.code) << int(c.major);
    if (c.major < 2) {
      EXPECT_TRUE(r.output.ends_with("Program requires DOS 3.0 or higher.\n"));
    } else {
      EXPECT_TRUE(r.output.ends_with("check connections.\n")) << r.output;
    }
  }
}

// The three ports leave the tests at different points: one with a working drive, one failing at
// the reset, one with no drive behind it. The release has to happen on each of these paths.
TEST_F(PortchkRun, EveryPortIsHandedBackToThePrinter) {
  std::vector<PortSetup> ports;
  ports.push_back(drive(0x378));
  ports.push_back(drive(0x278, {.stays_busy = true}));
  MachineConfig c = config_with(std::move(ports), {0x378, 0x278, 0});
  c.ports.push_back(test::bare_port(0x3BC, true));
  c.bios_lpt = {0x378, 0x278, 0x3BC};
  // Built here and not through run_portchk, so that the ports can still be read after the program
  // has ended.
  SimulatedPc pc(std::move(c));
  test::run_to_end(pc, [](platform::Platform& p) { portchk::Portchk(p).run(); });
  for (uint16_t base : {uint16_t{0x378}, uint16_t{0x278}, uint16_t{0x3BC}}) {
    // On a PC parallel port base + 2 is the control register, 037A for 0378, and bit 2 drives the
    // printer's INIT line, which is active low. A set bit means the printer is not being held in
    // reset.
    EXPECT_NE(pc.port_in(static_cast<uint16_t>(base + 2)) & 0x04, 0) << base;
  }
}

}  // namespace
}  // namespace kbox
