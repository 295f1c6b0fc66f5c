// The CONFIG.SYS edit of the installer over any content.
//
// Input: a choice byte (bit 0: the alternate driver's line; bits 1-2: the
// port; bit 3: a buffer one byte short of the room the edit needs; bit 4:
// the content starts with a filler that brings it to within a few bytes of
// the largest an edit takes, bits 5-7 saying how near), three characters of
// delay text, then the old content (at most 65,535 bytes, as its 16-bit
// size allows). The buffer is exactly as large as the edit may use, so a
// write past it is caught.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "installer/config_sys.h"

namespace kbox::fuzz {
namespace {

using namespace installer;

constexpr std::array<FieldText, 3> PORTS{{{'3', '7', '8'}, {'2', '7', '8'}, {'3', 'B', 'C'}}};

/// The old content as the edit must leave it, from the rules: the content
/// is cut into lines, each ending at CR LF, a lone LF, a lone CR (all three
/// part of the line), before a 1Ah (which is no part of any line) or at the
/// end; the first line whose first word, after spaces and tabs, starts with
/// the key goes whole.
std::vector<uint8_t> expected_rest(std::span<const uint8_t> old) {
  const std::span<const uint8_t> key(STANDARD_TEMPLATE.text.data(), DEVICE_KEY_LENGTH);
  struct Line {
    size_t start, text_end, end;
  };
  std::vector<Line> lines;
  for (size_t at = 0; at < old.size();) {
    if (old[at] == END_OF_FILE) {
      ++at;
      continue;
    }
    Line l{at, at, at};
    while (l.text_end < old.size() && old[l.text_end] != CR && old[l.text_end] != LF &&
           old[l.text_end] != END_OF_FILE) {
      ++l.text_end;
    }
    l.end = l.text_end;
    if (l.end < old.size() && old[l.end] == CR) ++l.end;
    if (l.end < old.size() && old[l.end] == LF) ++l.end;
    lines.push_back(l);
    at = l.end;
  }
  std::vector<uint8_t> rest(old.begin(), old.end());
  for (const Line& l : lines) {
    size_t word = l.start;
    while (word < l.text_end && (old[word] == ' ' || old[word] == '\t')) ++word;
    if (l.text_end - word < key.size() || !std::equal(key.begin(), key.end(), old.begin() + static_cast<std::ptrdiff_t>(word))) {
      continue;
    }
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(l.start),
               rest.begin() + static_cast<std::ptrdiff_t>(l.end));
    break;
  }
  return rest;
}

}  // namespace
}  // namespace kbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kbox::fuzz;
  InputReader in({data, size});
  const uint8_t choice = in.byte();
  const LineTemplate& chosen = (choice & 1) != 0 ? ALTERNATE_TEMPLATE : STANDARD_TEMPLATE;
  const FieldText port = PORTS[((choice >> 1) & 3) % PORTS.size()];
  FieldText delay{};
  for (uint8_t& ch : delay) ch = in.byte();
  const DeviceLine line = device_line(chosen, port, delay);
  std::vector<uint8_t> old_bytes;
  if ((choice & 0x10) != 0) {
    // A content at the largest an edit takes, give or take a few bytes.
    old_bytes.assign(MAX_EDITABLE_BYTES - 4u + (choice >> 5), 'x');
    old_bytes.front() = LF;
  }
  const std::span<const uint8_t> tail = in.take(0xFFFF);
  old_bytes.insert(old_bytes.end(), tail.begin(), tail.end());
  if (old_bytes.size() > 0xFFFF) old_bytes.resize(0xFFFF);
  const std::span<const uint8_t> old = old_bytes;
  const auto old_size = static_cast<uint16_t>(old.size());

  const bool short_buffer = (choice & 8) != 0;
  std::vector<uint8_t> buffer(old.size() + INSERTED_BYTES - (short_buffer ? 1 : 0));
  std::ranges::copy(old, buffer.begin());
  const std::vector<uint8_t> before = buffer;
  const std::optional<uint16_t> edited = edit_config_content(buffer, old_size, line);
  if (short_buffer || old_size > MAX_EDITABLE_BYTES) {
    require(!edited, "an edit that does not fit is refused");
    require(buffer == before, "a refused edit changes nothing");
    return 0;
  }
  require(edited.has_value(), "an edit that fits is made");
  require(std::equal(line.begin(), line.end(), buffer.begin()) && buffer[DEVICE_LINE_CHARS] == CR &&
              buffer[DEVICE_LINE_CHARS + 1] == LF,
          "the new line and CR LF come first");
  const std::vector<uint8_t> rest = expected_rest(old);
  require(*edited == INSERTED_BYTES + rest.size() &&
              std::equal(rest.begin(), rest.end(), buffer.begin() + INSERTED_BYTES),
          "the old content follows, less the whole first line for either driver");
  return 0;
}
