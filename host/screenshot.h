// The final screen as a picture: every cell's glyph from the 8x16 code page
// 437 font in its attribute's colours, as a VGA shows a text mode, written as
// a PNG file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "machine/error.h"
#include "machine/text_screen.h"

namespace kbox::host {

/// The sixteen colours of the text modes, as red, green, blue.
extern const std::array<std::array<uint8_t, 3>, 16> VGA_PALETTE;

/// Pixels as palette indices, row by row.
struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(unsigned x, unsigned y) const { return pixels[size_t{y} * width + x]; }
};

/// 8x16 pixels a cell; a 40-column mode's cells are twice as wide, as the
/// adapter doubles its dots, so both editions give 640x400. The low four bits
/// of an attribute are the foreground, bits 4-6 the background; a blinking
/// cell is drawn in its visible phase and the cursor is not drawn.
Picture render_screen(const machine::TextScreen& screen);

/// Whether a PNG can be written: ErrorKind::unavailable when libpng cannot
/// be loaded.
machine::Result<void> png_available();

/// A palette PNG of the picture; false when it cannot be written.
bool write_png(const Picture& picture, std::FILE* out);

inline bool write_screenshot(const machine::TextScreen& screen, std::FILE* out) {
  return write_png(render_screen(screen), out);
}

}  // namespace kbox::host
