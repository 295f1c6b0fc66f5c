#include "text/format.h"

#include <gtest/gtest.h>

#include <string>

namespace kbox::text {
namespace {

std::string decimal(uint16_t value, uint16_t place) {
  std::string field(static_cast<size_t>(decimal_digits(place)), 'x');
  format_decimal(value, place, {reinterpret_cast<uint8_t*>(field.data()), field.size()});
  return field;
}

TEST(FormatDecimal, RightAlignsWithLeadingBlanks) {
  struct Case {
    uint16_t value, place;
    const char* text;
  } cases[] = {
      {0, 1000, "   0"}, {7, 1000, "   7"}, {105, 1000, " 105"}, {1024, 1000, "1024"},
      {10, 10, "10"},    {0, 10, " 0"},     {21, 100, " 21"},    {504, 100, "504"},
      {9999, 1000, "9999"}, {1000, 1000, "1000"}, {100, 100, "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal(c.value, c.place), c.text) << c.value;
}

TEST(FormatDecimal, ValueWiderThanFieldIsNotShownWrong) {
  EXPECT_EQ(decimal(10000, 1000), "****");
  EXPECT_EQ(decimal(1000, 100), "***");
  EXPECT_EQ(decimal(65535, 10), "**");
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
  }
}

TEST(DecimalDigits, CountsDigits) {
  EXPECT_EQ(decimal_digits(0), 1);
  EXPECT_EQ(decimal_digits(9), 1);
  EXPECT_EQ(decimal_digits(10), 2);
  EXPECT_EQ(decimal_digits(16383), 5);
  EXPECT_EQ(decimal_digits(4294967295u), 10);
}

}  // namespace
}  // namespace kbox::text
