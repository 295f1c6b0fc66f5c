// A text screen shown through CursesTerminal, for the terminal tests: a box
// of double lines, a line in each attribute the utility uses, the glyphs of
// the control bytes, its own process id, and an echo of the DOS bytes of every
// key read, until ESC.
//
//   kbox_terminal_demo [--throw-on-x] [--rows-used N]
//
// With --throw-on-x the key 'x' throws, so that the terminal is given back
// by unwinding. With --rows-used N the terminal needs only N rows, and the
// screen's last row holds text that a terminal of fewer rows cannot show. Exit status: 0 after ESC, 2 when the terminal cannot be
// opened, 3 after the throw, 4 at the end of input.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/curses_terminal.h"
#include "machine/text_screen.h"

namespace {

using kbox::machine::TextScreen;

constexpr uint8_t ATTR_NORMAL = 0x07;
constexpr uint8_t ATTR_BRIGHT = 0x0F;
constexpr uint8_t ATTR_REVERSE = 0x70;

constexpr uint8_t KEY_ROW_FIRST = 9;
constexpr uint8_t KEY_ROW_LAST = 12;
constexpr uint8_t KEY_COLUMN = 6;

void put(TextScreen& screen, uint8_t row, uint8_t column, std::string_view bytes,
         uint8_t attribute) {
  for (const char byte : bytes) {
    screen.set_cursor(row, column++);
    screen.write_char(static_cast<uint8_t>(byte), attribute);
  }
}

void draw_box(TextScreen& screen) {
  const std::string across(38, '\xCD');
  put(screen, 0, 0, "\xC9" + across + "\xBB", ATTR_NORMAL);
  put(screen, 1, 0, "\xBA", ATTR_NORMAL);
  put(screen, 1, 2, "Attribute 07h: light grey on black", ATTR_NORMAL);
  put(screen, 1, 39, "\xBA", ATTR_NORMAL);
  put(screen, 2, 0, "\xBA", ATTR_NORMAL);
  put(screen, 2, 2, "Attribute 0Fh: bright white", ATTR_BRIGHT);
  put(screen, 2, 39, "\xBA", ATTR_NORMAL);
  put(screen, 3, 0, "\xBA", ATTR_NORMAL);
  put(screen, 3, 2, "Attribute 70h: black on light grey", ATTR_REVERSE);
  put(screen, 3, 39, "\xBA", ATTR_NORMAL);
  put(screen, 4, 0, "\xC8" + across + "\xBC", ATTR_NORMAL);
}

void draw(TextScreen& screen) {
  draw_box(screen);
  std::string glyphs;
  for (int byte = 0x01; byte <= 0x1F; ++byte) glyphs.push_back(static_cast<char>(byte));
  glyphs.push_back('\x7F');
  put(screen, 6, 0, "Glyphs:", ATTR_NORMAL);
  put(screen, 6, 8, glyphs, ATTR_NORMAL);
  put(screen, 7, 0, "Process " + std::to_string(getpid()), ATTR_NORMAL);
  put(screen, KEY_ROW_FIRST, 0, "Keys:", ATTR_NORMAL);
  screen.set_cursor(KEY_ROW_FIRST, KEY_COLUMN);
}

// Appends "XX " at the cursor, going on to the next key row at the edge and
// starting again at the top when the rows are full.
void echo(TextScreen& screen, uint8_t key) {
  static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  kbox::machine::CursorPosition at = screen.cursor();
  if (at.column + 2 > screen.columns()) {
    at = {static_cast<uint8_t>(at.row + 1), KEY_COLUMN};
    if (at.row > KEY_ROW_LAST) {
      at.row = KEY_ROW_FIRST;
      for (uint8_t row = KEY_ROW_FIRST; row <= KEY_ROW_LAST; ++row) {
        screen.scroll_up(0, ATTR_NORMAL, row, KEY_COLUMN, row,
                         static_cast<uint8_t>(screen.columns() - 1));
      }
    }
  }
  const std::string text = {HEX_DIGITS[key >> 4], HEX_DIGITS[key & 0x0F]};
  put(screen, at.row, at.column, text, ATTR_BRIGHT);
  screen.set_cursor(at.row, static_cast<uint8_t>(at.column + 3));
}

int echo_keys(TextScreen& screen, bool throw_on_x, uint8_t rows_used) {
  const auto opened = kbox::host::CursesTerminal::open(screen, rows_used);
  if (!opened) {
    std::fprintf(stderr, "kbox_terminal_demo: %s\n", opened.error().message.c_str());
    return 2;
  }
  const auto& terminal = *opened;
  for (;;) {
    const std::optional<uint8_t> key = terminal->next_key();
    if (!key) return 4;
    echo(screen, *key);
    if (*key == 'x' && throw_on_x) throw std::runtime_error("the x key");
    if (*key == 0x1B) break;
  }
  terminal->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool throw_on_x = false;
  uint8_t rows_used = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--throw-on-x") throw_on_x = true;
    if (arg == "--rows-used" && i + 1 < argc) rows_used = static_cast<uint8_t>(std::stoi(argv[++i]));
  }
  TextScreen screen(80, 25);
  draw(screen);
  if (rows_used != 0) {
    put(screen, 24, 0, "The last row", ATTR_NORMAL);
    screen.set_cursor(KEY_ROW_FIRST, KEY_COLUMN);
  }
  try {
    return echo_keys(screen, throw_on_x, rows_used);
  } catch (const std::runtime_error& thrown) {
    std::printf("unwound from %s\n", thrown.what());
    return 3;
  }
}
