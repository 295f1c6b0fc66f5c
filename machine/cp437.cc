/*
 * Converts between code page 437 bytes, Unicode code points and UTF-8. Bytes go out through the
 * glyph table and the UTF-8 encoder; on the way in, decode_utf8 yields one code point at a time,
 * which from_unicode can map to a byte.
 */
#include "machine/cp437.h"

namespace kbox::machine {

// The value's size picks the sequence length: U+00E9 is below 0x800 and becomes C3 A9.
void append_code_point(std::string& out, char32_t code_point) {
  const auto c = static_cast<uint32_t>(code_point);
  const auto put = [&out](uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

void append_utf8(std::string& out, uint8_t character) { append_code_point(out, glyph(character)); }

std::string to_utf8(std::span<const uint8_t> characters) {
  std::string out;
  out.reserve(characters.size());
  for (const uint8_t c : characters) append_utf8(out, c);
  return out;
}

// ASCII maps to itself without a look at the table; for the rest, the lowest matching index wins.
std::optional<uint8_t> from_unicode(char32_t code_point) {
  if (code_point < 0x80) return static_cast<uint8_t>(code_point);
  for (std::size_t i = 0; i < CP437_GLYPHS.size(); ++i) {
    if (CP437_GLYPHS[i] == code_point) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

namespace {

struct Utf8Lead {
  std::size_t length = 0;  ///< 0: not a lead byte
  uint32_t bits = 0;
  uint32_t minimum = 0;  ///< smaller values are overlong
};

Utf8Lead utf8_lead(uint8_t byte) {
  if (byte < 0x80) return {1, byte, 0};
  // Lets C0 and C1 through, though they can only begin overlong forms; decode_utf8 refuses those
  // by `minimum`.
  if ((byte & 0xE0) == 0xC0) return {2, byte & 0x1Fu, 0x80};
  if ((byte & 0xF0) == 0xE0) return {3, byte & 0x0Fu, 0x800};
  if (byte >= 0xF0 && byte <= 0xF4) return {4, byte & 0x07u, 0x10000};
  return {};
}

}  // namespace

// Invalid input gives length 1, so a caller can skip one byte and try again; incomplete input
// gives 0. E2 82 is incomplete, E2 41 invalid.
Utf8Decoded decode_utf8(std::span<const uint8_t> bytes) {
  using Status = Utf8Decoded::Status;
  if (bytes.empty()) return {Status::incomplete, 0, 0};
  const Utf8Lead lead = utf8_lead(bytes[0]);
  if (lead.length == 0) return {Status::invalid, 0, 1};
  uint32_t value = lead.bits;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (i == bytes.size()) return {Status::incomplete, 0, 0};
    if ((bytes[i] & 0xC0) != 0x80) return {Status::invalid, 0, 1};
    value = (value << 6) | (bytes[i] & 0x3Fu);
  }
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  // C0 80 decodes to 0, below its minimum of 0x80; F4 90 80 80 gives 0x110000, past the last code
  // point.
  if (value < lead.minimum || surrogate || value > 0x10FFFF) return {Status::invalid, 0, 1};
  return {Status::ok, static_cast<char32_t>(value), lead.length};
}

}  // namespace kbox::machine
