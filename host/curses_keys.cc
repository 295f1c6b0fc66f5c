// The terminal's keys as DOS key bytes (declared in curses_terminal.h).
#include <array>

#include "host/curses_terminal.h"
#include "machine/cp437.h"

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace kbox::host {

namespace {

namespace key_code = machine::key_code;
namespace scan_code = machine::scan_code;

struct FunctionKey {
  int curses_key = 0;
  uint8_t scan = 0;
};

constexpr std::array<FunctionKey, 26> FUNCTION_KEYS = {{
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

}  // namespace

DosKey dos_key(uint32_t code, bool function_key) {
  const auto one = [](uint8_t byte) { return DosKey{{byte, 0}, 1}; };
  if (function_key) {
    if (code == static_cast<uint32_t>(KEY_ENTER)) return one(key_code::ENTER);
    if (code == static_cast<uint32_t>(KEY_BACKSPACE)) return one(key_code::BACKSPACE);
    for (const FunctionKey& key : FUNCTION_KEYS) {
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

}  // namespace kbox::host
