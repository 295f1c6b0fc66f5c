/*
 * Pins the exact text that the number and padding helpers produce, mostly through tables of inputs
 * and expected strings. Two families differ when a value is too wide: the place-value form fills
 * its field with stars, while the width form shows every digit. The rest covers blank trimming,
 * hexadecimal output and digit counting.
 */
#include "text/format.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kbox::text {
namespace {

TEST(FormatDecimal, RightAlignsWithLeadingBlanks) {
  struct Case {
    // `place` is the weight of the leftmost digit, so 1000 stands for a field of four characters.
    uint16_t value, place;
    const char* text;
  } cases[] = {
      {0, 1000, "   0"}, {7, 1000, "   7"}, {105, 1000, " 105"}, {1024, 1000, "1024"},
      {10, 10, "10"},    {0, 10, " 0"},     {21, 100, " 21"},    {504, 100, "504"},
      {9999, 1000, "9999"}, {1000, 1000, "1000"}, {100, 100, "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_field(c.value, c.place), c.text) << c.value;
}

TEST(FormatDecimal, ValueWiderThanFieldIsNotShownWrong) {
  EXPECT_EQ(decimal_field(10000, 1000), "****");
  // The smallest value that no longer fits: 1000 needs four digits, while place 100 gives three.
  EXPECT_EQ(decimal_field(1000, 100), "***");
  EXPECT_EQ(decimal_field(65535, 10), "**");
}

TEST(FormatDecimal, FieldWrittenInPlaceLeavesTheBytesBeyondIt) {
  std::array<uint8_t, 5> field{'x', 'x', 'x', 'x', 'x'};
  format_decimal(42, 100, field);
  // Place 100 makes the field three wide, so the last two of the five bytes must survive.
  EXPECT_EQ(std::string(field.begin(), field.end()), " 42xx");
}

TEST(Decimal, RightAlignsAndShowsAWiderValueWhole) {
  struct Case {
    uint32_t value;
    size_t width;
    const char* text;
  } cases[] = {{0, 4, "   0"}, {615, 4, " 615"},    {17, 3, " 17"},
               {16, 2, "16"},  {12345, 4, "12345"}, {4294967295u, 3, "4294967295"}};
  for (const auto& c : cases) EXPECT_EQ(decimal(c.value, c.width), c.text) << c.value;
}

TEST(Fit, GivesUpOnlyBlanksEndFirst) {
  struct Case {
    const char* text;
    size_t width;
    const char* fitted;
  } cases[] = {
      {"615 Cylinders", 16, "615 Cylinders   "},     // padded
      {"615 Cylinders   ", 13, "615 Cylinders"},     // trailing blanks given up
      {"  17 Sectors  ", 11, " 17 Sectors"},         // then leading ones
      {" 12345 Cylinders ", 10, "12345 Cylinders"},  // never a digit or a letter
  };
  // In the third case 14 characters must become 11: two trailing blanks go, then one leading
  // blank. The fourth stops at 15, above the width of 10, because no blanks are left at its ends.
  for (const auto& c : cases) EXPECT_EQ(fit(c.text, c.width), c.fitted) << c.text;
}

TEST(FormatHex, FourUpperCaseDigits) {
  struct Case {
    uint16_t value;
    const char* text;
  } cases[] = {{0x3BC, "03BC"}, {0, "0000"}, {0xFD42, "FD42"}, {0xabcd, "ABCD"}};
  for (const auto& c : cases) {
    std::array<uint8_t, 4> field{};
    format_hex(c.value, field);
    EXPECT_EQ(std::string(field.begin(), field.end()), c.text);
    EXPECT_EQ(hex4(c.value), c.text);
  }
  // A segment past FFFFh, as a broken memory chain can name, keeps its digits.
  EXPECT_EQ(hex4(0x10100), "10100");
}

TEST(DecimalDigits, CountsDigits) {
  EXPECT_EQ(decimal_digits(0), 1);
  EXPECT_EQ(decimal_digits(9), 1);
  EXPECT_EQ(decimal_digits(10), 2);
  EXPECT_EQ(decimal_digits(16383), 5);
  // The largest 32-bit value, and so the longest possible count.
  EXPECT_EQ(decimal_digits(4294967295u), 10);
}

}  // namespace
}  // namespace kbox::text
