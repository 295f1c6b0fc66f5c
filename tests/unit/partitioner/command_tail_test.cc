/*
 * Feeds hand-made DOS command tails to parse_command_tail and compares the options it returns. A
 * tail is a length byte, the text and a carriage return; the helper builds that form, and two
 * cases pass raw bytes instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "partitioner/carve.h"

namespace kbox::partitioner {
namespace {

std::vector<uint8_t> tail(const std::string& text, int length = -1) {
  std::vector<uint8_t> t(text.size() + 2);
  t[0] = static_cast<uint8_t>(length < 0 ? text.size() : static_cast<size_t>(length));
  for (size_t i = 0; i < text.size(); ++i) t[i + 1] = static_cast<uint8_t>(text[i]);
  t.back() = '\r';
  return t;
}

// Digits gather into fixed-width fields: /H=1 /H=6 gives 16, /H=4S=17 gathers 417 and keeps 417 -
// 256 = 161, /C=70000 keeps 70000 - 65536 = 4464.
TEST(CommandTail, OptionsAreScannedNeverRejected) {
  struct Case {
    std::string text;
    CommandOptions expected;
  } cases[] = {
      {"", {}},
      {" /h=4 /s=17 /c=615", {4, 17, 615, false}},
      {" /H=4 /S=17 /C=615", {4, 17, 615, false}},
      {" /H4", {4, 0, 0, false}},
      {" /H 4", {4, 0, 0, false}},
      {" /H=1 /H=6", {16, 0, 0, false}},
      {" /H=4x5", {45, 0, 0, false}},
      {" /H=4S=17", {161, 0, 0, false}},
      {" /S=300", {0, 44, 0, false}},
      {" /S=256", {0, 0, 0, false}},
      {" /C=70000", {0, 0, 4464, false}},
      {" H=4 /X /Q=5", {0, 0, 0, false}},
      {" /XH=4", {4, 0, 0, false}},
      {" /NH=4", {0, 0, 0, true}},
      {" /n", {0, 0, 0, true}},
      {" //H=8", {8, 0, 0, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_command_tail(tail(c.text)), c.expected) << "'" << c.text << "'";
  }
}

TEST(CommandTail, EndsAtItsLengthOrAtCarriageReturn) {
  // Length 5 covers exactly " /H=4", so the /S=9 still in the buffer must not count.
  EXPECT_EQ(parse_command_tail(tail(" /H=4 /S=9", 5)), (CommandOptions{4, 0, 0, false}));
  std::vector<uint8_t> cr = tail(" /H=4\r/S=9");
  EXPECT_EQ(parse_command_tail(cr), (CommandOptions{4, 0, 0, false}));
  // A length byte beyond the buffer does not read past it.
  std::vector<uint8_t> short_tail{127, ' ', '/', 'H', '2'};
  // The length claims 127 bytes where four follow.
  EXPECT_EQ(parse_command_tail(short_tail), (CommandOptions{2, 0, 0, false}));
  EXPECT_EQ(parse_command_tail({}), CommandOptions{});
}

}  // namespace
}  // namespace kbox::partitioner
