#include "machine/identify_block.h"

#include <algorithm>

namespace kbox::machine {

namespace {

uint16_t low_word(uint32_t value) { return static_cast<uint16_t>(value & 0xFFFF); }
uint16_t high_word(uint32_t value) { return static_cast<uint16_t>(value >> 16); }

}  // namespace

void put_ata_string(IdentifyBlock& block, std::size_t first_word, std::size_t words,
                    std::string_view text) {
  auto character = [&](std::size_t index) -> uint16_t {
    return index < text.size() ? static_cast<uint8_t>(text[index]) : uint16_t{' '};
  };
  for (std::size_t i = 0; i < words; ++i) {
    block[first_word + i] = static_cast<uint16_t>((character(2 * i) << 8) | character(2 * i + 1));
  }
}

IdentifyBlock build_identify_block(const IdentifyFields& f) {
  const uint32_t current_track_sectors =
      static_cast<uint32_t>(f.current_heads) * f.current_sectors_per_track;
  const uint32_t current_cylinders =
      current_track_sectors == 0
          ? 0
          : std::min<uint32_t>(f.total_sectors / current_track_sectors, 0xFFFF);
  const uint32_t current_capacity = current_cylinders * current_track_sectors;

  IdentifyBlock w{};
  w[0] = f.general_configuration;  // 0040h: fixed drive
  w[1] = f.cylinders;              // default cylinders
  w[3] = f.heads;                  // default heads
  w[4] = static_cast<uint16_t>(std::min<uint32_t>(f.sectors_per_track * 512u, 0xFFFF));  // bytes per track
  w[5] = 512;                      // bytes per sector
  w[6] = f.sectors_per_track;      // default sectors per track
  put_ata_string(w, 10, 10, f.serial);  // words 10-19
  w[20] = 0x0003;                  // buffer type: dual ported, read cache
  w[21] = 0x0040;                  // buffer size in 512-byte units: 32 KB
  w[22] = 4;                       // ECC bytes on READ/WRITE LONG
  put_ata_string(w, 23, 4, f.firmware);  // words 23-26
  put_ata_string(w, 27, 20, f.model);    // words 27-46
  w[47] = 0x0000;                  // READ/WRITE MULTIPLE not supported
  w[49] = 0x0200;                  // capabilities: LBA supported, no DMA
  w[51] = 0x0200;                  // PIO timing mode 2
  w[53] = 0x0001;                  // words 54-58 valid
  w[54] = static_cast<uint16_t>(current_cylinders);  // current cylinders
  w[55] = f.current_heads;                           // current heads
  w[56] = f.current_sectors_per_track;               // current sectors per track
  w[57] = low_word(current_capacity);                // current capacity, low word first
  w[58] = high_word(current_capacity);
  w[60] = low_word(f.total_sectors);  // sectors addressable in LBA mode, low word first
  w[61] = high_word(f.total_sectors);
  return w;
}

}  // namespace kbox::machine
