/*
 * Builds the byte chains that hold positioned screen texts, turns them back into plain text and
 * overwrites fields inside them. ChainBuilder ends each record with RECORD_END and changes that
 * byte to RECORD_NEXT when a linked record follows, so its bytes form a complete chain after each
 * addition. The offsets it returns stay good for fill() as long as the chain keeps its layout.
 */
#include "partitioner/screens/records.h"

#include "partitioner/screens/screens.h"

namespace kbox::partitioner {

// The previous terminator is always the last byte, so linking means changing that one byte. The
// first record has nothing before it to link.
size_t ChainBuilder::add(uint8_t column, uint8_t row, std::string_view text) {
  if (!bytes_.empty()) bytes_.back() = RECORD_NEXT;
  return add_unlinked(column, row, text);
}

size_t ChainBuilder::add_unlinked(uint8_t column, uint8_t row, std::string_view text) {
  bytes_.push_back(column);
  bytes_.push_back(row);
  const size_t start = bytes_.size();
  for (char c : text) bytes_.push_back(static_cast<uint8_t>(c));
  bytes_.push_back(RECORD_END);
  return start;
}

RecordChain record(uint8_t column, uint8_t row, std::string_view text) {
  ChainBuilder b;
  b.add(column, row, text);
  return b.take();
}

std::string repeat(uint8_t c, size_t count) { return std::string(count, static_cast<char>(c)); }

std::string pad(std::string_view text, size_t width) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// An unlinked record is left out, since reading stops at the first RECORD_END. Blank records add
// nothing, not even a joining blank.
std::string chain_text(const RecordChain& chain) {
  std::string text;
  size_t i = 0;
  while (i + 1 < chain.size()) {
    i += 2;  // column and row
    std::string part;
    // Both terminators, 0 and 1, end the text, so a text must not hold these bytes itself.
    for (; i < chain.size() && chain[i] > RECORD_NEXT; ++i) part += static_cast<char>(chain[i]);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    const size_t first = part.find_first_not_of(' ');
    if (first != std::string::npos) {
      if (!text.empty()) text += ' ';
      text.append(part, first, std::string::npos);
    }
    if (i >= chain.size() || chain[i] == RECORD_END) break;
    ++i;
  }
  return text;
}

std::string dos_text(std::string_view text) {
  // Without a '$', find() gives npos and substr() keeps the whole text.
  std::string plain(text.substr(0, text.find('$')));
  while (!plain.empty() && (plain.back() == '\n' || plain.back() == '\r')) plain.pop_back();
  return plain;
}

std::string glyph(uint8_t c) { return std::string(1, static_cast<char>(c)); }

std::string frame_rule(uint8_t left, size_t inner, uint8_t right) {
  // Made whole, not joined from parts: g++ 12 misreads the joins of short
  // strings inlined across the link as overflows of the short-string buffer.
  std::string rule(inner + 2, static_cast<char>(BOX_HORIZONTAL));
  rule.front() = static_cast<char>(left);
  rule.back() = static_cast<char>(right);
  return rule;
}

std::string frame_side(std::string_view text, size_t inner) {
  return glyph(BOX_VERTICAL) + pad(text, inner) + glyph(BOX_VERTICAL);
}

void set_message_frames(Screens& s, uint8_t left, uint8_t top, size_t inner, size_t wait_indent) {
  const auto row = [top](int below) { return static_cast<uint8_t>(top + below); };
  ChainBuilder frame;
  frame.add(left, row(0), frame_rule(BOX_TOP_LEFT, inner, BOX_TOP_RIGHT));
  frame.add(left, row(1), frame_side("", inner));
  frame.add(left, row(2), frame_rule(BOX_BOTTOM_LEFT, inner, BOX_BOTTOM_RIGHT));
  s.frame = frame.take();

  ChainBuilder wait;
  // Both extensions start on the frame's bottom row, turning the rule into a side and closing the
  // frame lower down.
  wait.add(left, row(2), frame_side("", inner));
  wait.add(left, row(3), frame_side(std::string(wait_indent, ' ') + "Press ESC to continue", inner));
  wait.add(left, row(4), frame_rule(BOX_BOTTOM_LEFT, inner, BOX_BOTTOM_RIGHT));
  s.wait_extension = wait.take();

  ChainBuilder question;
  question.add(left, row(2), frame_side("  (Y/N)?    Press ESC to cancel", inner));
  question.add(left, row(3), frame_rule(BOX_BOTTOM_LEFT, inner, BOX_BOTTOM_RIGHT));
  s.question_extension = question.take();
}

// The caller must pass a field that lies within the chain, as the offset is not checked. A shorter
// text leaves the old characters behind it.
void fill(RecordChain& chain, Field field, std::string_view text) {
  for (size_t i = 0; i < field.width && i < text.size(); ++i) {
    chain[field.offset + i] = static_cast<uint8_t>(text[i]);
  }
}

}  // namespace kbox::partitioner
