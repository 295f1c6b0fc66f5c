// The DEVICE line that makes DOS load the Kestrel Box driver, and the edit
// that puts it into the content of CONFIG.SYS. Pure functions over bytes:
// the installer reads the file into a DOS memory block, edits it there and
// writes it back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kbox::installer {

inline constexpr uint8_t CR = 0x0D;
inline constexpr uint8_t LF = 0x0A;
/// The DOS end-of-file mark.
inline constexpr uint8_t END_OF_FILE = 0x1A;

/// Characters of a DEVICE line before its CR LF.
inline constexpr size_t DEVICE_LINE_CHARS = 35;
/// A template: the line, CR LF and 1Ah.
inline constexpr size_t TEMPLATE_BYTES = DEVICE_LINE_CHARS + 3;
/// What an edit puts in front of the old content: the line and CR LF.
inline constexpr uint16_t INSERTED_BYTES = DEVICE_LINE_CHARS + 2;
/// The older line is found by the first characters of a template,
/// "DEVICE = KBOXL", which both drivers' lines share.
inline constexpr size_t DEVICE_KEY_LENGTH = 14;
/// The largest content that still takes the new line within a 16-bit size.
inline constexpr uint16_t MAX_EDITABLE_BYTES = 0xFFFF - INSERTED_BYTES;

using DeviceLine = std::array<uint8_t, DEVICE_LINE_CHARS>;
using FieldText = std::array<uint8_t, 3>;

/// A driver's line template and where its two fields stand (from 0).
struct LineTemplate {
  std::array<uint8_t, TEMPLATE_BYTES> text;
  size_t port_field;
  size_t delay_field;
};

namespace detail {
template <size_t N>
constexpr std::array<uint8_t, TEMPLATE_BYTES> line_bytes(const char (&line)[N]) {
  static_assert(N - 1 == DEVICE_LINE_CHARS);
  std::array<uint8_t, TEMPLATE_BYTES> out{};
  for (size_t i = 0; i < DEVICE_LINE_CHARS; ++i) out[i] = static_cast<uint8_t>(line[i]);
  out[DEVICE_LINE_CHARS] = CR;
  out[DEVICE_LINE_CHARS + 1] = LF;
  out[DEVICE_LINE_CHARS + 2] = END_OF_FILE;
  return out;
}
}  // namespace detail

// Both lines are as long: the shorter name is made up with blanks at the end.
inline constexpr LineTemplate STANDARD_TEMPLATE{
    detail::line_bytes("DEVICE = KBOXLINK.SYS /P=378 /T=0  "), 25, 32};
inline constexpr LineTemplate ALTERNATE_TEMPLATE{
    detail::line_bytes("DEVICE = KBOXL.SYS /P=378 /T=0     "), 22, 29};

static_assert(STANDARD_TEMPLATE.text[STANDARD_TEMPLATE.port_field] == '3');
static_assert(STANDARD_TEMPLATE.text[STANDARD_TEMPLATE.delay_field] == '0');
static_assert(ALTERNATE_TEMPLATE.text[ALTERNATE_TEMPLATE.port_field] == '3');
static_assert(ALTERNATE_TEMPLATE.text[ALTERNATE_TEMPLATE.delay_field] == '0');

/// The chosen template's line with its port and delay fields replaced.
DeviceLine device_line(const LineTemplate& chosen, const FieldText& port_text,
                       const FieldText& delay_text);

/// The content of a CONFIG.SYS made new: the line, CR LF and 1Ah.
std::array<uint8_t, TEMPLATE_BYTES> new_config_content(const DeviceLine& line);

/// Edits the `size` bytes of CONFIG.SYS content at the start of `buffer` in
/// place: `line` and CR LF go first, the old content follows unchanged
/// except that the first older line for either driver is taken out whole,
/// from its start through its CR LF, lone LF or lone CR (a 1Ah, which stays,
/// or the end of the content ends it too). An older line is a line that
/// starts with "DEVICE = KBOXL", in exactly that case, after nothing but
/// spaces and TABs; lines start after a CR, an LF or a 1Ah. The key anywhere
/// else on a line (a REM, another line's text) is left alone with its line.
///
/// Returns the new size; nothing, with `buffer` untouched, when the result
/// could pass 65,535 bytes (`size` above MAX_EDITABLE_BYTES) or `buffer`
/// has no room for `size` + INSERTED_BYTES.
std::optional<uint16_t> edit_config_content(std::span<uint8_t> buffer, uint16_t size,
                                            const DeviceLine& line);

}  // namespace kbox::installer
