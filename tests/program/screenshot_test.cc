// --screenshot: the final screen as a PNG, checked cell by cell against the
// console font it was drawn from, read here on its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using test::run_binary;

using Glyph = std::array<uint8_t, 16>;

/// The glyph of `code_point` in a PSF version 1 font with a Unicode table.
std::optional<Glyph> font_glyph(const char* path, char32_t code_point) {
  std::vector<uint8_t> b;
  gzFile in = gzopen(path, "rb");
  if (!in) return std::nullopt;
  std::array<uint8_t, 4096> chunk{};
  for (int got; (got = gzread(in, chunk.data(), chunk.size())) > 0;) b.insert(b.end(), chunk.begin(), chunk.begin() + got);
  gzclose(in);
  if (b.size() < 4 || b[0] != 0x36 || b[1] != 0x04 || b[3] != 16) return std::nullopt;
  const size_t glyphs = (b[2] & 1) ? 512 : 256;
  size_t at = 4 + glyphs * 16;
  for (size_t g = 0; g < glyphs && at + 1 < b.size(); ++g, at += 2) {
    for (; at + 1 < b.size(); at += 2) {
      const unsigned u = unsigned{b[at]} | (unsigned{b[at + 1]} << 8);
      if (u == 0xFFFF) break;
      if (u == code_point) {
        Glyph glyph{};
        std::memcpy(glyph.data(), &b[4 + g * 16], 16);
        return glyph;
      }
    }
  }
  return std::nullopt;
}

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb BLACK{0, 0, 0}, GREY{0xAA, 0xAA, 0xAA};

struct Png {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(unsigned x, unsigned y) const {
    const size_t i = (size_t{y} * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

std::optional<Png> read_png(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Png p{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return std::nullopt;
  return p;
}

/// Compares one cell of the picture with the glyph, in foreground and
/// background colours; `dot` pixels per font dot across.
testing::AssertionResult cell_shows(const Png& p, unsigned row, unsigned column, char32_t code_point, Rgb fg,
                                    Rgb bg, unsigned dot = 1) {
  const auto glyph = font_glyph(KBOX_CONSOLE_FONT, code_point);
  if (!glyph) return testing::AssertionFailure() << "the font has no glyph for " << unsigned{code_point};
  int lit = 0;
  for (unsigned y = 0; y < 16; ++y) {
    for (unsigned x = 0; x < 8 * dot; ++x) {
      const bool on = ((*glyph)[y] >> (7 - x / dot)) & 1;
      lit += on;
      const Rgb want = on ? fg : bg;
      if (!(p.at(column * 8 * dot + x, row * 16 + y) == want)) {
        return testing::AssertionFailure() << "cell " << row << "," << column << " differs at dot " << x << "," << y;
      }
    }
  }
  if (code_point != ' ' && lit == 0) return testing::AssertionFailure() << "an empty glyph proves nothing";
  return testing::AssertionSuccess();
}

class Screenshot : public ::testing::Test {
 protected:
  std::string dir() const { return home.path().string(); }
  test::TempDir home;
  const std::string picture = home.file("screen.png");
};

TEST_F(Screenshot, EightyColumnsAreCellsOfTheFontInTheirAttributes) {
  const auto r = run_binary("carve", {"--drive", home.file("d.img") + ",create", "--keys", "", "--screenshot", picture},
                            dir());
  ASSERT_EQ(r.status, 65) << r.err;  // the script ran out at the main menu
  const auto png = read_png(picture);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 640u);
  EXPECT_EQ(png->height, 400u);
  EXPECT_TRUE(cell_shows(*png, 0, 1, U'E', BLACK, GREY));    // the key line, in reverse
  EXPECT_TRUE(cell_shows(*png, 2, 0, U'\u2502', GREY, BLACK));  // the drive box's frame: byte B3h
  EXPECT_TRUE(cell_shows(*png, 2, 1, U'P', GREY, BLACK));
  EXPECT_TRUE(cell_shows(*png, 2, 6, U'K', GREY, BLACK));
  EXPECT_TRUE(cell_shows(*png, 24, 79, U' ', GREY, BLACK));
}

TEST_F(Screenshot, FortyColumnsDoubleEveryDotAcross) {
  const auto r = run_binary("carve40", {"--drive", home.file("d.img") + ",create,port=8078,layout=alternate",
                                        "--keys", "<Enter>", "--screenshot", picture},
                            dir());
  ASSERT_EQ(r.status, 65) << r.err;
  const auto png = read_png(picture);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 640u);
  EXPECT_EQ(png->height, 400u);
  EXPECT_TRUE(cell_shows(*png, 0, 0, U'E', GREY, BLACK, 2));
  EXPECT_TRUE(cell_shows(*png, 1, 0, U'D', GREY, BLACK, 2));
}

TEST_F(Screenshot, AnUnwritablePathEndsTheRunBeforeItStarts) {
  const auto r = run_binary("carve", {"--drive", home.file("d.img") + ",create", "--keys", "",
                                      "--screenshot", home.file("no/such/folder.png")},
                            dir());
  EXPECT_EQ(r.status, 73);
  EXPECT_NE(r.err.find("cannot write screenshot"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home.file("d.img")));
}

// libpng is loaded only for a screenshot: without it, the run is refused
// before anything is made, and any run without --screenshot works as ever.
// The library is hidden by an empty file mounted over it in a mount
// namespace of the run's own.
TEST_F(Screenshot, WithoutLibpngOnlyTheScreenshotIsRefused) {
  Dl_info where{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&png_image_free), &where), 0);
  const std::string hide_png =
      "mount --bind /dev/null \"$0\" 2>/dev/null || exit 99; exec \"$@\"";
  auto run_without_png = [&](const std::vector<std::string>& args) {
    return run_binary("carve", args, dir(), "",
                      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                       hide_png, where.dli_fname});
  };
  const auto refused = run_without_png(
      {"--drive", home.file("d.img") + ",create", "--keys", "", "--screenshot", picture});
  if (refused.status == 99 || refused.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << refused.err;
  }
  EXPECT_EQ(refused.status, 69) << refused.err;
  EXPECT_NE(refused.err.find("--screenshot needs libpng16.so.16"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(home.file("d.img")));
  EXPECT_FALSE(std::filesystem::exists(picture));

  const auto listed = run_without_png({"--drive", home.file("d.img") + ",create", "--list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("615"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace kbox
