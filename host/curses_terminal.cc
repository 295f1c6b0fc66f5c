#include "host/curses_terminal.h"

#include <errno.h>
#include <langinfo.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "host/terminal_colours.h"
#include "host/terminal_signals.h"
#include "machine/cp437.h"

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace kbox::host {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr wint_t CTRL_Z = 0x1A;
// ESC alone is answered at once: a person does not type the rest of a
// sequence within this many milliseconds.
constexpr int ESCAPE_DELAY_MS = 25;


std::string_view terminfo_string(const char* capability) {
  const char* value = tigetstr(capability);
  // tigetstr answers (char*)-1 for a name that is not a string capability.
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  return value;
}

void arm_signal_restore_from_terminfo() {
  std::string reset;
  for (const char* capability : {"sgr0", "cnorm", "rmkx", "rmcup"})
    reset += terminfo_string(capability);
  arm_signal_restore(reset);
}

std::string size_text(int columns, int rows) {
  return std::to_string(columns) + "x" + std::to_string(rows);
}

// Padding marks ("$<5>") are for tputs to turn into delays; written as they
// are they would show.
std::string without_padding(std::string_view sequence) {
  std::string out;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (sequence.substr(i, 2) == "$<") {
      const std::size_t end = sequence.find('>', i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out.push_back(sequence[i]);
  }
  return out;
}

/// Defined at the end of the file, after <term.h>.
bool terminfo_entry_exists(const std::string& type, int fd);

bool locale_is_utf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::string_view(codeset) == "UTF-8";
}

}  // namespace

struct CursesSession {
  SCREEN* curses = nullptr;
  std::FILE* tty = nullptr;  ///< opened here when standard input or output is not the terminal
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  std::string type;  ///< TERM
  ColourDepth depth = ColourDepth::mono;
  bool utf8 = false;
  bool alternate_screen = false;  ///< the terminal puts back what it showed before
};

namespace {

using machine::Error;
using machine::ErrorKind;
using machine::Result;

Error unusable(std::string message) { return {ErrorKind::unavailable, std::move(message)}; }

Result<void> take_streams(CursesSession& s) {
  if (isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1) {
    s.in = stdin;
    s.out = stdout;
  } else if ((s.tty = std::fopen("/dev/tty", "r+")) != nullptr) {
    s.in = s.tty;
    s.out = s.tty;
  } else {
    return unusable(
        "not a terminal: standard input and output are not one, and there is no /dev/tty");
  }
  const char* type = std::getenv("TERM");
  s.type = type != nullptr ? type : "";
  if (s.type.empty()) return unusable("TERM is not set, so the terminal's type is unknown");
  return {};
}

void release_streams(CursesSession& s) {
  if (s.tty != nullptr) std::fclose(s.tty);
  s.tty = nullptr;
  set_terminal_taken(false);
}

Result<void> start_curses(CursesSession& s) {
  if (Result<void> taken = take_streams(s); !taken) {
    release_streams(s);
    return taken;
  }
  if (!terminfo_entry_exists(s.type, fileno(s.out))) {
    release_streams(s);
    return unusable("no terminfo entry for the terminal type \"" + s.type + "\" (TERM)");
  }
  termios saved{};
  tcgetattr(fileno(s.in), &saved);
  install_signal_restore(fileno(s.out), saved);
  set_terminal_taken(true);
  s.curses = newterm(nullptr, s.out, s.in);
  if (s.curses == nullptr) {
    remove_signal_restore();
    release_streams(s);
    return unusable("cannot start ncurses on the terminal");
  }
  set_term(s.curses);
  arm_signal_restore_from_terminfo();
  return {};
}

void end_curses(CursesSession& s) {
  delscreen(s.curses);
  s.curses = nullptr;
  release_streams(s);
}

Result<void> terminal_fits(const CursesSession& s, int columns_needed, int rows_needed) {
  if (terminfo_string("cup").empty()) {
    return unusable("the terminal type \"" + s.type + "\" cannot place the cursor");
  }
  int rows = 0;
  int columns = 0;
  getmaxyx(stdscr, rows, columns);
  if (columns >= columns_needed && rows >= rows_needed) return {};
  return unusable("the terminal is " + size_text(columns, rows) + "; " +
                  program_invocation_short_name + " needs at least " +
                  size_text(columns_needed, rows_needed));
}

void set_up_modes(CursesSession& s) {
  raw();  // Ctrl-C is a key (03h) that DOS acts on, not a signal
  noecho();
  nonl();  // Enter is CR, as on a PC
  keypad(stdscr, TRUE);
  if (std::getenv("ESCDELAY") == nullptr) set_escdelay(ESCAPE_DELAY_MS);
  s.utf8 = locale_is_utf8();
  s.alternate_screen = !terminfo_string("smcup").empty();
  if (colours_declined()) return;  // a monochrome screen: bold and reverse
  const bool colours = has_colors() && start_color() == OK;
  s.depth = colour_depth(colours, colours ? COLORS : 0, colours ? COLOR_PAIRS : 0);
  if (s.depth == ColourDepth::mono) return;
  assume_default_colors(COLOR_WHITE, COLOR_BLACK);
  for (short pair = 1; pair < pair_count(s.depth); ++pair) {
    const PairColours colours_of_pair = pair_colours(pair, s.depth);
    init_pair(pair, colours_of_pair.foreground, colours_of_pair.background);
  }
}

bool is_blank(uint8_t character) { return ascii_look_alike(character) == ' '; }

}  // namespace

Result<std::unique_ptr<CursesTerminal>> CursesTerminal::open(const machine::TextScreen& screen,
                                                             uint8_t rows_used) {
  if (terminal_taken()) return unusable("the terminal is already taken by another screen");
  if (rows_used == 0 || rows_used > screen.rows()) rows_used = screen.rows();
  std::setlocale(LC_ALL, "");
  auto session = std::make_unique<CursesSession>();
  if (Result<void> started = start_curses(*session); !started) return std::move(started).error();
  if (Result<void> fits = terminal_fits(*session, screen.columns(), rows_used); !fits) {
    endwin();
    remove_signal_restore();
    end_curses(*session);
    return std::move(fits).error();
  }
  set_up_modes(*session);
  std::unique_ptr<CursesTerminal> terminal(new CursesTerminal(screen, std::move(session)));
  terminal->rows_used_ = rows_used;
  terminal->handle_resize();
  return terminal;
}

CursesTerminal::CursesTerminal(const machine::TextScreen& screen,
                               std::unique_ptr<CursesSession> session)
    : screen_(screen), session_(std::move(session)) {}

CursesTerminal::~CursesTerminal() { close(); }

std::optional<uint8_t> CursesTerminal::next_key() {
  if (!session_) return std::nullopt;
  if (pending_scan_code_) {
    const uint8_t scan = *pending_scan_code_;
    pending_scan_code_.reset();
    return scan;
  }
  DosKey key;
  if (read_key(true, key) != Read::key) return std::nullopt;  // end of input
  if (key.length == 2) pending_scan_code_ = key.bytes[1];
  return key.bytes[0];
}

std::vector<uint8_t> CursesTerminal::keys_typed() {
  std::vector<uint8_t> keys;
  if (!session_) return keys;
  if (pending_scan_code_) keys.push_back(*std::exchange(pending_scan_code_, std::nullopt));
  DosKey key;
  while (read_key(false, key) == Read::key) {
    keys.insert(keys.end(), key.bytes.begin(), key.bytes.begin() + key.length);
  }
  return keys;
}

CursesTerminal::Read CursesTerminal::read_key(bool wait, DosKey& key) {
  const int wait_ms = wait ? -1 : 0;
  timeout(wait_ms);
  for (;;) {
    if (wait) show_changes();
    wint_t code = 0;
    errno = 0;
    const int kind = get_wch(&code);
    if (kind == ERR) {
      if (errno == EINTR) continue;
      return wait ? Read::end : Read::none;
    }
    const bool function_key = kind == KEY_CODE_YES;
    if (function_key && code == static_cast<wint_t>(KEY_RESIZE)) {
      handle_resize();
      continue;
    }
    if (!function_key && code == CTRL_Z) {
      suspend();
      timeout(wait_ms);
      continue;
    }
    // Keys are for a screen the user can see.
    if (!fits_) continue;
    if (!function_key && code == ESC && escape_began_sequence()) {
      timeout(wait_ms);
      continue;
    }
    timeout(wait_ms);
    key = dos_key(code, function_key);
    if (key.length != 0) return Read::key;
  }
}

bool CursesTerminal::escape_began_sequence() {
  timeout(0);
  wint_t next = 0;
  const int kind = get_wch(&next);
  bool dropped = false;
  if (kind == OK && next == ESC) {
    unget_wch(static_cast<wchar_t>(next));
  } else if (kind == KEY_CODE_YES) {
    // A key ncurses knows straight after ESC is Alt and that key.
    dropped = next != static_cast<wint_t>(KEY_RESIZE);
    if (!dropped) ungetch(static_cast<int>(next));
  } else if (kind == OK && (next == '[' || next == 'O')) {
    dropped = true;
    // CSI: parameter and intermediate bytes (20h-3Fh), then one final byte;
    // SS3 ('O'): one byte.
    if (next == '[') {
      while (get_wch(&next) == OK && next >= 0x20 && next <= 0x3F) {
      }
    } else {
      get_wch(&next);
    }
  } else if (kind == OK) {
    // Keys pasted or sent together: ESC and the key after it are two keys.
    // Alt and a character sends the same bytes and so arrives as the two.
    unget_wch(static_cast<wchar_t>(next));
  }
  return dropped;
}

void CursesTerminal::show_changes() {
  if (session_ && fits_ && screen_.version() != drawn_version_) redraw();
}

void CursesTerminal::redraw() {
  if (!session_) return;
  drawn_version_ = screen_.version();
  if (!fits_) {
    show_too_small();
    return;
  }
  draw_cells();
  draw_hidden_rows_notice();
  place_cursor();
  refresh();
}

void CursesTerminal::draw_cells() {
  const CursesSession& s = *session_;
  for (uint8_t row = 0; row < rows_shown_; ++row) {
    for (uint8_t column = 0; column < screen_.columns(); ++column) {
      const machine::Cell cell = screen_.cell(row, column);
      const CellLook look = cell_look(cell.attribute, s.depth);
      const char32_t shown = s.utf8 ? machine::glyph(cell.character)
                                    : static_cast<unsigned char>(ascii_look_alike(cell.character));
      const std::array<wchar_t, 2> text = {static_cast<wchar_t>(shown), L'\0'};
      attr_t attributes = A_NORMAL;
      if (look.bold) attributes |= A_BOLD;
      if (look.reverse) attributes |= A_REVERSE;
      cchar_t drawn{};
      setcchar(&drawn, text.data(), attributes, look.pair, nullptr);
      // The bottom-right cell of a terminal just the screen's size cannot take
      // the cursor past it; the cell is written all the same.
      mvadd_wch(row, column, &drawn);
    }
  }
}

// Text the program put on rows the terminal does not have is not lost
// silently: the last row says where it is.
void CursesTerminal::draw_hidden_rows_notice() {
  if (rows_shown_ == 0 || rows_shown_ >= screen_.rows()) return;
  bool hidden_text = false;
  for (uint8_t row = rows_shown_; row < screen_.rows() && !hidden_text; ++row) {
    for (uint8_t column = 0; column < screen_.columns(); ++column) {
      if (!is_blank(screen_.cell(row, column).character)) {
        hidden_text = true;
        break;
      }
    }
  }
  if (!hidden_text) return;
  const int last = screen_.rows() - 1;
  std::string notice = rows_shown_ == last ? "row " + std::to_string(last)
                                           : "rows " + std::to_string(rows_shown_) + "-" +
                                                 std::to_string(last);
  notice += " hidden: enlarge to " + size_text(screen_.columns(), screen_.rows());
  notice.resize(screen_.columns(), ' ');
  attrset(A_REVERSE);
  mvaddstr(rows_shown_ - 1, 0, notice.c_str());
  attrset(A_NORMAL);
}

void CursesTerminal::place_cursor() {
  const machine::CursorPosition cursor = screen_.cursor();
  // The BIOS cursor may be parked off the screen, which hides it.
  if (cursor.row < rows_shown_ && cursor.column < screen_.columns()) {
    move(cursor.row, cursor.column);
    curs_set(1);
  } else {
    curs_set(0);
  }
}

void CursesTerminal::show_too_small() {
  erase();
  const std::string notice = "enlarge the terminal to " + size_text(screen_.columns(), rows_used_);
  mvaddstr(0, 0, notice.c_str());
  refresh();
}

void CursesTerminal::handle_resize() {
  int rows = 0;
  int columns = 0;
  getmaxyx(stdscr, rows, columns);
  fits_ = columns >= screen_.columns() && rows >= rows_used_;
  rows_shown_ = static_cast<uint8_t>(std::clamp(rows, 0, static_cast<int>(screen_.rows())));
  erase();  // what lay beyond the screen, or the notice
  redraw();
}

// Ctrl-Z stops the process as a shell's job: the terminal is the shell's
// until `fg`, which redraws everything.
void CursesTerminal::suspend() {
  endwin();
  disarm_signal_restore();
  struct sigaction stop {};
  struct sigaction previous {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &previous);
  raise(SIGTSTP);  // returns once the process continues
  sigaction(SIGTSTP, &previous, nullptr);
  arm_signal_restore_from_terminfo();
  clearok(curscr, TRUE);
  handle_resize();
}

void CursesTerminal::close() {
  if (!session_) return;
  CursesSession& s = *session_;
  // Without an alternate screen the terminal keeps what ncurses drew: the
  // final screen itself, once it is up to date.
  const bool screen_stays = !s.alternate_screen && fits_;
  if (screen_stays) {
    redraw();
  } else if (!s.alternate_screen) {
    erase();
    refresh();
  }
  endwin();
  remove_signal_restore();
  std::string text;
  if (screen_stays) {
    const int row = std::min<int>(screen_.cursor().row, rows_shown_ - 1);
    text = without_padding(tiparm(tigetstr("cup"), row, 0)) + "\n";
  } else {
    if (!s.alternate_screen) text = without_padding(tiparm(tigetstr("cup"), 0, 0));
    text += final_screen_text(screen_, s.utf8);
  }
  std::fwrite(text.data(), 1, text.size(), s.out);
  std::fflush(s.out);
  end_curses(s);
  session_.reset();
  pending_scan_code_.reset();
}

}  // namespace kbox::host

// <term.h> last: it defines macros with the names of ordinary words
// (columns, lines) that nothing after it uses.
#include <term.h>

namespace kbox::host {
namespace {

// Asked before newterm, which leaks its half-built screen when the entry is missing.
bool terminfo_entry_exists(const std::string& type, int fd) {
  int status = 0;
  if (setupterm(type.c_str(), fd, &status) != OK) return false;
  del_curterm(cur_term);
  return true;
}

}  // namespace
}  // namespace kbox::host
