// The interactive front end: the simulated text screen drawn in a real
// terminal through ncurses, and the terminal's keys as DOS key bytes.
//
// The screen sits at the top-left corner of the terminal. Each cell shows its
// code page 437 glyph (ASCII look-alikes for box drawing, '?' for the rest,
// when the locale is not UTF-8) in the colours of its text-mode attribute.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "machine/keyboard.h"
#include "machine/text_screen.h"

namespace kbox::host {

/// How many colours the terminal gives a text-mode attribute.
enum class ColourDepth : uint8_t {
  mono = 0,     ///< no colours: bold and reverse only
  eight = 1,    ///< 8 colours; a bright foreground is drawn bold
  sixteen = 2,  ///< 16 colours: the bright ones are their own
};

/// 16 colours need 16 x 8 pairs and 8 colours 8 x 8; with fewer a depth is
/// not usable.
ColourDepth colour_depth(bool has_colours, int colours, int colour_pairs);

/// A text-mode attribute as the terminal shows it. Bit 7 (blink) is not shown.
struct CellLook {
  short pair = 0;  ///< ncurses colour pair; always 0 on a monochrome terminal
  bool bold = false;
  bool reverse = false;
  bool operator==(const CellLook&) const = default;
};
CellLook cell_look(uint8_t attribute, ColourDepth depth);

/// The ncurses colour numbers of a pair that cell_look hands out. Pair 0 is
/// light grey on black, the attribute 07h of a cleared screen.
struct PairColours {
  short foreground = 0;
  short background = 0;
  bool operator==(const PairColours&) const = default;
};
PairColours pair_colours(short pair, ColourDepth depth);
/// The pairs cell_look uses at `depth`, pair 0 included.
short pair_count(ColourDepth depth);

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

class CursesTerminal final : public machine::KeySource {
 public:
  /// Takes the terminal: standard input and output when both are one, else
  /// /dev/tty. Nothing, with a plain message in `error`, when it cannot
  /// ("the terminal is 70x20; carve needs at least 80x25"): not a terminal,
  /// no terminfo entry, too small, or another CursesTerminal is open.
  /// `screen` must outlive the terminal. Sets the locale from the
  /// environment. Until close(), a fatal signal left at its default action
  /// (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT and the crash signals)
  /// restores the terminal before the process dies of it, as does exit().
  static std::unique_ptr<CursesTerminal> open(const machine::TextScreen& screen,
                                              std::string& error);
  ~CursesTerminal() override;
  CursesTerminal(const CursesTerminal&) = delete;
  CursesTerminal& operator=(const CursesTerminal&) = delete;

  /// Redraws if the screen changed, then waits for a key. An extended key
  /// gives 00h, then its scan code on the next call. ESC is a key once
  /// nothing follows it within 25 ms (ESCDELAY, when set, rules instead);
  /// what does follow at once is dropped with it: an escape sequence no
  /// terminfo entry names, or an Alt chord. Keys typed while the terminal is
  /// too small to show the screen are dropped too. Nothing at the end of
  /// input or once closed.
  std::optional<uint8_t> next_key() override;
  /// Drops the keys typed ahead, the scan code of a half-read extended key
  /// too.
  void discard_typed_ahead() override;
  /// Draws the screen and its cursor now.
  void redraw();
  /// Ends ncurses, restores the terminal and leaves the final screen on it
  /// (final_screen_text where the terminal had an alternate screen to leave),
  /// with the cursor on the line after the cursor row, where the shell's
  /// prompt then comes as DOS's would. Idempotent.
  void close();

 private:
  CursesTerminal(const machine::TextScreen& screen, std::unique_ptr<CursesSession> session);
  void draw_cells();
  void place_cursor();
  void show_too_small();
  void handle_resize();
  /// After an ESC: true when it started a sequence ncurses does not know or
  /// an Alt chord, which are then dropped.
  bool escape_began_sequence();

  const machine::TextScreen& screen_;
  std::unique_ptr<CursesSession> session_;
  uint64_t drawn_version_ = 0;
  bool fits_ = true;  ///< the terminal is big enough to show the screen
  std::optional<uint8_t> pending_scan_code_;
};

}  // namespace kbox::host
