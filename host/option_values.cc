/*
 * Turns the short texts inside option values into numbers, layouts and lists; a text that does not
 * fit gives nullopt, and the caller words the error.
 */
#include "host/option_values.h"

namespace kbox::host {

// Refuses a "0x" prefix, since from_chars stops at the 'x' and leaves text over.
std::optional<uint16_t> parse_hex16(const std::string& text) {
  return parse_number<uint16_t>(text, 16, 0xFFFF);
}

std::optional<platform::PortLayout> parse_layout(const std::string& text) {
  for (const auto layout : {platform::PortLayout::standard, platform::PortLayout::alternate}) {
    if (text == port_layout_name(layout)) return layout;
  }
  return std::nullopt;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    // At the last part `at` is npos, and the huge count makes substr take all the rest. "a,,b"
    // gives three parts, the middle one empty.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace kbox::host
