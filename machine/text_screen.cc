/*
 * Holds the screen as one row-major run of cells beside a cursor that may lie outside it. Console
 * bytes go through teletype, which draws or moves the cursor and leaves row changes to line_feed,
 * which calls scroll_up at the bottom. The version counter ties this to a renderer: setting the
 * same cursor or cell again leaves it alone, while a teletype byte other than BEL raises it.
 */
#include "machine/text_screen.h"

#include <algorithm>
#include <cassert>
#include <cstddef>

#include "machine/cp437.h"

namespace kbox::machine {

namespace {

constexpr uint8_t CARRIAGE_RETURN = 0x0D;
constexpr uint8_t LINE_FEED = 0x0A;
constexpr uint8_t BACKSPACE = 0x08;
constexpr uint8_t BELL = 0x07;

}  // namespace

TextScreen::TextScreen(uint8_t columns, uint8_t rows)
    : columns_(columns), rows_(rows), cells_(std::size_t{columns} * rows) {
  assert(columns > 0 && rows > 0);
}

// Unchecked: the caller makes sure the position is on screen, since column 80 of an 80-column row
// would index the next row's first cell.
Cell& TextScreen::at(uint8_t row, uint8_t column) {
  return cells_[std::size_t{row} * columns_ + column];
}

Cell TextScreen::cell(uint8_t row, uint8_t column) const {
  if (!on_screen(row, column)) return Cell{};
  return cells_[std::size_t{row} * columns_ + column];
}

void TextScreen::set_cursor(uint8_t row, uint8_t column) {
  const CursorPosition position{row, column};
  if (position == cursor_) return;
  cursor_ = position;
  ++version_;
}

void TextScreen::write_char(uint8_t character, uint8_t attribute) {
  if (!on_screen(cursor_.row, cursor_.column)) return;
  Cell& target = at(cursor_.row, cursor_.column);
  const Cell written{character, attribute};
  if (target == written) return;
  target = written;
  ++version_;
}

void TextScreen::scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                           uint8_t bottom, uint8_t right) {
  bottom = std::min<uint8_t>(bottom, static_cast<uint8_t>(rows_ - 1));
  right = std::min<uint8_t>(right, static_cast<uint8_t>(columns_ - 1));
  if (top > bottom || left > right) return;
  const int height = bottom - top + 1;
  // For a window of rows 5 to 9 the height is 5: 2 lines move row 7 to row 5 and blank rows 8 and
  // 9, while 0 lines give a shift of 5, so no row has a source.
  const int shift = (lines == 0 || lines >= height) ? height : lines;
  // Going from the top down reads each source row before it is overwritten.
  for (int row = top; row <= bottom; ++row) {
    const int source = row + shift;
    for (int column = left; column <= right; ++column) {
      const auto c = static_cast<uint8_t>(column);
      at(static_cast<uint8_t>(row), c) =
          source <= bottom ? at(static_cast<uint8_t>(source), c) : Cell{BLANK, attribute};
    }
  }
  ++version_;
}

void TextScreen::line_feed() {
  // The sum is an int, so a cursor row of 255 gives 256 and scrolls instead of wrapping to 0.
  if (cursor_.row + 1 >= rows_) {
    scroll_up(1, NORMAL_ATTRIBUTE, 0, 0, static_cast<uint8_t>(rows_ - 1),
              static_cast<uint8_t>(columns_ - 1));
    cursor_.row = static_cast<uint8_t>(rows_ - 1);
  } else {
    ++cursor_.row;
  }
}

void TextScreen::teletype(uint8_t character) {
  switch (character) {
    case BELL:
      return;
    case CARRIAGE_RETURN:
      cursor_.column = 0;
      break;
    case LINE_FEED:
      line_feed();
      break;
    case BACKSPACE:
      if (cursor_.column > 0) --cursor_.column;
      break;
    default:
      // DOS output writes the character alone; the cell keeps its colour.
      if (on_screen(cursor_.row, cursor_.column)) {
        at(cursor_.row, cursor_.column).character = character;
      }
      if (cursor_.column + 1 >= columns_) {
        cursor_.column = 0;
        line_feed();
      } else {
        ++cursor_.column;
      }
      break;
  }
  ++version_;
}

std::string TextScreen::dump_text() const {
  std::string out;
  for (uint8_t row = 0; row < rows_; ++row) {
    // A row of blanks trims back to its first cell and leaves only the newline.
    const auto first = cells_.begin() + static_cast<std::ptrdiff_t>(std::size_t{row} * columns_);
    auto end = first + columns_;
    // 00h draws as a blank, so it trims like one.
    while (end != first && ((end - 1)->character == BLANK || (end - 1)->character == 0x00)) --end;
    for (auto it = first; it != end; ++it) append_utf8(out, it->character);
    out.push_back('\n');
  }
  return out;
}

}  // namespace kbox::machine
