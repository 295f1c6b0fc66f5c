// The keyboard of the simulated PC: the BIOS type-ahead buffer in front of a
// source of keys that the host supplies (a terminal, a pipe, a key script).
//
// A person at a PC cannot type faster than the program reads, so DOS's flush
// of typed-ahead keys only ever drops stray keys. A terminal can deliver many
// keys at once (a paste, tmux send-keys, a slow ssh link), so its keys wait
// on the host side and go into the type-ahead buffer one key at a time, when
// the program reads and the buffer is empty; a flush drops only what the
// buffer already holds.
//
// Keys are the bytes DOS hands a program: an ASCII key is its code, an
// extended key (function and cursor keys) is 00h followed by its scan code.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/dos_keys.h"

namespace kbox::machine {

// The key codes live beside the platform interface; the machine's names for them.
namespace key_code = platform::key_code;
namespace scan_code = platform::scan_code;

/// Where keys come from once the type-ahead buffer is empty.
class KeySource {
 public:
  virtual ~KeySource() = default;
  /// Blocks until a key comes; nothing when no more keys will come (a key
  /// script ran out, end of input).
  virtual std::optional<uint8_t> next_key() = 0;
  /// The keys that have come and not been read, without waiting, so that a
  /// Ctrl-C among them breaks into a busy program. None from a source whose
  /// keys come only when read (a script).
  virtual std::vector<uint8_t> keys_typed() { return {}; }
};

class Keyboard {
 public:
  /// `source` stays the caller's and must outlive the keyboard; without one
  /// only the type-ahead buffer gives keys.
  explicit Keyboard(KeySource* source = nullptr) : source_(source) {}

  void set_source(KeySource* source) { source_ = source; }

  /// The next key: typed ahead first, else the next key received (waiting
  /// for the source when none has). Throws KeysExhausted, naming `where`,
  /// when there is none and none will come.
  uint8_t read(std::string_view where = "a key read");
  /// Empties the type-ahead buffer (DOS function 0Ch): keys typed ahead and
  /// the scan code of an extended key whose 00h was read. Keys received and
  /// not yet handed over stay.
  void flush();
  /// Keys typed before the program asks for them: a read takes them, a
  /// flush discards them.
  void type_ahead(std::span<const uint8_t> keys);
  bool has_typed_ahead() const { return !buffer_.empty(); }
  /// Takes what the source has already received, without waiting, to be
  /// handed over as the program reads; true when Ctrl-C was among it (then
  /// it and what followed it are dropped, as the break they are).
  bool take_typed_keys();

 private:
  /// Moves one key (both bytes of an extended key) into the empty buffer:
  /// the first received, else the next from the source.
  void hand_over_key();

  KeySource* source_ = nullptr;
  std::deque<uint8_t> received_;  ///< host side: come, not yet handed over
  std::deque<uint8_t> buffer_;
};

}  // namespace kbox::machine
