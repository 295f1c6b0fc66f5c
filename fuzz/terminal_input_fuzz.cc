// The decoder of terminal input (escape sequences, DEL, UTF-8) into DOS keys.
//
// Input: a split point (16 bits), then the bytes the terminal sent. The
// bytes are decoded at once, as when the input has paused, and in two reads
// split at that point, as when the rest comes later; both must give the
// same keys, and every key must be one a program can read: plain, or 00h
// and a scan code.
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/terminal_keys.h"

namespace kbox::fuzz {
namespace {

using host::decode_terminal_input;
using host::TerminalDecode;

void check_keys(const std::vector<uint8_t>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != machine::key_code::EXTENDED) continue;
    require(i + 1 < keys.size() && keys[i + 1] != 0, "00h is always followed by a scan code");
    ++i;
  }
}

}  // namespace
}  // namespace kbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kbox::fuzz;
  InputReader in({data, size});
  const uint16_t split_at = in.le16();
  const std::span<const uint8_t> bytes = in.rest();

  const TerminalDecode whole = decode_terminal_input(bytes, true);
  require(whole.consumed == bytes.size(), "after a pause every byte is used");
  check_keys(whole.keys);

  const std::span<const uint8_t> first = bytes.first(std::min<size_t>(split_at, bytes.size()));
  const TerminalDecode early = decode_terminal_input(first, false);
  require(early.consumed <= first.size(), "no byte is used twice");
  // What the first read left unused is read again with the rest.
  const TerminalDecode late = decode_terminal_input(bytes.subspan(early.consumed), true);
  std::vector<uint8_t> keys = early.keys;
  keys.insert(keys.end(), late.keys.begin(), late.keys.end());
  require(keys == whole.keys, "keys do not depend on how the input was split into reads");
  return 0;
}
