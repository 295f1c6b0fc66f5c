// The small values options and drive settings are made of: numbers, port
// addresses, layouts and lists.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/error.h"
#include "platform/platform.h"

namespace kbox::host {

/// An option or drive setting refused: what is wrong with it, as the
/// message says it (ErrorKind::usage).
inline machine::Error usage_error(std::string message) {
  return {machine::ErrorKind::usage, std::move(message)};
}

/// `text` as a whole number in `base`, at most `max`; nullopt for anything else.
template <typename T>
std::optional<T> parse_number(const std::string& text, int base, T max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

/// "378" -> 0x378; hexadecimal without suffix.
std::optional<uint16_t> parse_hex16(const std::string& text);

/// "standard" or "alternate".
std::optional<platform::PortLayout> parse_layout(const std::string& text);

/// "FIRST" or "FIRST-LAST", decimal, FIRST at most LAST: both included.
std::optional<std::pair<uint32_t, uint32_t>> parse_range(const std::string& text);

/// The parts of `text` between the separators; one part for a text without any.
std::vector<std::string> split(const std::string& text, char separator);

}  // namespace kbox::host
