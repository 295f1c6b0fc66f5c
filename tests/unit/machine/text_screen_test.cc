/*
 * Checks the text screen's cells, cursor, scrolling and version counter through its BIOS-like
 * calls. write_char stores a character and attribute without moving the cursor, while teletype
 * moves it, wraps, scrolls and obeys control characters. Most tests compare dump_text, which gives
 * one line per row with trailing blanks trimmed, and look at single cells where the attribute
 * matters.
 */
#include "machine/text_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kbox::machine {
namespace {

void type(TextScreen& screen, std::string_view text) {
  for (const char c : text) screen.teletype(static_cast<uint8_t>(c));
}

// The first `n` lines of a dump.
std::string lines(const TextScreen& screen, std::size_t n) {
  const std::string dump = screen.dump_text();
  std::size_t end = 0;
  // Steps past one newline per round. n must not exceed the number of rows: a find that fails
  // returns npos, and adding 1 wraps that to 0.
  for (std::size_t i = 0; i < n; ++i) end = dump.find('\n', end) + 1;
  return dump.substr(0, end);
}

// Fills each row with its own letter ('A' for row 0, ...) in attribute 1Eh.
void fill_rows(TextScreen& screen) {
  for (uint8_t row = 0; row < screen.rows(); ++row) {
    for (uint8_t column = 0; column < screen.columns(); ++column) {
      screen.set_cursor(row, column);
      screen.write_char(static_cast<uint8_t>('A' + row), 0x1E);
    }
  }
}

TEST(TextScreen, StartsBlank) {
  const TextScreen screen(40, 25);
  EXPECT_EQ(screen.cell(24, 39), (Cell{0x20, 0x07}));
  EXPECT_EQ(screen.cursor(), (CursorPosition{0, 0}));
  // Every row is blank and trimmed to nothing, which leaves just its newline.
  EXPECT_EQ(screen.dump_text(), std::string(25, '\n'));
}

TEST(TextScreen, BiosWriteStaysAtTheCursor) {
  TextScreen screen(80, 25);
  screen.set_cursor(3, 79);
  screen.write_char(0xCD, 0x70);
  screen.write_char('x', 0x0F);
  EXPECT_EQ(screen.cell(3, 79), (Cell{'x', 0x0F}));
  EXPECT_EQ(screen.cursor(), (CursorPosition{3, 79}));
  EXPECT_EQ(screen.cell(4, 0), Cell{});  // nothing spilled onto the next row

  // Off the screen: the position is kept, the write goes nowhere.
  const std::string before = screen.dump_text();
  screen.set_cursor(3, 80);
  screen.write_char('y', 0x07);
  screen.set_cursor(25, 0);
  screen.write_char('y', 0x07);
  EXPECT_EQ(screen.cursor(), (CursorPosition{25, 0}));
  EXPECT_EQ(screen.dump_text(), before);
}

TEST(TextScreen, ScrollWindowUp) {
  TextScreen screen(10, 6);
  fill_rows(screen);
  // Arguments are lines, attribute, top, left, bottom and right, with both corners inside the
  // window. Rows 1-4 of columns 2-5 move up by two: row 1 takes the D's of row 3, and rows 3 and 4
  // become blanks in attribute 70h.
  screen.scroll_up(2, 0x70, 1, 2, 4, 5);
  EXPECT_EQ(screen.dump_text(),
            "AAAAAAAAAA\n"
            "BBDDDDBBBB\n"
            "CCEEEECCCC\n"
            "DD    DDDD\n"
            "EE    EEEE\n"
            "FFFFFFFFFF\n");
  EXPECT_EQ(screen.cell(3, 2), (Cell{0x20, 0x70}));
  EXPECT_EQ(screen.cell(1, 2), (Cell{'D', 0x1E}));
  EXPECT_EQ(screen.cell(3, 1), (Cell{'D', 0x1E}));
}

TEST(TextScreen, ScrollZeroOrTooManyLinesBlanks) {
  // The window has three rows, 2 to 4. Zero means blank it all, and 3 or 200 leave no row to move,
  // so the three counts must look the same.
  for (const uint8_t lines_to_scroll : {uint8_t{0}, uint8_t{3}, uint8_t{200}}) {
    TextScreen screen(10, 6);
    fill_rows(screen);
    screen.scroll_up(lines_to_scroll, 0x07, 2, 0, 4, 9);
    EXPECT_EQ(screen.dump_text(), "AAAAAAAAAA\nBBBBBBBBBB\n\n\n\nFFFFFFFFFF\n")
        << "lines " << int{lines_to_scroll};
  }
}

TEST(TextScreen, ScrollWindowIsClampedToTheScreen) {
  TextScreen screen(10, 6);
  fill_rows(screen);
  // The far corner is cut back to row 5, column 9. Two F's move up into row 4, and the blanks they
  // leave at the end of row 5 are trimmed from the dump.
  screen.scroll_up(1, 0x07, 4, 8, 200, 200);
  EXPECT_EQ(screen.dump_text(),
            "AAAAAAAAAA\nBBBBBBBBBB\nCCCCCCCCCC\nDDDDDDDDDD\nEEEEEEEEFF\nFFFFFFFF\n");
  // A window that starts off the screen leaves it alone.
  const std::string before = screen.dump_text();
  // Row 6 and column 10 are the first ones outside a 10 by 6 screen.
  screen.scroll_up(0, 0x07, 6, 0, 9, 9);
  screen.scroll_up(0, 0x07, 0, 10, 5, 12);
  EXPECT_EQ(screen.dump_text(), before);
}

TEST(TextScreen, TeletypeControls) {
  TextScreen screen(10, 4);
  // Backspace moves without erasing: two of them go from column 3 to 1, where X replaces the b and
  // the c survives. The bell leaves no mark and does not move the cursor.
  type(screen, "abc\x08\x08X\x07\r\nde");
  EXPECT_EQ(lines(screen, 2), "aXc\nde\n");
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 2}));
  type(screen, "\r\x08\x08Z");
  EXPECT_EQ(lines(screen, 2), "aXc\nZe\n");  // BS stops at column 0
}

TEST(TextScreen, TeletypeKeepsTheAttribute) {
  TextScreen screen(10, 4);
  screen.write_char('-', 0x70);
  screen.teletype(0x0E);  // a glyph, not a control
  EXPECT_EQ(screen.cell(0, 0), (Cell{0x0E, 0x70}));
  EXPECT_EQ(screen.cell(0, 1), (Cell{0x20, 0x07}));
}

TEST(TextScreen, TeletypeWrapsAndScrolls) {
  TextScreen screen(4, 3);
  // The wrap happens right after the last column is filled, not when the next character arrives,
  // so eight characters already put the cursor on row 2.
  type(screen, "abcdefgh");
  EXPECT_EQ(screen.dump_text(), "abcd\nefgh\n\n");
  EXPECT_EQ(screen.cursor(), (CursorPosition{2, 0}));
  // The wrap after the last column of the last row scrolls.
  type(screen, "ijkl");
  EXPECT_EQ(screen.dump_text(), "efgh\nijkl\n\n");
  EXPECT_EQ(screen.cursor(), (CursorPosition{2, 0}));
  screen.write_char('z', 0x70);
  // A line feed on the last row scrolls the screen and keeps the cursor there. The z moves up to
  // row 1 together with its attribute.
  type(screen, "\n");
  EXPECT_EQ(screen.dump_text(), "ijkl\nz\n\n");
  EXPECT_EQ(screen.cell(1, 0), (Cell{'z', 0x70}));
  EXPECT_EQ(screen.cell(2, 0), (Cell{0x20, 0x07}));  // the new row is normal blank
  EXPECT_EQ(screen.cursor(), (CursorPosition{2, 0}));
}

TEST(TextScreen, TeletypeFromOffScreen) {
  TextScreen screen(4, 3);
  screen.set_cursor(1, 9);
  type(screen, "x");  // dropped, then wraps to the next row
  EXPECT_EQ(screen.cursor(), (CursorPosition{2, 0}));
  screen.set_cursor(7, 1);
  // From row 7 the line feed lands on the last row, 2, and keeps column 1, so the y goes there and
  // the cursor ends at column 2.
  type(screen, "\ny");
  EXPECT_EQ(screen.cursor(), (CursorPosition{2, 2}));
  EXPECT_EQ(screen.dump_text(), "\n\n y\n");
}

TEST(TextScreen, DumpTrimsBlanksAndShowsGlyphs) {
  TextScreen screen(8, 2);
  const std::string text = "\x01 a\xCD  ";
  screen.set_cursor(0, 0);
  for (const char c : text) {
    screen.write_char(static_cast<uint8_t>(c), 0x07);
    // write_char leaves the cursor in place, so the test advances it by hand.
    screen.set_cursor(0, static_cast<uint8_t>(screen.cursor().column + 1));
  }
  screen.set_cursor(1, 3);
  screen.write_char(0x00, 0x07);  // draws as a blank, so it trims too
  screen.set_cursor(1, 1);
  screen.write_char(0xFF, 0x07);  // the no-break space is kept
  EXPECT_EQ(screen.dump_text(), "☺ a═\n \u00A0\n");
}

TEST(TextScreen, VersionGrowsOnChangesOnly) {
  TextScreen screen(10, 4);
  uint64_t seen = screen.version();
  // Compares with the version at the previous call and then remembers the current one, so each
  // check covers only the steps since the last.
  const auto changed = [&] {
    const bool grew = screen.version() > seen;
    seen = screen.version();
    return grew;
  };
  screen.set_cursor(1, 1);
  EXPECT_TRUE(changed());
  screen.write_char('a', 0x07);
  EXPECT_TRUE(changed());
  // The same character and attribute in the same cell, then the same cursor position: neither may
  // count as a change.
  screen.write_char('a', 0x07);
  screen.set_cursor(1, 1);
  EXPECT_FALSE(changed());
  screen.teletype('b');
  EXPECT_TRUE(changed());
  screen.scroll_up(0, 0x07, 0, 0, 3, 9);
  EXPECT_TRUE(changed());
}

}  // namespace
}  // namespace kbox::machine
