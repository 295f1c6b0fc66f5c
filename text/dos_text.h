// Stored texts as byte arrays, so that fields can be written in place and
// code page 437 characters sit beside plain ASCII.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kbox::text {

/// The bytes of a string literal, without its terminating NUL.
template <size_t N>
constexpr std::array<uint8_t, N - 1> bytes(const char (&literal)[N]) {
  std::array<uint8_t, N - 1> out{};
  for (size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<uint8_t>(literal[i]);
  return out;
}

/// A view of a string's characters as bytes.
inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

/// Writes `s` into `field` from its start (no more than the field holds).
inline void put(std::span<uint8_t> field, std::string_view s) {
  for (size_t i = 0; i < s.size() && i < field.size(); ++i) field[i] = static_cast<uint8_t>(s[i]);
}

}  // namespace kbox::text
