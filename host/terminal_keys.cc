#include "host/terminal_keys.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "machine/cp437.h"

namespace kbox::host {

namespace {

namespace key_code = machine::key_code;
namespace scan_code = machine::scan_code;

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t DEL = 0x7F;
// Ctrl-@ (Ctrl-Space on most terminals) sends NUL. The BIOS reports that key
// as scan code 03h with character 00h, so DOS hands it over as an extended
// key; a lone 00h would make the program take the next key for a scan code.
constexpr uint8_t NUL = 0x00;
constexpr uint8_t CTRL_AT_SCAN = 0x03;

std::optional<unsigned> decimal(std::span<const uint8_t> digits) {
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (const uint8_t d : digits) {
    if (d < '0' || d > '9') return std::nullopt;
    value = value * 10 + (d - '0');
  }
  return value;
}

// ESC [ n ~, as VT terminals and xterm send the editing and function keys.
std::optional<uint8_t> tilde_key(unsigned number) {
  switch (number) {
    case 1: case 7: return scan_code::HOME;
    case 2: return scan_code::INSERT;
    case 3: return scan_code::DELETE;
    case 4: case 8: return scan_code::END;
    case 5: return scan_code::PAGE_UP;
    case 6: return scan_code::PAGE_DOWN;
    default: break;
  }
  // F1-F5 are 11-15; the numbers skip 16 before F6-F10 at 17-21.
  if (number >= 11 && number <= 15) return static_cast<uint8_t>(scan_code::F1 + (number - 11));
  if (number >= 17 && number <= 21) return static_cast<uint8_t>(scan_code::F1 + (number - 12));
  return std::nullopt;
}

// The scan code of a complete sequence: ESC, `introducer` ('[' or 'O'),
// `parameters`, `final_byte`.
std::optional<uint8_t> sequence_key(uint8_t introducer, std::span<const uint8_t> parameters,
                                    uint8_t final_byte) {
  if (final_byte == '~') {
    if (introducer != '[') return std::nullopt;
    const std::optional<unsigned> number = decimal(parameters);
    return number ? tilde_key(*number) : std::nullopt;
  }
  if (!parameters.empty()) return std::nullopt;  // a modified key: Shift, Ctrl, Alt
  if (introducer == 'O' && final_byte >= 'P' && final_byte <= 'S') {
    return static_cast<uint8_t>(scan_code::F1 + (final_byte - 'P'));
  }
  switch (final_byte) {
    case 'A': return scan_code::UP;
    case 'B': return scan_code::DOWN;
    case 'C': return scan_code::RIGHT;
    case 'D': return scan_code::LEFT;
    case 'H': return scan_code::HOME;
    case 'F': return scan_code::END;
    default: return std::nullopt;
  }
}

void push_extended(std::vector<uint8_t>& keys, std::optional<uint8_t> scan) {
  if (!scan) return;
  keys.push_back(key_code::EXTENDED);
  keys.push_back(*scan);
}

// Decodes the sequence that starts with the ESC at in[0]; returns the bytes
// used, 0 while it is unfinished.
std::size_t decode_escape(std::span<const uint8_t> in, bool paused, std::vector<uint8_t>& keys) {
  const auto escape_alone = [&keys] {
    keys.push_back(key_code::ESCAPE);
    return std::size_t{1};
  };
  if (in.size() < 2) return paused ? escape_alone() : 0;
  const uint8_t introducer = in[1];
  if (introducer != '[' && introducer != 'O') return escape_alone();
  if (introducer == '[' && in.size() > 2 && in[2] == '[') {
    // The Linux console's F1-F5: ESC [ [ A to E.
    if (in.size() < 4) return paused ? escape_alone() : 0;
    if (in[3] >= 'A' && in[3] <= 'E') {
      push_extended(keys, static_cast<uint8_t>(scan_code::F1 + (in[3] - 'A')));
    }
    return 4;
  }
  std::size_t end = 2;
  while (end < in.size() && in[end] >= 0x20 && in[end] <= 0x3F) ++end;
  if (end == in.size()) return paused ? escape_alone() : 0;
  if (in[end] < 0x40 || in[end] > 0x7E) return escape_alone();
  push_extended(keys, sequence_key(introducer, in.subspan(2, end - 2), in[end]));
  return end + 1;
}

std::size_t decode_utf8_key(std::span<const uint8_t> in, bool paused, std::vector<uint8_t>& keys) {
  const machine::Utf8Decoded decoded = machine::decode_utf8(in);
  switch (decoded.status) {
    case machine::Utf8Decoded::Status::ok:
      if (const std::optional<uint8_t> byte = machine::from_unicode(decoded.code_point)) {
        keys.push_back(*byte);
      }
      return decoded.length;
    case machine::Utf8Decoded::Status::incomplete:
      return paused ? 1 : 0;
    case machine::Utf8Decoded::Status::invalid:
      break;
  }
  return 1;
}

// Restores the terminal when the process exits without destroying the
// source. The terminal mode is process-wide state, so this is too.
struct RawTerminal {
  bool active = false;
  int fd = -1;
  termios saved{};
};

RawTerminal& raw_terminal() {
  static RawTerminal terminal;
  return terminal;
}

void restore_terminal_at_exit() {
  const RawTerminal& terminal = raw_terminal();
  if (terminal.active) tcsetattr(terminal.fd, TCSANOW, &terminal.saved);
}

}  // namespace

TerminalDecode decode_terminal_input(std::span<const uint8_t> input, bool input_paused) {
  TerminalDecode out;
  while (out.consumed < input.size()) {
    const std::span<const uint8_t> rest = input.subspan(out.consumed);
    std::size_t used = 1;
    if (rest[0] == ESC) {
      used = decode_escape(rest, input_paused, out.keys);
    } else if (rest[0] == DEL) {
      out.keys.push_back(key_code::BACKSPACE);
    } else if (rest[0] == NUL) {
      push_extended(out.keys, CTRL_AT_SCAN);
    } else if (rest[0] >= 0x80) {
      used = decode_utf8_key(rest, input_paused, out.keys);
    } else {
      out.keys.push_back(rest[0]);
    }
    if (used == 0) break;
    out.consumed += used;
  }
  return out;
}

TerminalKeySource::TerminalKeySource(int fd) : fd_(fd) {
  terminal_ = isatty(fd) == 1 && tcgetattr(fd, &saved_) == 0;
  if (!terminal_) return;
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  // Enter arrives as CR, and Ctrl-S and Ctrl-Q reach the program.
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  static const bool registered = std::atexit(restore_terminal_at_exit) == 0;
  static_cast<void>(registered);
  raw_terminal() = RawTerminal{true, fd, saved_};
  tcsetattr(fd, TCSANOW, &raw);
}

TerminalKeySource::~TerminalKeySource() {
  if (!terminal_) return;
  tcsetattr(fd_, TCSANOW, &saved_);
  if (raw_terminal().fd == fd_) raw_terminal().active = false;
}

std::optional<uint8_t> TerminalKeySource::next_key() {
  while (keys_.empty()) {
    const bool more = terminal_ ? read_terminal_keys() : read_pipe_key();
    if (!more) return std::nullopt;
  }
  const uint8_t key = keys_.front();
  keys_.pop_front();
  return key;
}

std::vector<uint8_t> TerminalKeySource::keys_typed() {
  if (!terminal_) return {};
  pollfd readable{fd_, POLLIN, 0};
  while (poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0 && read_input()) {
  }
  // An unfinished sequence stays for the next read, which waits for its end.
  const TerminalDecode decoded = decode_terminal_input(input_, false);
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(decoded.consumed));
  std::vector<uint8_t> keys(keys_.begin(), keys_.end());
  keys_.clear();
  keys.insert(keys.end(), decoded.keys.begin(), decoded.keys.end());
  return keys;
}

bool TerminalKeySource::read_input() {
  std::array<uint8_t, 256> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
      input_.insert(input_.end(), buffer.begin(), buffer.begin() + n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool TerminalKeySource::read_terminal_keys() {
  bool paused = false;
  if (!input_.empty()) {
    pollfd readable{fd_, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&readable, 1, static_cast<int>(ESCAPE_WAIT.count()));
    } while (ready < 0 && errno == EINTR);
    paused = ready <= 0;
  }
  if (!paused && !read_input()) {
    if (input_.empty()) return false;
    paused = true;
  }
  const TerminalDecode decoded = decode_terminal_input(input_, paused);
  keys_.insert(keys_.end(), decoded.keys.begin(), decoded.keys.end());
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(decoded.consumed));
  return true;
}

bool TerminalKeySource::read_pipe_key() {
  for (;;) {
    if (input_next_ == input_.size()) {
      input_.clear();
      input_next_ = 0;
      if (!read_input()) return false;
    }
    const uint8_t byte = input_[input_next_++];
    // A line end is Enter; CR LF is one.
    if (byte == '\n' && after_carriage_return_) {
      after_carriage_return_ = false;
      continue;
    }
    after_carriage_return_ = byte == '\r';
    keys_.push_back(byte == '\n' ? key_code::ENTER : byte);
    return true;
  }
}

}  // namespace kbox::host
