/*
 * Checks how a stdbuf setting becomes a stdio mode and byte count, and which texts give none.
 */
#include "host/stdio_buffering.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kbox::host {
namespace {

// The settings as stdbuf(1) writes them for its -i, -o and -e.
TEST(StdbufSetting, ModesAndSizesAsStdbufWritesThem) {
  struct Case {
    const char* text;
    int mode;
    std::size_t bytes;
  };
  // K counts 1024 and KB 1000. Zero means unbuffered with a unit too, as "0K" shows.
  const Case cases[] = {
      {"L", _IOLBF, 0},          {"0", _IONBF, 0},           {"4096", _IOFBF, 4096},
      {"64K", _IOFBF, 65536},    {"1M", _IOFBF, 1u << 20},   {"2KB", _IOFBF, 2000},
      {"1G", _IOFBF, 1u << 30},  {"0K", _IONBF, 0},
  };
  for (const Case& c : cases) {
    const std::optional<StreamBuffering> parsed = parse_stdbuf_setting(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->mode, c.mode) << c.text;
    EXPECT_EQ(parsed->bytes, c.bytes) << c.text;
  }
}

TEST(StdbufSetting, AnythingElseLeavesTheStreamAsItIs) {
  for (const char* text : {"", "l", "K", "4X", "4KiB", "4MBB", "-1", "99999999999999999999999",
                           "18014398509481984K"}) {
    // 18014398509481984 is 2^54; times 1024 it is 2^64, one past a 64-bit count, so the
    // multiplication must be checked as well.
    EXPECT_FALSE(parse_stdbuf_setting(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kbox::host
