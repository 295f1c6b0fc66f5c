/*
 * Writes lines to a stream while holding back those that repeat recent ones. An incoming line is
 * matched against the repetition under way, or looked up in a short history to start one. When a
 * line breaks the pattern, end_repetition writes the note and any part-finished cycle before that
 * line is looked up afresh. The first write error is kept and silences later output.
 */
#include "machine/trace.h"

#include <cerrno>
#include <vector>

namespace kbox::machine {

Trace::Trace(std::FILE* out) : out_(out) {}

Trace::~Trace() { finish(); }

void Trace::line(std::string_view text) {
  if (cycle_lines_ != 0) {
    // With 8 lines of history, a cycle of 3 and 1 matched, this is index 6, the cycle's second
    // line. The history stays unchanged while lines are held back.
    const std::size_t expected = history_.size() - cycle_lines_ + matched_lines_;
    if (history_[expected] == text) {
      if (++matched_lines_ == cycle_lines_) {
        ++repeats_;
        matched_lines_ = 0;
      }
      return;
    }
    end_repetition();
  }
  // The shortest cycle that this line would start to repeat.
  for (std::size_t back = 1; back <= history_.size(); ++back) {
    if (history_[history_.size() - back] == text) {
      cycle_lines_ = back;
      matched_lines_ = 0;
      // A cycle of one line is already complete with this line.
      if (back == 1) {
        repeats_ = 1;
      } else {
        matched_lines_ = 1;
      }
      return;
    }
  }
  write_line(text);
}

void Trace::finish() {
  end_repetition();
  if (error_ == 0 && std::fflush(out_) != 0) error_ = errno != 0 ? errno : EIO;
}

void Trace::end_repetition() {
  if (cycle_lines_ == 0) return;
  if (repeats_ != 0) {
    const auto count = static_cast<unsigned long long>(repeats_);
    const char* plural = repeats_ == 1 ? "" : "s";
    char note[80];
    if (cycle_lines_ == 1) {
      std::snprintf(note, sizeof note, "(repeated %llu time%s)\n", count, plural);
    } else {
      std::snprintf(note, sizeof note, "(last %zu lines repeated %llu time%s)\n", cycle_lines_,
                    count, plural);
    }
    put(note);
  }
  // A repetition broken off part way still happened: those lines are written.
  const std::size_t first = history_.size() - cycle_lines_;
  // Copied, because write_line appends to the history and may drop its front while these lines are
  // written.
  const std::vector<std::string> partial(history_.begin() + static_cast<std::ptrdiff_t>(first),
                                         history_.begin() +
                                             static_cast<std::ptrdiff_t>(first + matched_lines_));
  cycle_lines_ = 0;
  matched_lines_ = 0;
  repeats_ = 0;
  for (const std::string& text : partial) write_line(text);
}

void Trace::write_line(std::string_view text) {
  put(text);
  put("\n");
  history_.emplace_back(text);
  if (history_.size() > MAX_CYCLE_LINES) history_.pop_front();
}

void Trace::put(std::string_view text) {
  if (error_ != 0) return;
  // Cleared first so that an old errno is not taken for this write's; EIO stands in when a failed
  // write sets none.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
    error_ = errno != 0 ? errno : EIO;
  }
}

std::string hex8(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02Xh", static_cast<unsigned>(value));
  return text;
}

std::string hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04Xh", static_cast<unsigned>(value));
  return text;
}

}  // namespace kbox::machine
