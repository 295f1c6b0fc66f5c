// Hexadecimal numbers as the programs show port addresses, patterns and
// codes, and as the simulated PC's own findings name segments: upper-case
// digits, no suffix. One formatter for both sides of the platform.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kbox::platform {

/// Writes `value` as four upper-case hexadecimal digits into `field[0..3]`.
inline void format_hex(uint16_t value, std::span<uint8_t, 4> field) {
  static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  for (size_t i = 0; i < 4; ++i)
    field[i] = static_cast<uint8_t>(HEX_DIGITS[(value >> (12 - 4 * i)) & 0x0F]);
}

/// `value` as four upper-case hexadecimal digits; a value past FFFFh keeps
/// the digits it needs beyond those four rather than losing them.
inline std::string hex4(uint32_t value) {
  std::string text;
  for (uint32_t rest = value >> 16; rest != 0; rest >>= 4) {
    text.insert(text.begin(), "0123456789ABCDEF"[rest & 0x0F]);
  }
  std::array<uint8_t, 4> field{};
  format_hex(static_cast<uint16_t>(value & 0xFFFF), field);
  return text.append(field.begin(), field.end());
}

}  // namespace kbox::platform
