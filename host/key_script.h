// Key scripts: the keys of a run written as text, for --keys and --keys-file.
//
//   1<Enter>615<Enter><Esc>y
//
// Named keys stand in angle brackets, in any case: <Enter> <Esc> <Bksp> <Tab>
// <Ctrl-C>, <F1> to <F10>, <Up> <Down> <Left> <Right>, and <lt> for '<'
// itself. Every other character is the key of that character in code page
// 437, so a script is UTF-8 and "é" types 82h. In a key file, line breaks
// (LF or CR LF) are not keys, so a file can hold one step per line; on the
// command line every character counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/error.h"
#include "machine/keyboard.h"

namespace kbox::host {

/// A script's DOS key bytes, extended keys as 00h and a scan code.
using KeyScript = machine::Result<std::vector<uint8_t>>;

/// `from_file`: the text is a key file's contents. Errors (ErrorKind::usage)
/// name the place: "key script: unknown key name <F11> at column 7" ("at
/// line 2, column 7" in a file).
KeyScript parse_key_script(std::string_view text, bool from_file);

/// The most a key file may hold: far more keys than any run types.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = std::size_t{1} << 20;

/// A key file's text; ErrorKind::usage when it cannot be read, is a folder
/// or is larger than MAX_KEY_FILE_BYTES (a device such as /dev/zero would
/// never end).
machine::Result<std::string> read_key_file(const std::string& path);

/// Gives a script's keys one at a time, as a user who types each key when
/// the program asks; a flush of the type-ahead buffer therefore loses none.
class ScriptKeySource final : public machine::KeySource {
 public:
  explicit ScriptKeySource(std::vector<uint8_t> keys) : keys_(std::move(keys)) {}

  std::optional<uint8_t> next_key() override;

  /// Keys given so far.
  std::size_t keys_read() const { return next_; }
  std::size_t keys_left() const { return keys_.size() - next_; }

 private:
  std::vector<uint8_t> keys_;
  std::size_t next_ = 0;
};

}  // namespace kbox::host
