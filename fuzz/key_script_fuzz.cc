// The key script parser, as --keys (first input byte even) and as
// --keys-file (odd) read it; the rest of the input is the script.
//
// A script either fails with a message that names its place, or gives keys
// that a program can read one by one: plain keys, and extended keys as 00h
// and a scan code. Written back as a script, those keys parse to themselves.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_input.h"
#include "host/key_script.h"
#include "machine/cp437.h"

namespace kbox::fuzz {
namespace {

using host::KeyScript;
using host::parse_key_script;
namespace key_code = machine::key_code;
namespace scan_code = machine::scan_code;

/// Ctrl-@, which a script writes as a NUL character.
constexpr uint8_t CTRL_AT_SCAN = 0x03;

const char* extended_name(uint8_t scan) {
  switch (scan) {
    case scan_code::UP: return "<Up>";
    case scan_code::DOWN: return "<Down>";
    case scan_code::LEFT: return "<Left>";
    case scan_code::RIGHT: return "<Right>";
    default: break;
  }
  static constexpr const char* FUNCTION_KEYS[] = {"<F1>", "<F2>", "<F3>", "<F4>", "<F5>",
                                                  "<F6>", "<F7>", "<F8>", "<F9>", "<F10>"};
  if (scan >= scan_code::F1 && scan <= scan_code::F10) return FUNCTION_KEYS[scan - scan_code::F1];
  return nullptr;
}

const char* plain_name(uint8_t key) {
  switch (key) {
    case key_code::ENTER: return "<Enter>";
    case key_code::ESCAPE: return "<Esc>";
    case key_code::BACKSPACE: return "<Bksp>";
    case key_code::TAB: return "<Tab>";
    case key_code::CTRL_C: return "<Ctrl-C>";
    case '<': return "<lt>";
    default: return nullptr;
  }
}

/// The keys as a script: named keys by name, Ctrl-@ as NUL, every other key
/// as the glyph code page 437 shows for it (which a line break in a file
/// never is).
/// False when the keys are no sequence of keys a program can read.
bool write_script(const std::vector<uint8_t>& keys, std::string& script) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key_code::EXTENDED) {
      if (i + 1 == keys.size()) return false;
      if (keys[++i] == CTRL_AT_SCAN) {
        script += '\0';
        continue;
      }
      const char* name = extended_name(keys[i]);
      if (name == nullptr) return false;
      script += name;
    } else if (const char* name = plain_name(keys[i])) {
      script += name;
    } else {
      machine::append_utf8(script, keys[i]);
    }
  }
  return true;
}

/// `text` from `at` on is a number and then `rest`.
bool number_then(std::string_view text, size_t at, std::string_view rest) {
  const size_t digits = text.find_first_not_of("0123456789", at);
  const size_t end = digits == std::string_view::npos ? text.size() : digits;
  return end > at && text.substr(end) == rest;
}

void check_failure(const KeyScript& script, bool from_file) {
  require(script.error().kind == machine::ErrorKind::usage, "a failed script is a usage error");
  const std::string_view error = script.error().message;
  require(error.starts_with("key script: "), "the message says it is the key script");
  // The place ends the message: "at column N", in a file "at line L, column N".
  const size_t column = error.rfind(" column ");
  require(column != std::string_view::npos && number_then(error, column + 8, ""),
          "the message ends with the column");
  const std::string_view before = error.substr(0, column);
  if (from_file) {
    const size_t line = before.rfind(" at line ");
    require(line != std::string_view::npos && number_then(before, line + 9, ","),
            "a key file's message names the line");
  } else {
    require(before.ends_with(" at"), "the command line's message names the column alone");
  }
}

}  // namespace
}  // namespace kbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kbox::fuzz;
  InputReader in({data, size});
  const bool from_file = (in.byte() & 1) != 0;
  const std::span<const uint8_t> text = in.rest();
  const std::string_view script_text(reinterpret_cast<const char*>(text.data()), text.size());
  const KeyScript script = parse_key_script(script_text, from_file);
  if (!script.ok()) {
    check_failure(script, from_file);
    return 0;
  }
  require(script->size() <= 2 * text.size(), "at most two keys per character");
  std::string written;
  require(write_script(*script, written), "keys are plain keys and 00h with a known scan code");
  const KeyScript again = parse_key_script(written, from_file);
  require(again.ok() && *again == *script, "the keys written as a script parse to themselves");
  return 0;
}
