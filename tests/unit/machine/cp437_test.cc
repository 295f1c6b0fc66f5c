/*
 * Checks the table between CP437 bytes and Unicode in both directions, and the UTF-8 decoder that
 * feeds it. Printable bytes are compared with the system's iconv, while control bytes, which iconv
 * leaves as control codes, are compared with a written-out row of glyphs. The decoder is run on
 * whole, cut-off and malformed sequences.
 */
#include "machine/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace kbox::machine {
namespace {

// The system's own CP437 converter, an independent reader of the table.
std::string iconv_cp437(uint8_t byte) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  // Neither failure text equals the UTF-8 of a single character, so a missing converter or a
  // refused byte shows up as a readable mismatch.
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(no CP437 converter)";
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* in_ptr = in;
  char* out_ptr = out;
  std::size_t in_left = 1;
  std::size_t out_left = sizeof out;
  const std::size_t result = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (result == static_cast<std::size_t>(-1)) return "(not converted)";
  // iconv lowers out_left by the bytes it wrote. Byte 0x82 becomes the two bytes of é, leaving 6
  // of 8, so the string gets length 2.
  return std::string(out, sizeof out - out_left);
}

std::string utf8_of(uint8_t byte) {
  std::string out;
  append_utf8(out, byte);
  return out;
}

TEST(Cp437, PrintableBytesMatchIconv) {
  // The counter is wider than a byte because a uint8_t would wrap from 0xFF to 0 and the loop
  // would not end.
  for (unsigned b = 0x20; b <= 0xFF; ++b) {
    if (b == 0x7F) continue;  // a control code to iconv, the house glyph to us
    const auto byte = static_cast<uint8_t>(b);
    EXPECT_EQ(utf8_of(byte), iconv_cp437(byte)) << "byte " << std::hex << b;
  }
}

TEST(Cp437, ControlBytesAreGlyphs) {
  std::vector<uint8_t> controls;
  for (uint8_t b = 0x01; b <= 0x1F; ++b) controls.push_back(b);
  controls.push_back(0x7F);
  EXPECT_EQ(to_utf8(controls), "☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼⌂");
  EXPECT_EQ(utf8_of(0x00), " ");
  EXPECT_EQ(utf8_of(0xFF), "\u00A0");
  EXPECT_EQ(to_utf8(std::vector<uint8_t>{0xD5, 0xCD, 0xB8, 0x82}), "╒═╕é");
}

TEST(Cp437, FromUnicodeInvertsTheTable) {
  // Byte 0 is left out: it shows as a space, and a space maps back to 0x20.
  for (unsigned b = 1; b <= 0xFF; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    EXPECT_EQ(from_unicode(glyph(byte)), byte) << "byte " << std::hex << b;
  }
  // ASCII control characters are their own bytes, not glyphs.
  EXPECT_EQ(from_unicode(U'\t'), 0x09);
  EXPECT_EQ(from_unicode(U'\0'), 0x00);
  EXPECT_EQ(from_unicode(U' '), 0x20);
  EXPECT_EQ(from_unicode(U'€'), std::nullopt);
  EXPECT_EQ(from_unicode(U'ω'), std::nullopt);
}

TEST(Cp437, DecodeUtf8) {
  using Status = Utf8Decoded::Status;
  struct Case {
    std::vector<uint8_t> bytes;
    // Incomplete input consumes nothing, so more bytes can be added and the decode tried again.
    // Invalid input consumes one byte, so in C3h 'a' the 'a' is still there to decode next.
    Status status;
    char32_t code_point;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {{'a', 'b'}, Status::ok, U'a', 1},
      {{0xC3, 0xA9}, Status::ok, U'é', 2},
      {{0xE2, 0x95, 0x92}, Status::ok, U'╒', 3},
      {{0xF0, 0x9F, 0x98, 0x80}, Status::ok, U'\U0001F600', 4},
      {{}, Status::incomplete, 0, 0},
      {{0xE2, 0x95}, Status::incomplete, 0, 0},
      {{0xF0}, Status::incomplete, 0, 0},
      {{0x80}, Status::invalid, 0, 1},        // stray continuation byte
      {{0xC3, 'a'}, Status::invalid, 0, 1},   // continuation missing
      {{0xC0, 0x80}, Status::invalid, 0, 1},  // overlong NUL
      {{0xED, 0xA0, 0x80}, Status::invalid, 0, 1},  // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, Status::invalid, 0, 1},  // beyond 10FFFFh
      {{0xF5}, Status::invalid, 0, 1},
  };
  for (const Case& c : cases) {
    const Utf8Decoded d = decode_utf8(c.bytes);
    EXPECT_EQ(d.status, c.status) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
    // The code point means something only for ok; the zeros in the other rows are fillers.
    if (c.status == Status::ok) {
      EXPECT_EQ(d.code_point, c.code_point);
    }
  }
}

}  // namespace
}  // namespace kbox::machine
