#include "host/screenshot.h"

#include <dlfcn.h>
#include <png.h>

#include <cstring>

#include "host/vga_font.h"

namespace kbox::host {

const std::array<std::array<uint8_t, 3>, 16> VGA_PALETTE = {{
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
}};

namespace {

#define KBOX_TEXT(x) #x
#define KBOX_NUMBER(x) KBOX_TEXT(x)
// The library of the headers built against, by its run-time name.
constexpr const char* PNG_LIBRARY =
    "libpng" KBOX_NUMBER(PNG_LIBPNG_VER_DLLNUM) ".so." KBOX_NUMBER(PNG_LIBPNG_VER_SONUM);
#undef KBOX_NUMBER
#undef KBOX_TEXT

// libpng is loaded only for a screenshot, so that no other run pays for
// loading it (and zlib, which it brings) when it starts.
struct PngCalls {
  decltype(&png_image_write_to_stdio) write_to_stdio = nullptr;
  decltype(&png_image_free) free = nullptr;
  std::string error;  ///< why they are missing
};

const PngCalls& png_calls() {
  static const PngCalls calls = [] {
    PngCalls c;
    void* library = ::dlopen(PNG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
      c.write_to_stdio = reinterpret_cast<decltype(c.write_to_stdio)>(
          ::dlsym(library, "png_image_write_to_stdio"));
      c.free = reinterpret_cast<decltype(c.free)>(::dlsym(library, "png_image_free"));
    }
    if (c.write_to_stdio == nullptr || c.free == nullptr) {
      const char* why = ::dlerror();
      c.error = std::string("--screenshot needs ") + PNG_LIBRARY +
                (why != nullptr ? std::string(": ") + why : std::string());
      c.write_to_stdio = nullptr;
    }
    return c;
  }();
  return calls;
}

constexpr unsigned PICTURE_COLUMNS = 80;
constexpr uint8_t FOREGROUND = 0x0F;
constexpr uint8_t BACKGROUND = 0x07;  // bit 7 is blink, not a colour

}  // namespace

Picture render_screen(const machine::TextScreen& screen) {
  const unsigned dot_width = screen.columns() < PICTURE_COLUMNS ? 2 : 1;
  const unsigned cell_width = VGA_FONT_WIDTH * dot_width;
  Picture p;
  p.width = screen.columns() * cell_width;
  p.height = screen.rows() * VGA_FONT_HEIGHT;
  p.pixels.assign(size_t{p.width} * p.height, 0);
  for (uint8_t row = 0; row < screen.rows(); ++row) {
    for (uint8_t column = 0; column < screen.columns(); ++column) {
      const machine::Cell cell = screen.cell(row, column);
      const auto fg = static_cast<uint8_t>(cell.attribute & FOREGROUND);
      const auto bg = static_cast<uint8_t>((cell.attribute >> 4) & BACKGROUND);
      const auto& glyph = VGA_FONT[cell.character];
      for (unsigned y = 0; y < VGA_FONT_HEIGHT; ++y) {
        uint8_t* line = &p.pixels[size_t{row * VGA_FONT_HEIGHT + y} * p.width + column * cell_width];
        for (unsigned x = 0; x < cell_width; ++x) {
          const bool lit = (glyph[y] >> (7 - x / dot_width)) & 1;
          line[x] = lit ? fg : bg;
        }
      }
    }
  }
  return p;
}

machine::Result<void> png_available() {
  const PngCalls& png = png_calls();
  if (png.write_to_stdio == nullptr) {
    return machine::Error{machine::ErrorKind::unavailable, png.error};
  }
  return {};
}

bool write_png(const Picture& picture, std::FILE* out) {
  const PngCalls& png = png_calls();
  if (png.write_to_stdio == nullptr) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = VGA_PALETTE.size();
  const bool ok = png.write_to_stdio(&image, out, 0, picture.pixels.data(),
                                     static_cast<png_int_32>(picture.width), VGA_PALETTE.data()) != 0;
  png.free(&image);
  return ok && std::fflush(out) == 0;
}

}  // namespace kbox::host
