// The number formatters that fill the fields of stored texts in place, and
// their forms for texts built as strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/hex.h"

namespace kbox::text {

/// Four hexadecimal digits, written into a field or as a string; shared with
/// the simulated PC (platform/hex.h).
using platform::format_hex;
using platform::hex4;

/// Writes `value` right-aligned into `field` with leading blanks. The field
/// is as wide as `place_value` has digits (10, 100, 1000 for 2, 3, 4
/// characters); a value of 0 shows as a single '0' in the last position.
/// A value with more digits than the field fills it with '*' instead of
/// showing a wrong number; callers that can meet such values check with
/// `decimal_digits` first.
void format_decimal(uint16_t value, uint16_t place_value, std::span<uint8_t> field);

/// Number of decimal digits of `value` (1 for 0).
int decimal_digits(uint32_t value);

/// The field `format_decimal` writes, as a string as wide as `place_value`
/// has digits.
std::string decimal_field(uint16_t value, uint16_t place_value);

/// `value` right-aligned in `width` places with leading blanks; a value with
/// more digits than that is shown in full.
std::string decimal(uint32_t value, size_t width);

/// Pads `text` with blanks to `width`, or brings it down to `width` by
/// giving up blanks, first at its end and then at its start; other
/// characters are never dropped, so a value wider than its cell is shown
/// whole. Where the text goes into a field of fixed room, the field's writer
/// cuts it.
std::string fit(std::string text, size_t width);

}  // namespace kbox::text
