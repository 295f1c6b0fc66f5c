// The text-mode screen of the simulated PC: page 0 of an 80x25 or 40x25
// colour text mode, as character and attribute cells, with the BIOS video
// services the programs call and the teletype that DOS console output goes
// through.
//
// The cursor may be set anywhere a byte reaches; a real adapter's memory is
// linear, so a position past the last column would land on the next row. We
// keep such a position but drop what is written there, which makes a stray
// position show up as a missing character rather than one on the wrong row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kbox::machine {

struct Cell {
  uint8_t character = 0x20;
  uint8_t attribute = 0x07;
  bool operator==(const Cell&) const = default;
};

struct CursorPosition {
  uint8_t row = 0;
  uint8_t column = 0;
  bool operator==(const CursorPosition&) const = default;
};

class TextScreen {
 public:
  static constexpr uint8_t BLANK = 0x20;
  /// Light grey on black: the attribute of a cleared screen.
  static constexpr uint8_t NORMAL_ATTRIBUTE = 0x07;

  /// A blank screen (20h, attribute 07h) with the cursor at the top left.
  TextScreen(uint8_t columns, uint8_t rows);

  uint8_t columns() const { return columns_; }
  uint8_t rows() const { return rows_; }

  /// INT 10h 02h. An off-screen position is kept; writes there are dropped.
  void set_cursor(uint8_t row, uint8_t column);
  /// INT 10h 09h, count 1: the cursor does not move.
  void write_char(uint8_t character, uint8_t attribute);
  /// INT 10h 06h: moves the window's rows up by `lines`, blanking the rows
  /// uncovered with `attribute`; 0 lines, or as many as the window has or
  /// more, blank the whole window. The window is clamped to the screen.
  void scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left, uint8_t bottom,
                 uint8_t right);

  /// One byte of DOS console output. CR, LF, BS and BEL act; every other
  /// byte is drawn as its glyph, keeping the cell's attribute, and advances
  /// the cursor, wrapping after the last column. A line feed from the last
  /// row, or from below it, scrolls the screen and leaves the cursor on the
  /// last row.
  void teletype(uint8_t character);

  /// A cell off the screen reads as a blank.
  Cell cell(uint8_t row, uint8_t column) const;
  CursorPosition cursor() const { return cursor_; }

  /// The screen as UTF-8: every row, trailing blanks trimmed, each ended by
  /// '\n'. Attributes are not shown.
  std::string dump_text() const;

  /// Grows with every change of a cell or of the cursor, so that a renderer
  /// redraws only when it differs from what it drew last.
  uint64_t version() const { return version_; }

 private:
  bool on_screen(uint8_t row, uint8_t column) const { return row < rows_ && column < columns_; }
  Cell& at(uint8_t row, uint8_t column);
  void line_feed();

  uint8_t columns_ = 80;
  uint8_t rows_ = 25;
  std::vector<Cell> cells_;
  CursorPosition cursor_;
  uint64_t version_ = 0;
};

}  // namespace kbox::machine
