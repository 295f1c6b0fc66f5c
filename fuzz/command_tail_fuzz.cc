// The DOS command tail scanner of the partitioning utility.
//
// Input: the tail as DOS leaves it at offset 80h of the program segment
// prefix, its length byte first; any bytes, of any length (a real tail has
// 128), so the length byte may claim more characters than there are.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "partitioner/carve.h"

namespace kbox::fuzz {
namespace {

using partitioner::CommandOptions;
using partitioner::parse_command_tail;

/// The characters the scanner may look at: those the length byte counts
/// that the input holds, up to the first CR.
std::vector<uint8_t> significant_part(std::span<const uint8_t> tail) {
  std::vector<uint8_t> part;
  const size_t length = std::min<size_t>(tail[0], tail.size() - 1);
  for (size_t i = 1; i <= length && tail[i] != '\r'; ++i) part.push_back(tail[i]);
  return part;
}

std::vector<uint8_t> as_tail(const std::vector<uint8_t>& characters, uint8_t filler) {
  std::vector<uint8_t> tail{static_cast<uint8_t>(characters.size())};
  tail.insert(tail.end(), characters.begin(), characters.end());
  tail.push_back('\r');
  tail.resize(128, filler);
  return tail;
}

}  // namespace
}  // namespace kbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kbox::fuzz;
  const std::span<const uint8_t> tail(data, size);
  const CommandOptions options = parse_command_tail(tail);
  if (tail.empty()) {
    require(options == CommandOptions{}, "an empty tail sets nothing");
    return 0;
  }
  // What stands after the counted characters, or after a CR, is no option.
  const std::vector<uint8_t> part = significant_part(tail);
  if (part.size() <= 126) {
    require(parse_command_tail(as_tail(part, '/')) == options, "only the counted characters count");
  }
  // Option letters are read in either case.
  std::vector<uint8_t> swapped = part;
  for (uint8_t& ch : swapped) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) ch ^= 0x20;
  }
  std::vector<uint8_t> swapped_tail{static_cast<uint8_t>(std::min<size_t>(swapped.size(), 255))};
  swapped_tail.insert(swapped_tail.end(), swapped.begin(), swapped.end());
  std::vector<uint8_t> original_tail{swapped_tail[0]};
  original_tail.insert(original_tail.end(), part.begin(), part.end());
  require(parse_command_tail(swapped_tail) == parse_command_tail(original_tail),
          "option letters in either case");
  return 0;
}
