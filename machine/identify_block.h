// The 256-word block that an ATA drive returns for IDENTIFY DRIVE.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kbox::machine {

using IdentifyBlock = std::array<uint16_t, 256>;

/// What the block reports: the drive's default geometry and strings, and the
/// geometry in use since the last INITIALIZE DRIVE PARAMETERS.
struct IdentifyFields {
  uint16_t general_configuration = 0x0040;  ///< word 0
  uint16_t cylinders = 0;
  uint16_t heads = 0;
  uint16_t sectors_per_track = 0;
  std::string_view serial;    ///< up to 20 characters
  std::string_view firmware;  ///< up to 8 characters
  std::string_view model;     ///< up to 40 characters
  uint16_t current_heads = 0;
  uint16_t current_sectors_per_track = 0;
  uint32_t total_sectors = 0;
};

IdentifyBlock build_identify_block(const IdentifyFields& fields);

/// Puts `text` into `words` words from `first_word` in ATA byte order (the
/// first character in bits 15-8), blank-padded; a longer text is cut.
void put_ata_string(IdentifyBlock& block, std::size_t first_word, std::size_t words,
                    std::string_view text);

}  // namespace kbox::machine
