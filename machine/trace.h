// The protocol trace: what crosses the printer port, decoded, one line per
// event (register selections, values written and read, ATA commands, soft
// resets, the port taken and given back), for people who build or debug
// adapter hardware.
//
// A wait loop repeats the same few lines millions of times, so a run of lines
// that repeats the lines just before it (one line, or a cycle of up to
// `MAX_CYCLE_LINES`) is not written again: a note follows instead, counting the
// repetitions after the lines shown ("(repeated 3 times)": four in all), as
// syslog counts them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

namespace kbox::machine {

class Trace {
 public:
  /// The longest cycle of lines that collapses; a poll of the drive is four.
  static constexpr std::size_t MAX_CYCLE_LINES = 8;

  /// Writes to `out`, which stays the caller's; it must outlive the trace.
  explicit Trace(std::FILE* out);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  /// One event, without a line end.
  void line(std::string_view text);
  /// Writes what a repetition still holds back and flushes the stream.
  void finish();
  /// The errno of the first write to the stream that failed, or 0. Nothing
  /// more is written after one.
  [[nodiscard]] int error() const { return error_; }

 private:
  void end_repetition();
  void write_line(std::string_view text);
  /// `text` to the stream, unless a write failed before.
  void put(std::string_view text);

  std::FILE* out_ = nullptr;
  std::deque<std::string> history_;  ///< the last lines written, oldest first
  std::size_t cycle_lines_ = 0;      ///< 0: no repetition under way
  std::size_t matched_lines_ = 0;    ///< lines of the current repetition seen so far
  uint64_t repeats_ = 0;             ///< whole repetitions held back
  int error_ = 0;
};

/// "3Fh", "0A5Ah": values as the trace shows them.
std::string hex8(uint8_t value);
std::string hex16(uint16_t value);

}  // namespace kbox::machine
