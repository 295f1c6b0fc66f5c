#include "installer/config_sys.h"

#include <algorithm>
#include <utility>

namespace kbox::installer {

namespace {

/// A line ends at CR LF, at a lone LF, at a lone CR (DOS reads each as a line
/// end) or at a 1Ah, which ends the file.
bool ends_line(uint8_t ch) { return ch == CR || ch == LF || ch == END_OF_FILE; }

/// What may stand before a line's first word.
bool is_blank(uint8_t ch) { return ch == ' ' || ch == '\t'; }

/// An older line: "DEVICE = KBOXL" first on the line, in exactly that case,
/// after nothing but blanks. A key further on belongs to another line's
/// text (a REM, another driver's options) and never makes it an older line.
bool is_older_line(std::span<const uint8_t> text) {
  const std::span<const uint8_t> key(STANDARD_TEMPLATE.text.data(), DEVICE_KEY_LENGTH);
  const auto first = std::find_if_not(text.begin(), text.end(), is_blank);
  return static_cast<size_t>(text.end() - first) >= key.size() &&
         std::equal(key.begin(), key.end(), first);
}

/// The first older line at or after `from`, itself the start of a line, as
/// [start, end): through its CR LF, lone LF or lone CR, or up to a 1Ah
/// (which stays) or the end of the content.
std::optional<std::pair<size_t, size_t>> find_older_line(std::span<const uint8_t> content,
                                                         size_t from) {
  size_t start = from;
  while (start < content.size()) {
    const auto stop_at = std::find_if(content.begin() + static_cast<ptrdiff_t>(start),
                                      content.end(), ends_line);
    const auto stop = static_cast<size_t>(stop_at - content.begin());
    size_t end = stop;
    if (end < content.size() && content[end] == CR) ++end;
    if (end < content.size() && content[end] == LF) ++end;
    if (is_older_line(content.subspan(start, stop - start))) return std::pair{start, end};
    // After a 1Ah the next line starts past it.
    start = end == stop ? stop + 1 : end;
  }
  return std::nullopt;
}

}  // namespace

DeviceLine device_line(const LineTemplate& chosen, const FieldText& port_text,
                       const FieldText& delay_text) {
  DeviceLine line{};
  std::copy_n(chosen.text.begin(), DEVICE_LINE_CHARS, line.begin());
  std::copy(port_text.begin(), port_text.end(),
            line.begin() + static_cast<ptrdiff_t>(chosen.port_field));
  std::copy(delay_text.begin(), delay_text.end(),
            line.begin() + static_cast<ptrdiff_t>(chosen.delay_field));
  return line;
}

std::array<uint8_t, TEMPLATE_BYTES> new_config_content(const DeviceLine& line) {
  std::array<uint8_t, TEMPLATE_BYTES> content{};
  std::copy(line.begin(), line.end(), content.begin());
  content[DEVICE_LINE_CHARS] = CR;
  content[DEVICE_LINE_CHARS + 1] = LF;
  content[DEVICE_LINE_CHARS + 2] = END_OF_FILE;
  return content;
}

std::optional<uint16_t> edit_config_content(std::span<uint8_t> buffer, uint16_t size,
                                            const DeviceLine& line) {
  if (size > MAX_EDITABLE_BYTES || buffer.size() < size_t{size} + INSERTED_BYTES) {
    return std::nullopt;
  }
  std::copy_backward(buffer.begin(), buffer.begin() + size, buffer.begin() + size + INSERTED_BYTES);
  std::copy(line.begin(), line.end(), buffer.begin());
  buffer[DEVICE_LINE_CHARS] = CR;
  buffer[DEVICE_LINE_CHARS + 1] = LF;
  size_t total = size_t{size} + INSERTED_BYTES;

  const std::span<uint8_t> content = buffer.first(total);
  if (const auto older = find_older_line(content, INSERTED_BYTES)) {
    const auto [start, end] = *older;
    std::copy(content.begin() + static_cast<ptrdiff_t>(end), content.end(),
              content.begin() + static_cast<ptrdiff_t>(start));
    total -= end - start;
  }
  return static_cast<uint16_t>(total);
}

}  // namespace kbox::installer
