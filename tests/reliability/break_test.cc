// Ctrl-C at a prompt ends a program through DOS's default handling, wherever
// it waits: the printer port must be the printer's again then too, and
// nothing may have been written.
#include <gtest/gtest.h>

#include "reliability/program_rig.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using test::Program;

TEST(CtrlC, EndsEveryPromptWithThePortHandedBack) {
  struct Case {
    Program program;
    const char* prompt;
    std::string keys;
  } cases[] = {
      {Program::carve, "main menu", ""},
      {Program::carve, "create menu", "1<Enter>"},
      {Program::carve, "size of a new partition", "1<Enter>1<Enter>"},
      {Program::carve, "write question", "1<Enter>1<Enter><Enter><Esc><Esc>"},
      {Program::carve, "display", "4<Enter>"},
      {Program::carve40, "drive data screen", ""},
      {Program::carve40, "main menu", "x"},
      {Program::carve40, "write question", "x1<Enter>1<Enter><Enter><Esc><Esc>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(test::program_name(c.program)) + ": " + c.prompt);
    test::TempDir dir;
    const std::string path = dir.file("disk.img");
    test::write_image(path, test::filled_image());
    const machine::DriveSettings drive{
        .cylinders = test::CYLINDERS, .heads = test::HEADS, .sectors = test::SECTORS};
    const test::ProgramRun r = test::run_program(c.program, path, drive, c.keys + "<Ctrl-C>");
    ASSERT_TRUE(r.ended) << r.screen;
    EXPECT_EQ(r.kind, machine::RunEnded::Kind::control_c);
    EXPECT_TRUE(r.port_released()) << "control " << int{r.control};
    EXPECT_TRUE(test::changed_sectors(test::read_image(path), test::filled_image()).empty());
  }
}

}  // namespace
}  // namespace kbox
