// The two number formatters that fill the fields of stored texts in place.
#pragma once

#include <cstdint>
#include <span>

namespace kbox::text {

/// Writes `value` right-aligned into `field` with leading blanks. The field
/// is as wide as `place_value` has digits (10, 100, 1000 for 2, 3, 4
/// characters); a value of 0 shows as a single '0' in the last position.
/// A value with more digits than the field fills it with '*' instead of
/// showing a wrong number; callers that can meet such values check with
/// `decimal_digits` first.
void format_decimal(uint16_t value, uint16_t place_value, std::span<uint8_t> field);

/// Writes `value` as four upper-case hexadecimal digits into `field[0..3]`.
void format_hex(uint16_t value, std::span<uint8_t, 4> field);

/// Number of decimal digits of `value` (1 for 0).
int decimal_digits(uint32_t value);

}  // namespace kbox::text
