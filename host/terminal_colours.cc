#include "host/terminal_colours.h"

#include <array>
#include <cstdlib>

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace kbox::host {

namespace {

// The PC's colour numbers (blue is 1, red 4) in ncurses' ANSI order.
constexpr std::array<short, 8> CURSES_COLOUR_OF_PC = {
    COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE,
};

}  // namespace

ColourDepth colour_depth(bool has_colours, int colours, int colour_pairs) {
  if (!has_colours) return ColourDepth::mono;
  if (colours >= 16 && colour_pairs >= 16 * 8) return ColourDepth::sixteen;
  if (colours >= 8 && colour_pairs >= 8 * 8) return ColourDepth::eight;
  return ColourDepth::mono;
}

bool colours_declined() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour != nullptr && *no_colour != '\0';
}

// Pairs are numbered background-major with the foreground's bits flipped, so
// that pair 0, which ncurses keeps for the default colours, is light grey on
// black.
CellLook cell_look(uint8_t attribute, ColourDepth depth) {
  const int foreground = attribute & 0x0F;
  const int background = (attribute >> 4) & 0x07;
  const bool bright = (foreground & 0x08) != 0;
  switch (depth) {
    case ColourDepth::mono: return {0, bright, background != 0};
    case ColourDepth::eight:
      return {static_cast<short>(background * 8 + ((foreground & 7) ^ 7)), bright, false};
    case ColourDepth::sixteen:
      return {static_cast<short>(background * 16 + (foreground ^ 7)), false, false};
  }
  return {};
}

PairColours pair_colours(short pair, ColourDepth depth) {
  switch (depth) {
    case ColourDepth::mono: break;
    case ColourDepth::eight:
      return {CURSES_COLOUR_OF_PC[static_cast<std::size_t>((pair % 8) ^ 7)],
              CURSES_COLOUR_OF_PC[static_cast<std::size_t>(pair / 8)]};
    case ColourDepth::sixteen: {
      const int foreground = (pair % 16) ^ 7;
      const short bright = (foreground & 8) != 0 ? 8 : 0;
      return {static_cast<short>(CURSES_COLOUR_OF_PC[static_cast<std::size_t>(foreground & 7)] +
                                 bright),
              CURSES_COLOUR_OF_PC[static_cast<std::size_t>(pair / 16)]};
    }
  }
  return {COLOR_WHITE, COLOR_BLACK};
}

short pair_count(ColourDepth depth) {
  switch (depth) {
    case ColourDepth::mono: return 1;
    case ColourDepth::eight: return 8 * 8;
    case ColourDepth::sixteen: return 16 * 8;
  }
  return 1;
}

}  // namespace kbox::host
