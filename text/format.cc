/*
 * Turns numbers into right-aligned text and fits strings to a width. `format_decimal` does the
 * digit work in a caller's byte field, and `decimal_field` wraps it to return a string. The
 * width-based helpers work on strings directly and never cut digits.
 */
#include "text/format.h"

#include <array>
#include <cassert>

namespace kbox::text {

namespace {

// Counts divisions by ten: 100, 10, 1 gives width 3.
size_t field_width(uint16_t place_value) {
  size_t width = 1;
  for (uint16_t p = place_value; p >= 10; p = static_cast<uint16_t>(p / 10)) ++width;
  return width;
}

}  // namespace

void format_decimal(uint16_t value, uint16_t place_value, std::span<uint8_t> field) {
  const size_t width = field_width(place_value);
  assert(field.size() >= width);
  // Widened to 32 bits because 10000 * 10 does not fit in 16.
  if (static_cast<uint32_t>(value) >= static_cast<uint32_t>(place_value) * 10u) {
    for (size_t i = 0; i < width; ++i) field[i] = '*';
    return;
  }
  uint16_t rest = value;
  bool leading = true;
  size_t pos = 0;
  for (uint16_t place = place_value; place >= 1; place = static_cast<uint16_t>(place / 10), ++pos) {
    const auto digit = static_cast<uint8_t>(rest / place);
    rest = static_cast<uint16_t>(rest % place);
    if (digit != 0) leading = false;
    // Zeros turn into digits once a nonzero one has been seen: 105 at place 1000 gives blank, 1,
    // 0, 5.
    field[pos] = leading ? uint8_t{' '} : static_cast<uint8_t>('0' + digit);
    if (place == 1) break;
  }
  // For 0 the loop has written only blanks.
  if (value == 0) field[width - 1] = '0';
}

std::string decimal_field(uint16_t value, uint16_t place_value) {
  std::string field(field_width(place_value), ' ');
  // Five bytes hold the widest 16-bit place, 10000.
  std::array<uint8_t, 5> digits{};
  format_decimal(value, place_value, std::span<uint8_t>(digits).first(field.size()));
  for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<char>(digits[i]);
  return field;
}

std::string decimal(uint32_t value, size_t width) {
  std::string digits = std::to_string(value);
  // The test also keeps the unsigned subtraction from wrapping.
  if (digits.size() < width) digits.insert(0, width - digits.size(), ' ');
  return digits;
}

std::string fit(std::string text, size_t width) {
  while (text.size() > width && text.back() == ' ') text.pop_back();
  while (text.size() > width && text.front() == ' ') text.erase(0, 1);
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

int decimal_digits(uint32_t value) {
  int digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace kbox::text
