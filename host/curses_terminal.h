// The interactive front end: the simulated text screen drawn in a real
// terminal through ncurses, and the terminal's keys as DOS key bytes.
//
// The screen sits at the top-left corner of the terminal. Each cell shows its
// code page 437 glyph (ASCII look-alikes for box drawing, '?' for the rest,
// when the locale is not UTF-8) in the colours of its text-mode attribute
// (bold and reverse only when NO_COLOR is set). A terminal with fewer rows
// than the screen shows the rows it has, as long as it has those the program
// uses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/error.h"
#include "machine/keyboard.h"
#include "machine/text_screen.h"
#include "machine/wait_display.h"

namespace kbox::host {

/// The DOS bytes of one key: an ASCII key is one byte, an extended key 00h
/// and its scan code.
struct DosKey {
  std::array<uint8_t, 2> bytes{};
  uint8_t length = 0;  ///< 0: a key DOS has no code for
  bool operator==(const DosKey&) const = default;
};
/// A key as ncurses get_wch returns it: `function_key` when it said
/// KEY_CODE_YES (then `code` is a KEY_ value), else `code` is a character.
DosKey dos_key(uint32_t code, bool function_key);

/// What stands for a code page 437 byte where the terminal cannot show
/// Unicode: ASCII as itself, box drawing as + - = |, shades and blocks as
/// '#', blanks as ' ', everything else '?'.
char ascii_look_alike(uint8_t character);

/// The screen as DOS leaves it for the next prompt: the rows down to the
/// cursor row, trailing blanks trimmed, each ended by '\n'; UTF-8, or
/// ascii_look_alike text when `utf8` is false. Attributes are not shown.
std::string final_screen_text(const machine::TextScreen& screen, bool utf8);

struct CursesSession;  ///< ncurses' state, kept out of this header

class CursesTerminal final : public machine::KeySource, public machine::WaitDisplay {
 public:
  /// Takes the terminal: standard input and output when both are one, else
  /// /dev/tty. ErrorKind::unavailable, with a plain message, when it cannot
  /// ("the terminal is 70x20; carve needs at least 80x24"): not a terminal,
  /// no terminfo entry, too small, or another CursesTerminal is open.
  /// `screen` must outlive the terminal; `rows_used` of its rows (all when
  /// 0) are what the terminal must have at least. Sets the locale from the
  /// environment. Until close(), a fatal signal left at its default action
  /// (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT and the crash signals)
  /// restores the terminal before the process dies of it, as does exit().
  static machine::Result<std::unique_ptr<CursesTerminal>> open(const machine::TextScreen& screen,
                                                               uint8_t rows_used = 0);
  ~CursesTerminal() override;
  CursesTerminal(const CursesTerminal&) = delete;
  CursesTerminal& operator=(const CursesTerminal&) = delete;

  /// Redraws if the screen changed, then waits for a key. An extended key
  /// gives 00h, then its scan code on the next call. ESC is a key once
  /// nothing follows it within 25 ms (ESCDELAY, when set, rules instead) or
  /// a character follows at once (keys sent together); an escape sequence
  /// no terminfo entry names is dropped, as is ESC before a key ncurses
  /// decodes (Alt and a function key). Keys typed while the terminal is
  /// too small to show the screen are dropped too. Ctrl-Z suspends the
  /// process (the terminal given back meanwhile) and the screen is drawn
  /// anew when it continues. Nothing at the end of input or once closed.
  std::optional<uint8_t> next_key() override;
  /// The keys typed so far, without waiting, as DOS bytes (the scan code of
  /// a half-read extended key first).
  std::vector<uint8_t> keys_typed() override;
  /// Draws the screen and its cursor now.
  void redraw();
  /// Draws the screen if it changed since it was last drawn.
  void show_changes() override;
  /// Ends ncurses, restores the terminal and leaves the final screen on it
  /// (final_screen_text where the terminal had an alternate screen to leave),
  /// with the cursor on the line after the cursor row, where the shell's
  /// prompt then comes as DOS's would. Idempotent.
  void close();

 private:
  CursesTerminal(const machine::TextScreen& screen, std::unique_ptr<CursesSession> session);
  enum class Read : uint8_t { key, none, end };
  /// One key from the terminal; `wait` false: only what has come already.
  Read read_key(bool wait, DosKey& key);
  void draw_cells();
  /// The notice on the last row when rows with text do not fit.
  void draw_hidden_rows_notice();
  void place_cursor();
  void suspend();
  void show_too_small();
  void handle_resize();
  /// After an ESC: true when it started a sequence ncurses does not know or
  /// an Alt chord, which are then dropped.
  bool escape_began_sequence();

  const machine::TextScreen& screen_;
  std::unique_ptr<CursesSession> session_;
  uint64_t drawn_version_ = 0;
  uint8_t rows_used_ = 0;
  uint8_t rows_shown_ = 0;  ///< the screen's rows the terminal has
  bool fits_ = true;        ///< the terminal is big enough to show the screen
  std::optional<uint8_t> pending_scan_code_;
};

}  // namespace kbox::host
