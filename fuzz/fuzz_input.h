// What every fuzz target shares: taking the fuzzer's bytes apart, and
// stopping at the first broken invariant with a line saying which.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace kbox::fuzz {

/// Aborts the run, which libFuzzer reports as a crash and keeps the input.
inline void require(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", invariant);
  std::abort();
}

/// Reads the input front to back; past its end every read gives zeros, so a
/// short input is still a whole, if dull, case.
class InputReader {
 public:
  explicit InputReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] bool empty() const { return next_ >= bytes_.size(); }
  [[nodiscard]] std::size_t left() const { return empty() ? 0 : bytes_.size() - next_; }

  uint8_t byte() { return empty() ? uint8_t{0} : bytes_[next_++]; }
  uint16_t le16() {
    const uint8_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  }
  uint32_t le32() {
    const uint16_t low = le16();
    return static_cast<uint32_t>(low) | (static_cast<uint32_t>(le16()) << 16);
  }
  /// Up to `count` bytes, fewer at the end of the input.
  std::span<const uint8_t> take(std::size_t count) {
    const std::size_t n = count < left() ? count : left();
    const std::span<const uint8_t> part = bytes_.subspan(empty() ? bytes_.size() : next_, n);
    next_ += n;
    return part;
  }
  std::span<const uint8_t> rest() { return take(left()); }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t next_ = 0;
};

}  // namespace kbox::fuzz
