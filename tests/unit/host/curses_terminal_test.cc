#include "host/curses_terminal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/terminal_colours.h"

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace kbox::host {
namespace {

DosKey key(uint8_t byte) { return {{byte, 0}, 1}; }
DosKey extended(uint8_t scan) { return {{0x00, scan}, 2}; }
const DosKey NO_KEY{};

struct KeyCase {
  uint32_t code;
  bool function_key;
  DosKey expected;
};

TEST(CursesKeys, DecodeToDosBytes) {
  const std::vector<KeyCase> cases = {
      {static_cast<uint32_t>(KEY_F(1)), true, extended(0x3B)},
      {static_cast<uint32_t>(KEY_F(2)), true, extended(0x3C)},
      {static_cast<uint32_t>(KEY_F(10)), true, extended(0x44)},
      {static_cast<uint32_t>(KEY_F(11)), true, NO_KEY},  // DOS reads no F11 through INT 21h
      {KEY_UP, true, extended(0x48)},
      {KEY_DOWN, true, extended(0x50)},
      {KEY_LEFT, true, extended(0x4B)},
      {KEY_RIGHT, true, extended(0x4D)},
      {KEY_HOME, true, extended(0x47)},
      {KEY_END, true, extended(0x4F)},
      {KEY_PPAGE, true, extended(0x49)},
      {KEY_NPAGE, true, extended(0x51)},
      {KEY_IC, true, extended(0x52)},
      {KEY_DC, true, extended(0x53)},
      {KEY_A1, true, extended(0x47)},
      {KEY_C3, true, extended(0x51)},
      {KEY_ENTER, true, key(0x0D)},
      {KEY_BACKSPACE, true, key(0x08)},
      {KEY_MOUSE, true, NO_KEY},
      {KEY_SRIGHT, true, NO_KEY},  // modified keys have no DOS code here
      {'\r', false, key(0x0D)},
      {0x7F, false, key(0x08)},
      {0x08, false, key(0x08)},
      {'\t', false, key(0x09)},
      {0x03, false, key(0x03)},
      {0x1B, false, key(0x1B)},
      {'a', false, key('a')},
      {0x00, false, extended(0x03)},
      {0x00E9, false, key(0x82)},      // é
      {0x2554, false, key(0xC9)},      // ╔
      {0x263A, false, key(0x01)},      // ☺, the glyph of 01h
      {KEY_SRIGHT, false, key(0x9F)},  // the same number as a character: ƒ
      {0x20AC, false, NO_KEY},         // € is not in code page 437
      {0x4E2D, false, NO_KEY},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(dos_key(c.code, c.function_key), c.expected)
        << std::hex << "code " << c.code << (c.function_key ? " (key)" : " (character)");
  }
}

TEST(CursesColours, DepthFollowsColoursAndPairs) {
  EXPECT_EQ(colour_depth(false, 256, 65536), ColourDepth::mono);
  EXPECT_EQ(colour_depth(true, 256, 65536), ColourDepth::sixteen);
  EXPECT_EQ(colour_depth(true, 16, 128), ColourDepth::sixteen);
  EXPECT_EQ(colour_depth(true, 16, 127), ColourDepth::eight);
  EXPECT_EQ(colour_depth(true, 8, 64), ColourDepth::eight);
  EXPECT_EQ(colour_depth(true, 8, 63), ColourDepth::mono);
  EXPECT_EQ(colour_depth(true, 2, 64), ColourDepth::mono);
}

struct LookCase {
  uint8_t attribute;
  ColourDepth depth;
  PairColours colours;
  bool bold;
};

TEST(CursesColours, AttributesShowInTheirColours) {
  constexpr auto EIGHT = ColourDepth::eight;
  constexpr auto SIXTEEN = ColourDepth::sixteen;
  const std::vector<LookCase> cases = {
      {0x07, EIGHT, {COLOR_WHITE, COLOR_BLACK}, false},
      {0x0F, EIGHT, {COLOR_WHITE, COLOR_BLACK}, true},
      {0x70, EIGHT, {COLOR_BLACK, COLOR_WHITE}, false},
      {0x1E, EIGHT, {COLOR_YELLOW, COLOR_BLUE}, true},  // yellow is the PC's bright brown
      {0x41, EIGHT, {COLOR_BLUE, COLOR_RED}, false},
      {0xF0, EIGHT, {COLOR_BLACK, COLOR_WHITE}, false},  // blink is not shown
      {0x07, SIXTEEN, {COLOR_WHITE, COLOR_BLACK}, false},
      {0x0F, SIXTEEN, {COLOR_WHITE + 8, COLOR_BLACK}, false},
      {0x70, SIXTEEN, {COLOR_BLACK, COLOR_WHITE}, false},
      {0x08, SIXTEEN, {COLOR_BLACK + 8, COLOR_BLACK}, false},
      {0x1E, SIXTEEN, {COLOR_YELLOW + 8, COLOR_BLUE}, false},
      {0x63, SIXTEEN, {COLOR_CYAN, COLOR_YELLOW}, false},
  };
  for (const LookCase& c : cases) {
    const CellLook look = cell_look(c.attribute, c.depth);
    EXPECT_EQ(pair_colours(look.pair, c.depth), c.colours) << std::hex << int{c.attribute};
    EXPECT_EQ(look.bold, c.bold) << std::hex << int{c.attribute};
    EXPECT_FALSE(look.reverse);
  }
  // Pair 0 is the one ncurses fills in with assume_default_colors.
  EXPECT_EQ(cell_look(0x07, EIGHT).pair, 0);
  EXPECT_EQ(cell_look(0x07, SIXTEEN).pair, 0);
}

TEST(CursesColours, EveryColourCombinationHasAPairOfItsOwn) {
  for (const ColourDepth depth : {ColourDepth::eight, ColourDepth::sixteen}) {
    const int foregrounds = depth == ColourDepth::sixteen ? 16 : 8;
    std::set<short> pairs;
    for (int attribute = 0; attribute < 0x80; ++attribute) {
      if ((attribute & 0x0F) >= foregrounds) continue;
      const short pair = cell_look(static_cast<uint8_t>(attribute), depth).pair;
      EXPECT_GE(pair, 0);
      EXPECT_LT(pair, pair_count(depth));
      pairs.insert(pair);
    }
    EXPECT_EQ(pairs.size(), static_cast<std::size_t>(pair_count(depth)));
  }
}

TEST(CursesColours, MonochromeUsesBoldAndReverse) {
  const std::vector<std::pair<uint8_t, CellLook>> cases = {
      {0x07, {0, false, false}}, {0x0F, {0, true, false}}, {0x70, {0, false, true}},
      {0x7F, {0, true, true}},   {0x1E, {0, true, true}},  {0x80, {0, false, false}},
  };
  for (const auto& [attribute, look] : cases) {
    EXPECT_EQ(cell_look(attribute, ColourDepth::mono), look) << std::hex << int{attribute};
  }
}

TEST(CursesText, AsciiLookAlikes) {
  const std::vector<std::pair<uint8_t, char>> cases = {
      {0xC9, '+'}, {0xBB, '+'}, {0xC8, '+'}, {0xBC, '+'}, {0xDA, '+'}, {0xC5, '+'},
      {0xCD, '='}, {0xC4, '-'}, {0xBA, '|'}, {0xB3, '|'}, {0xB0, '#'}, {0xDB, '#'},
      {0xDF, '#'}, {'A', 'A'},  {'~', '~'},  {0x00, ' '}, {0xFF, ' '}, {0x01, '?'},
      {0x0D, '?'}, {0x7F, '?'}, {0x82, '?'}, {0xE0, '?'},
  };
  for (const auto& [byte, shown] : cases) EXPECT_EQ(ascii_look_alike(byte), shown) << int{byte};
  for (int byte = 0; byte < 256; ++byte) {
    const char shown = ascii_look_alike(static_cast<uint8_t>(byte));
    EXPECT_TRUE(shown >= 0x20 && shown < 0x7F) << "byte " << byte << " would send a control";
  }
}

machine::TextScreen screen_with(const std::vector<std::pair<uint8_t, std::string>>& rows) {
  machine::TextScreen screen(80, 25);
  for (const auto& [row, text] : rows) {
    for (std::size_t column = 0; column < text.size(); ++column) {
      screen.set_cursor(row, static_cast<uint8_t>(column));
      screen.write_char(static_cast<uint8_t>(text[column]), 0x70);
    }
  }
  return screen;
}

TEST(CursesText, FinalScreenStopsAtTheCursorRow) {
  machine::TextScreen screen = screen_with({{0, "\xC9\xCD\xBB A:"}, {2, "ok  \x01"}, {3, "gone"}});
  screen.set_cursor(2, 0);
  EXPECT_EQ(final_screen_text(screen, true), "╔═╗ A:\n\nok  ☺\n");
  EXPECT_EQ(final_screen_text(screen, false), "+=+ A:\n\nok  ?\n");

  screen.set_cursor(0, 79);
  EXPECT_EQ(final_screen_text(screen, true), "╔═╗ A:\n");
}

TEST(CursesText, FinalScreenWithTheCursorParkedBelowIsWhole) {
  machine::TextScreen screen = screen_with({{24, "last"}});
  screen.set_cursor(30, 0);
  EXPECT_EQ(final_screen_text(screen, true), std::string(24, '\n') + "last\n");
}

}  // namespace
}  // namespace kbox::host
