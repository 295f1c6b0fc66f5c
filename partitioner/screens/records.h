// Positioned screen texts: a chain of records, each a column byte, a row
// byte, code page 437 characters and a terminator (00h ends the chain, 01h
// says another record follows). Fields inside records are overwritten in
// place before they are drawn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kbox::partitioner {

inline constexpr uint8_t RECORD_END = 0x00;
inline constexpr uint8_t RECORD_NEXT = 0x01;

using RecordChain = std::vector<uint8_t>;

/// A place in a chain where a field's characters start.
struct Field {
  size_t offset = 0;
  size_t width = 0;
};

class ChainBuilder {
 public:
  /// Adds a record after the previous one (linking it with 01h) and returns
  /// the offset of its first character.
  size_t add(uint8_t column, uint8_t row, std::string_view text);
  /// Adds a record that lies behind the chain's end in storage without being
  /// linked to it; a caller may link it for one drawing.
  size_t add_unlinked(uint8_t column, uint8_t row, std::string_view text);
  /// Offset of the terminator of the last record added.
  [[nodiscard]] size_t last_terminator() const { return bytes_.size() - 1; }
  RecordChain take() { return std::move(bytes_); }

 private:
  RecordChain bytes_;
};

/// One record on its own.
RecordChain record(uint8_t column, uint8_t row, std::string_view text);

/// `count` copies of the code page 437 byte `c`.
std::string repeat(uint8_t c, size_t count);

/// The texts of a chain's records joined by blanks, as a line of plain text.
std::string chain_text(const RecordChain& chain);

/// A DOS text without its '$' and line ends.
std::string dos_text(std::string_view text);

/// `text` padded with blanks to `width`.
std::string pad(std::string_view text, size_t width);

/// Code page 437 box drawing: single sides, double top and bottom.
inline constexpr uint8_t BOX_TOP_LEFT = 0xD5, BOX_TOP_RIGHT = 0xB8, BOX_BOTTOM_LEFT = 0xD4,
                         BOX_BOTTOM_RIGHT = 0xBE, BOX_HORIZONTAL = 0xCD, BOX_VERTICAL = 0xB3,
                         BOX_TOP_TEE = 0xD1, BOX_BOTTOM_TEE = 0xCF;

/// One code page 437 character as text.
std::string glyph(uint8_t c);
/// `left`, `inner` double lines, `right`: the top or bottom of a frame.
std::string frame_rule(uint8_t left, size_t inner, uint8_t right);
/// A side of a frame: `text` padded to `inner` between two single lines.
std::string frame_side(std::string_view text, size_t inner);

/// Writes `text` over the field's characters (no more than it holds).
void fill(RecordChain& chain, Field field, std::string_view text);

}  // namespace kbox::partitioner
