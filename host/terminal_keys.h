// Keys from standard input, for interactive and piped runs.
//
// On a terminal the input is put in raw mode (no echo, no line editing, no
// signals, so Ctrl-C arrives as 03h for DOS to act on) and the escape
// sequences of function and cursor keys become DOS extended keys; typed UTF-8
// becomes code page 437. From a pipe or a file the bytes are keys as they
// come, except that a line end is Enter, so `printf 'c\n'` answers a prompt.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "machine/keyboard.h"

namespace kbox::host {

/// What decode_terminal_input made of the bytes read so far.
struct TerminalDecode {
  std::vector<uint8_t> keys;  ///< DOS key bytes
  /// Input bytes used up; the rest start a sequence still being received.
  std::size_t consumed = 0;
};

/// Turns terminal input into DOS keys: xterm and VT sequences (ESC O P..S,
/// ESC [ 11~ to 21~, ESC [ [ A..E, ESC [ A..D and others) into 00h and a
/// scan code, DEL (what the Backspace key sends) into 08h, UTF-8 into code
/// page 437. Sequences it does not know, modified keys among them, and
/// characters code page 437 lacks are dropped.
///
/// An escape key and the start of a sequence look alike, so an unfinished
/// sequence at the end is left unconsumed until `input_paused` says no more
/// bytes came within the escape wait; then an ESC that starts it is the ESC
/// key and the bytes after it are keys of their own.
TerminalDecode decode_terminal_input(std::span<const uint8_t> input, bool input_paused);

/// Reads a file descriptor (normally standard input); it stays the caller's.
class TerminalKeySource final : public machine::KeySource {
 public:
  /// How long an ESC waits for the rest of a sequence.
  static constexpr std::chrono::milliseconds ESCAPE_WAIT{25};

  /// Puts a terminal in raw mode until destruction, or until the process
  /// exits without destroying the source.
  explicit TerminalKeySource(int fd);
  ~TerminalKeySource() override;
  TerminalKeySource(const TerminalKeySource&) = delete;
  TerminalKeySource& operator=(const TerminalKeySource&) = delete;

  bool is_terminal() const { return terminal_; }

  /// Nothing at the end of input (or a read error).
  std::optional<uint8_t> next_key() override;
  /// On a terminal, the keys typed and not yet read, without waiting; from a
  /// pipe none.
  std::vector<uint8_t> keys_typed() override;

 private:
  bool read_terminal_keys();
  bool read_pipe_key();
  /// Appends what one read(2) gives to `input_`; false at end of input.
  bool read_input();

  int fd_ = -1;
  bool terminal_ = false;
  termios saved_{};
  std::vector<uint8_t> input_;  ///< read, not yet decoded (terminal) or handed out (pipe)
  std::size_t input_next_ = 0;  ///< pipe: the next byte of `input_`
  bool after_carriage_return_ = false;
  std::deque<uint8_t> keys_;
};

}  // namespace kbox::host
