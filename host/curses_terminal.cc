#include "host/curses_terminal.h"

#include <errno.h>
#include <langinfo.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "machine/cp437.h"

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace kbox::host {

namespace {

namespace key_code = machine::key_code;
namespace scan_code = machine::scan_code;

constexpr uint8_t kEscape = 0x1B;
// ESC alone is answered at once: a person does not type the rest of a
// sequence within this many milliseconds.
constexpr int kEscapeDelayMs = 25;

// The PC's colour numbers (blue is 1, red 4) in ncurses' ANSI order.
constexpr std::array<short, 8> kCursesColourOfPc = {
    COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE,
};

struct FunctionKey {
  int curses_key = 0;
  uint8_t scan = 0;
};

constexpr std::array<FunctionKey, 26> kFunctionKeys = {{
    {KEY_F(1), scan_code::F1}, {KEY_F(2), 0x3C}, {KEY_F(3), 0x3D}, {KEY_F(4), 0x3E},
    {KEY_F(5), 0x3F}, {KEY_F(6), 0x40}, {KEY_F(7), 0x41}, {KEY_F(8), 0x42}, {KEY_F(9), 0x43},
    {KEY_F(10), scan_code::F10},
    {KEY_UP, scan_code::UP}, {KEY_DOWN, scan_code::DOWN}, {KEY_LEFT, scan_code::LEFT},
    {KEY_RIGHT, scan_code::RIGHT}, {KEY_HOME, scan_code::HOME}, {KEY_END, scan_code::END},
    {KEY_PPAGE, scan_code::PAGE_UP}, {KEY_NPAGE, scan_code::PAGE_DOWN}, {KEY_IC, scan_code::INSERT},
    {KEY_DC, scan_code::DELETE},
    // The keypad's corners, where the terminal reports them apart, and the
    // names VT220-style entries give the Home and End keys.
    {KEY_A1, scan_code::HOME}, {KEY_A3, scan_code::PAGE_UP}, {KEY_C1, scan_code::END},
    {KEY_C3, scan_code::PAGE_DOWN}, {KEY_FIND, scan_code::HOME}, {KEY_SELECT, scan_code::END},
}};

// Restoring the terminal on a fatal signal. The terminal mode belongs to the
// process, so what the handler needs is the one piece of process-wide state.

constexpr std::array<int, 9> kFatalSignals = {SIGHUP,  SIGINT, SIGQUIT, SIGTERM, SIGABRT,
                                              SIGSEGV, SIGBUS, SIGFPE,  SIGILL};

struct SignalRestore {
  bool in_use = false;             ///< a CursesTerminal holds the terminal
  std::atomic<bool> armed{false};  ///< the handler has something to restore
  int fd = -1;
  termios saved{};
  std::array<char, 256> reset{};  ///< what leaves ncurses' modes: sgr0, cnorm, rmkx, rmcup
  std::size_t reset_length = 0;
  std::array<bool, kFatalSignals.size()> installed{};
  std::array<struct sigaction, kFatalSignals.size()> previous{};
};

SignalRestore signal_restore;

// Async-signal-safe: write(2) and tcsetattr(3) only.
void restore_terminal_now() {
  SignalRestore& s = signal_restore;
  if (!s.armed.exchange(false)) return;
  const char* next = s.reset.data();
  std::size_t left = s.reset_length;
  while (left > 0) {
    const ssize_t written = ::write(s.fd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  tcsetattr(s.fd, TCSADRAIN, &s.saved);
}

void on_fatal_signal(int signal_number) {
  restore_terminal_now();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Blocked while the handler runs: delivered, with the default action, on return.
  raise(signal_number);
}

// Installed before ncurses starts, so that ncurses, seeing them, leaves these
// signals alone; a signal someone else handles or ignores is left as it is.
void install_signal_restore(int fd, const termios& saved) {
  SignalRestore& s = signal_restore;
  s.fd = fd;
  s.saved = saved;
  s.reset_length = 0;
  static const bool at_exit = std::atexit(restore_terminal_now) == 0;
  static_cast<void>(at_exit);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction current {};
    sigaction(kFatalSignals[i], nullptr, &current);
    s.installed[i] = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    if (!s.installed[i]) continue;
    s.previous[i] = current;
    struct sigaction ours {};
    ours.sa_handler = on_fatal_signal;
    sigemptyset(&ours.sa_mask);
    sigaction(kFatalSignals[i], &ours, nullptr);
  }
}

std::string_view terminfo_string(const char* capability) {
  const char* value = tigetstr(capability);
  // tigetstr answers (char*)-1 for a name that is not a string capability.
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  return value;
}

void arm_signal_restore() {
  SignalRestore& s = signal_restore;
  std::string reset;
  for (const char* capability : {"sgr0", "cnorm", "rmkx", "rmcup"})
    reset += terminfo_string(capability);
  s.reset_length = std::min(reset.size(), s.reset.size());
  std::memcpy(s.reset.data(), reset.data(), s.reset_length);
  s.armed.store(true);
}

void remove_signal_restore() {
  SignalRestore& s = signal_restore;
  s.armed.store(false);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (s.installed[i]) sigaction(kFatalSignals[i], &s.previous[i], nullptr);
    s.installed[i] = false;
  }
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

ColourDepth colour_depth(bool has_colours, int colours, int colour_pairs) {
  if (!has_colours) return ColourDepth::mono;
  if (colours >= 16 && colour_pairs >= 16 * 8) return ColourDepth::sixteen;
  if (colours >= 8 && colour_pairs >= 8 * 8) return ColourDepth::eight;
  return ColourDepth::mono;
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
      return {kCursesColourOfPc[static_cast<std::size_t>((pair % 8) ^ 7)],
              kCursesColourOfPc[static_cast<std::size_t>(pair / 8)]};
    case ColourDepth::sixteen: {
      const int foreground = (pair % 16) ^ 7;
      const short bright = (foreground & 8) != 0 ? 8 : 0;
      return {
          static_cast<short>(kCursesColourOfPc[static_cast<std::size_t>(foreground & 7)] + bright),
          kCursesColourOfPc[static_cast<std::size_t>(pair / 16)]};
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

DosKey dos_key(uint32_t code, bool function_key) {
  const auto one = [](uint8_t byte) { return DosKey{{byte, 0}, 1}; };
  if (function_key) {
    if (code == static_cast<uint32_t>(KEY_ENTER)) return one(key_code::ENTER);
    if (code == static_cast<uint32_t>(KEY_BACKSPACE)) return one(key_code::BACKSPACE);
    for (const FunctionKey& key : kFunctionKeys) {
      if (code == static_cast<uint32_t>(key.curses_key)) return {{key_code::EXTENDED, key.scan}, 2};
    }
    return {};
  }
  // The Backspace key sends DEL on most terminals.
  if (code == 0x7F) return one(key_code::BACKSPACE);
  // Ctrl-@: a PC keyboard gives it as the extended key 00h 03h, and a lone
  // 00h would take the next key for a scan code.
  if (code == 0x00) return {{key_code::EXTENDED, 0x03}, 2};
  const std::optional<uint8_t> byte = machine::from_unicode(static_cast<char32_t>(code));
  return byte ? one(*byte) : DosKey{};
}

char ascii_look_alike(uint8_t character) {
  if (character >= 0x20 && character < 0x7F) return static_cast<char>(character);
  if (character == 0x00 || character == 0xFF) return ' ';
  if (character == 0xB3 || character == 0xBA) return '|';
  if (character == 0xC4) return '-';
  if (character == 0xCD) return '=';
  if (character >= 0xB3 && character <= 0xDA) return '+';  // corners, tees, crossings
  if ((character >= 0xB0 && character <= 0xB2) || (character >= 0xDB && character <= 0xDF))
    return '#';
  return '?';
}

std::string final_screen_text(const machine::TextScreen& screen, bool utf8) {
  std::string out;
  const int last_row = std::min<int>(screen.cursor().row, screen.rows() - 1);
  for (int row = 0; row <= last_row; ++row) {
    std::string line;
    for (uint8_t column = 0; column < screen.columns(); ++column) {
      const uint8_t character = screen.cell(static_cast<uint8_t>(row), column).character;
      if (utf8) {
        machine::append_utf8(line, character);
      } else {
        line.push_back(ascii_look_alike(character));
      }
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    out += '\n';
  }
  return out;
}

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

bool take_streams(CursesSession& s, std::string& error) {
  if (isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1) {
    s.in = stdin;
    s.out = stdout;
  } else if ((s.tty = std::fopen("/dev/tty", "r+")) != nullptr) {
    s.in = s.tty;
    s.out = s.tty;
  } else {
    error = "not a terminal: standard input and output are not one, and there is no /dev/tty";
    return false;
  }
  const char* type = std::getenv("TERM");
  s.type = type != nullptr ? type : "";
  if (s.type.empty()) error = "TERM is not set, so the terminal's type is unknown";
  return error.empty();
}

void release_streams(CursesSession& s) {
  if (s.tty != nullptr) std::fclose(s.tty);
  s.tty = nullptr;
  signal_restore.in_use = false;
}

bool start_curses(CursesSession& s, std::string& error) {
  if (!take_streams(s, error)) {
    release_streams(s);
    return false;
  }
  if (!terminfo_entry_exists(s.type, fileno(s.out))) {
    release_streams(s);
    error = "no terminfo entry for the terminal type \"" + s.type + "\" (TERM)";
    return false;
  }
  termios saved{};
  tcgetattr(fileno(s.in), &saved);
  install_signal_restore(fileno(s.out), saved);
  signal_restore.in_use = true;
  s.curses = newterm(nullptr, s.out, s.in);
  if (s.curses == nullptr) {
    remove_signal_restore();
    release_streams(s);
    error = "cannot start ncurses on the terminal";
    return false;
  }
  set_term(s.curses);
  arm_signal_restore();
  return true;
}

void end_curses(CursesSession& s) {
  delscreen(s.curses);
  s.curses = nullptr;
  release_streams(s);
}

std::string terminal_problem(const CursesSession& s, const machine::TextScreen& screen) {
  if (terminfo_string("cup").empty()) {
    return "the terminal type \"" + s.type + "\" cannot place the cursor";
  }
  int rows = 0;
  int columns = 0;
  getmaxyx(stdscr, rows, columns);
  if (columns >= screen.columns() && rows >= screen.rows()) return {};
  return "the terminal is " + size_text(columns, rows) + "; " + program_invocation_short_name +
         " needs at least " + size_text(screen.columns(), screen.rows());
}

void set_up_modes(CursesSession& s) {
  raw();  // Ctrl-C is a key (03h) that DOS acts on, not a signal
  noecho();
  nonl();  // Enter is CR, as on a PC
  keypad(stdscr, TRUE);
  if (std::getenv("ESCDELAY") == nullptr) set_escdelay(kEscapeDelayMs);
  s.utf8 = locale_is_utf8();
  s.alternate_screen = !terminfo_string("smcup").empty();
  const bool colours = has_colors() && start_color() == OK;
  s.depth = colour_depth(colours, colours ? COLORS : 0, colours ? COLOR_PAIRS : 0);
  if (s.depth == ColourDepth::mono) return;
  assume_default_colors(COLOR_WHITE, COLOR_BLACK);
  for (short pair = 1; pair < pair_count(s.depth); ++pair) {
    const PairColours colours_of_pair = pair_colours(pair, s.depth);
    init_pair(pair, colours_of_pair.foreground, colours_of_pair.background);
  }
}

}  // namespace

std::unique_ptr<CursesTerminal> CursesTerminal::open(const machine::TextScreen& screen,
                                                     std::string& error) {
  error.clear();
  if (signal_restore.in_use) {
    error = "the terminal is already taken by another screen";
    return nullptr;
  }
  std::setlocale(LC_ALL, "");
  auto session = std::make_unique<CursesSession>();
  if (!start_curses(*session, error)) return nullptr;
  error = terminal_problem(*session, screen);
  if (!error.empty()) {
    endwin();
    remove_signal_restore();
    end_curses(*session);
    return nullptr;
  }
  set_up_modes(*session);
  std::unique_ptr<CursesTerminal> terminal(new CursesTerminal(screen, std::move(session)));
  terminal->redraw();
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
  for (;;) {
    if (fits_ && screen_.version() != drawn_version_) redraw();
    wint_t code = 0;
    errno = 0;
    const int kind = get_wch(&code);
    if (kind == ERR) {
      if (errno == EINTR) continue;
      return std::nullopt;  // end of input
    }
    const bool function_key = kind == KEY_CODE_YES;
    if (function_key && code == static_cast<wint_t>(KEY_RESIZE)) {
      handle_resize();
      continue;
    }
    // Keys are for a screen the user can see.
    if (!fits_) continue;
    if (!function_key && code == kEscape && escape_began_sequence()) continue;
    const DosKey key = dos_key(code, function_key);
    if (key.length == 0) continue;
    if (key.length == 2) pending_scan_code_ = key.bytes[1];
    return key.bytes[0];
  }
}

bool CursesTerminal::escape_began_sequence() {
  timeout(0);
  wint_t next = 0;
  const int kind = get_wch(&next);
  bool dropped = false;
  if (kind == OK && next == kEscape) {
    unget_wch(static_cast<wchar_t>(next));
  } else if (kind == KEY_CODE_YES) {
    // A key ncurses knows straight after ESC is Alt and that key.
    dropped = next != static_cast<wint_t>(KEY_RESIZE);
    if (!dropped) ungetch(static_cast<int>(next));
  } else if (kind == OK) {
    dropped = true;
    // CSI: parameter and intermediate bytes (20h-3Fh), then one final byte;
    // SS3 ('O'): one byte. Anything else after ESC is an Alt chord.
    if (next == '[') {
      while (get_wch(&next) == OK && next >= 0x20 && next <= 0x3F) {
      }
    } else if (next == 'O') {
      get_wch(&next);
    }
  }
  timeout(-1);
  return dropped;
}

void CursesTerminal::discard_typed_ahead() {
  pending_scan_code_.reset();
  if (session_) flushinp();
}

void CursesTerminal::redraw() {
  if (!session_) return;
  drawn_version_ = screen_.version();
  if (!fits_) {
    show_too_small();
    return;
  }
  draw_cells();
  place_cursor();
  refresh();
}

void CursesTerminal::draw_cells() {
  const CursesSession& s = *session_;
  for (uint8_t row = 0; row < screen_.rows(); ++row) {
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

void CursesTerminal::place_cursor() {
  const machine::CursorPosition cursor = screen_.cursor();
  // The BIOS cursor may be parked off the screen, which hides it.
  if (cursor.row < screen_.rows() && cursor.column < screen_.columns()) {
    move(cursor.row, cursor.column);
    curs_set(1);
  } else {
    curs_set(0);
  }
}

void CursesTerminal::show_too_small() {
  erase();
  const std::string notice =
      "enlarge the terminal to " + size_text(screen_.columns(), screen_.rows());
  mvaddstr(0, 0, notice.c_str());
  refresh();
}

void CursesTerminal::handle_resize() {
  int rows = 0;
  int columns = 0;
  getmaxyx(stdscr, rows, columns);
  fits_ = columns >= screen_.columns() && rows >= screen_.rows();
  erase();  // what lay beyond the screen, or the notice
  redraw();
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
    const int row = std::min<int>(screen_.cursor().row, screen_.rows() - 1);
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
