// Reading the identification block of IDENTIFY DRIVE: 256 words, each stored
// low byte first as it came from the data register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace kbox::drive_link {

inline constexpr size_t ID_WORD_CYLINDERS = 1;
inline constexpr size_t ID_WORD_HEADS = 3;
inline constexpr size_t ID_WORD_SECTORS = 6;
inline constexpr size_t ID_WORD_SERIAL = 10;  ///< 10 words, 20 characters
inline constexpr size_t ID_WORD_MODEL = 27;   ///< 20 words, 40 characters
inline constexpr size_t ID_SERIAL_WORDS = 10;
inline constexpr size_t ID_MODEL_WORDS = 20;
inline constexpr size_t ID_WORD_CAPABILITIES = 49;
/// Word 49: the drive takes linear (LBA) addresses.
inline constexpr uint16_t ID_CAPABILITY_LBA = 0x0200;
inline constexpr size_t ID_WORD_LBA_SECTORS = 60;  ///< words 60-61, low word first

inline uint16_t id_word(std::span<const uint8_t> block, size_t index) {
  return platform::get_le16(block, 2 * index);
}

/// The sectors the drive holds: its LBA capacity when it takes linear
/// addresses, else the product of its default cylinders, heads and sectors
/// per track.
inline uint64_t id_capacity(std::span<const uint8_t> block) {
  if ((id_word(block, ID_WORD_CAPABILITIES) & ID_CAPABILITY_LBA) != 0) {
    return id_word(block, ID_WORD_LBA_SECTORS) |
           (uint64_t{id_word(block, ID_WORD_LBA_SECTORS + 1)} << 16);
  }
  return uint64_t{id_word(block, ID_WORD_CYLINDERS)} * id_word(block, ID_WORD_HEADS) *
         id_word(block, ID_WORD_SECTORS);
}

/// Copies `count` identification words from word `first` into `field` as
/// text, two characters per word. With `id_byte_order` 0 the word's high byte
/// is the first character (ATA's order), with 1 the low byte. A character
/// below 20h or a '$' becomes a blank, so the text can neither end a DOS
/// string nor a text record early.
inline void copy_id_string(std::span<const uint8_t> block, size_t first, size_t count,
                           uint8_t id_byte_order, std::span<uint8_t> field) {
  auto shown = [](uint8_t c) { return (c < 0x20 || c == '$') ? uint8_t{' '} : c; };
  for (size_t i = 0; i < count && 2 * i + 1 < field.size(); ++i) {
    const uint16_t word = id_word(block, first + i);
    const auto high = static_cast<uint8_t>(word >> 8);
    const auto low = static_cast<uint8_t>(word & 0xFF);
    field[2 * i] = shown(id_byte_order == 0 ? high : low);
    field[2 * i + 1] = shown(id_byte_order == 0 ? low : high);
  }
}

/// The serial number and model of the drive, in `id_byte_order`. A model
/// that then begins with a lower-case letter shows the drive stores its
/// strings the other way round: the order is flipped and both are copied
/// again, and the flipped order is kept for the drive.
inline void copy_id_strings(std::span<const uint8_t> block, uint8_t& id_byte_order,
                            std::span<uint8_t, 2 * ID_SERIAL_WORDS> serial,
                            std::span<uint8_t, 2 * ID_MODEL_WORDS> model) {
  auto copy = [&] {
    copy_id_string(block, ID_WORD_SERIAL, ID_SERIAL_WORDS, id_byte_order, serial);
    copy_id_string(block, ID_WORD_MODEL, ID_MODEL_WORDS, id_byte_order, model);
  };
  copy();
  if (model[0] >= 'a') {
    id_byte_order = static_cast<uint8_t>(id_byte_order ^ 1);
    copy();
  }
}

}  // namespace kbox::drive_link
