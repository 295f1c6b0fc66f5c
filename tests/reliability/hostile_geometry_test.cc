// Hostile geometry records and identification strings: zeros and absurd
// values in the record an earlier run left in the master boot record, and
// model and serial numbers full of control characters and '$'. Each run ends
// as the Part says, hands the port back and writes nothing.
#include <gtest/gtest.h>

#include "reliability/boot_records.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using test::Image;
using test::Program;
using test::ProgramRun;

machine::DriveSettings disk() {
  return {.cylinders = test::CYLINDERS, .heads = test::HEADS, .sectors = test::SECTORS};
}

/// A disk with one partition whose master boot record carries a geometry
/// record of heads, sectors per track and cylinders.
Image with_record(uint16_t heads, uint16_t sectors, uint16_t cylinders) {
  test::Sector mbr = test::boot_record(
      {test::entry(partitioner::TYPE_FAT12, {0, 1, 1}, {9, 3, 17})});
  auto put16 = [&](size_t at, uint16_t v) {
    mbr[at] = static_cast<uint8_t>(v & 0xFF);
    mbr[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(0x1B0, 0xABCD);
  put16(0x1B2, heads);
  put16(0x1B4, sectors);
  put16(0x1B6, cylinders);
  Image image = test::filled_image();
  test::put_sector(image, 0, mbr);
  return image;
}

ProgramRun run_unchanged(Program p, const Image& image, const std::string& keys,
                         machine::DriveSettings drive = disk()) {
  test::TempDir dir;
  const std::string path = dir.file("disk.img");
  test::write_image(path, image);
  ProgramRun r = test::run_program(p, path, std::move(drive), keys);
  EXPECT_TRUE(r.ended) << "keys ran out: " << r.keys_ran_out << " " << r.breach << "\n" << r.screen;
  EXPECT_EQ(r.return_code, p == Program::carve40 ? 5 : 4);
  EXPECT_TRUE(r.port_released());
  EXPECT_TRUE(test::changed_sectors(test::read_image(path), image).empty());
  return r;
}

TEST(HostileGeometry, RecordValuesZeroOrAbsurd) {
  enum class Ends : uint8_t { menu, illegal };
  struct Case {
    uint16_t heads, sectors, cylinders;
    Ends ends;
    const char* box;  ///< CARVE's drive box shows it
    /// The table (made for 4 heads, 17 sectors) is read with another
    /// geometry: a notice first says which one reads it right.
    bool geometry_notice = false;
  };
  const Case cases[] = {
      {0, 0, 0, Ends::menu, "  60 Cylinders"},  // no values: the identification's
      {0, 0, 50, Ends::menu, "  50 Cylinders"},
      {255, 0, 0, Ends::illegal, " 17 Sectors per track 15 Heads"},  // told as (255 - 1) AND 0Fh
      {17, 0, 0, Ends::illegal, " 17 Sectors per track  1 Heads"},
      {0xFFFF, 0, 0, Ends::illegal, nullptr},
      {0, 64, 0, Ends::illegal, " 64 Sectors per track"},
      {0, 255, 0, Ends::illegal, "255 Sectors per track"},
      {0, 256, 0, Ends::illegal, "256 Sectors per track"},
      {0, 65535, 0, Ends::illegal, "65535 Sectors per track"},
      {0, 0, 1024, Ends::illegal, "1024 Cylinders"},
      {0, 0, 65535, Ends::illegal, "65535 Cylinders"},
      {0xFFFF, 0xFFFF, 0xFFFF, Ends::illegal, nullptr},
      // Partitions start at head 1: one head is too few.
      {1, 1, 1, Ends::illegal, "   1 Sectors per track  1 Heads"},
      {2, 1, 1, Ends::menu, "   1 Cylinders", true},
      // Legal, but not this drive's: read as told while it stays within the
      // drive's 60 x 4 x 17 sectors.
      {4, 17, 60, Ends::menu, "  60 Cylinders"},
      {2, 34, 60, Ends::menu, " 34 Sectors per track  2 Heads", true},
      {4, 17, 61, Ends::illegal, "  61 Cylinders"},
      {16, 63, 1023, Ends::illegal, "1023 Cylinders"},
  };
  for (Program p : {Program::carve, Program::carve40}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(test::program_name(p)) + ": record " + std::to_string(c.heads) +
                   "/" + std::to_string(c.sectors) + "/" + std::to_string(c.cylinders));
      const std::string data_key = p == Program::carve40 ? "x" : "";
      const ProgramRun r =
          run_unchanged(p, with_record(c.heads, c.sectors, c.cylinders),
                        data_key + (c.geometry_notice ? "<Esc>" : "") + "4<Enter><Enter><Esc>");
      const bool forty = p == Program::carve40;
      if (c.geometry_notice) {
        EXPECT_TRUE(r.was_shown(forty ? "Table made for 4 heads, 17 sectors;"
                                      : "Table made for 4 heads, 17 sectors/track;"))
            << r.screen;
        EXPECT_TRUE(r.was_shown(forty ? "use /H=4 /S=17 /C=60 to read it."
                                      : "start with /H=4 /S=17 /C=60 to read it."))
            << r.screen;
      }
      switch (c.ends) {
        case Ends::menu:
          EXPECT_FALSE(r.was_shown("Illegal") || r.was_shown("Disk error")) << r.screen;
          break;
        case Ends::illegal:
          EXPECT_TRUE(r.was_shown(forty ? "Illegal parameters; use command line"
                                        : "Illegal drive parameters -- use command line"))
              << r.screen;
          break;
      }
      if (c.box != nullptr && !forty) {
        EXPECT_TRUE(r.was_shown(c.box)) << r.screen;
      }
    }
  }
}

// Control characters, '$', DEL and a byte above 7Fh in both strings.
const std::string HOSTILE_MODEL =
    std::string("M$D\x01\x07\x08\x09\x0A\x0D\x1B[2J\x7F\xFF", 15) + "END";
const std::string HOSTILE_SERIAL = std::string("$\x00\x1A\x1B$S", 6);

TEST(HostileIdentification, ControlCharactersAndDollarsShowAsBlanks) {
  machine::DriveSettings drive = disk();
  drive.model = HOSTILE_MODEL;
  drive.serial = HOSTILE_SERIAL;
  // As copied: each control character and '$' a blank, the rest as it is.
  const std::string model = "M D" + std::string(7, ' ') + "[2J";
  const std::string serial = std::string(5, ' ') + "S";
  for (Program p : {Program::carve, Program::carve40}) {
    SCOPED_TRACE(test::program_name(p));
    const bool forty = p == Program::carve40;
    const ProgramRun r = run_unchanged(p, test::filled_image(), forty ? "x<Esc>" : "<Esc>", drive);
    EXPECT_TRUE(r.was_shown(model)) << r.screen;
    EXPECT_TRUE(r.was_shown((forty ? "Serial number: " : "Serial Number: ") + serial)) << r.screen;
  }
  // PORTCHK prints its report through DOS, where a '$' would end it early
  // and a control character would reach the console.
  const ProgramRun r = run_unchanged(Program::portchk, test::filled_image(), "", drive);
  EXPECT_TRUE(r.was_shown(model)) << r.console;
  EXPECT_TRUE(r.was_shown("Serial Number: " + serial)) << r.console;
  EXPECT_TRUE(r.was_shown("Valid printer port(s):  0378")) << r.console;
  for (char ch : r.console_bytes) {
    const auto b = static_cast<uint8_t>(ch);
    EXPECT_TRUE(b >= 0x20 || b == '\r' || b == '\n') << "byte " << int{b};
  }
}

TEST(HostileIdentification, ModelAndSerialOptionsReachTheConsoleAsBlanks) {
  test::TempDir home;
  const std::string image = home.file("disk.img");
  test::write_image(image, test::filled_image());
  const auto r = test::run_bounded(
      "portchk", {"--drive", image + ",chs=60/4/17,model=M$D\x07\x1B[2J,serial=$\x08S"},
      home.path().string(), std::chrono::seconds(30));
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.out.find("M D  [2J"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Serial Number:   S"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Valid printer port(s):  0378"), std::string::npos) << r.out;
  for (char ch : r.out) {
    const auto b = static_cast<uint8_t>(ch);
    EXPECT_TRUE(b >= 0x20 || b == '\r' || b == '\n') << "byte " << int{b};
  }
}

}  // namespace
}  // namespace kbox
