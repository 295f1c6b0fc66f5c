#include "partitioner/boot_record.h"

#include <algorithm>

#include "partitioner/templates/templates.h"
#include "platform/bytes.h"

namespace kbox::partitioner {

namespace {

constexpr size_t TABLE_AREA_BYTES = 4 * ENTRY_BYTES;
constexpr uint8_t MEDIA_DESCRIPTOR = 0xF8;

}  // namespace

Sector boot_record(const PartitionTable& t, size_t first, const Sector& record_template) {
  Sector record = record_template;
  const auto area = std::span(record).subspan(TABLE_AREA_OFFSET, TABLE_AREA_BYTES);
  std::ranges::fill(area, uint8_t{0});
  const size_t end = record_end(t, first);
  for (size_t slot = first; slot < end; ++slot) {
    std::ranges::copy(t.slots[slot], area.begin() + static_cast<std::ptrdiff_t>((slot - first) * ENTRY_BYTES));
  }
  return record;
}

Sector master_boot_template(const Sector& mbr_template,
                            std::span<const uint8_t, DISK_IDENTIFIER_BYTES> disk_identifier) {
  Sector record = mbr_template;
  std::ranges::copy(disk_identifier, record.begin() + DISK_IDENTIFIER_OFFSET);
  return record;
}

Sector keep_other_program(const Sector& record, std::span<const uint8_t, TABLE_AREA_OFFSET> old,
                          bool held_entries) {
  const auto zero = [](uint8_t b) { return b == 0; };
  const auto program = old.first<GEOMETRY_RECORD_OFFSET>();
  const auto own = [&](const Sector& t) {
    return std::ranges::equal(program, std::span(t).first<GEOMETRY_RECORD_OFFSET>());
  };
  if (!held_entries || std::ranges::all_of(program, zero) || own(MBR_TEMPLATE) || own(MBR_TEMPLATE_40)) {
    return record;
  }
  Sector kept = record;
  std::ranges::copy(old, kept.begin());
  // The program may run on into the geometry record's place.
  const auto geometry = old.subspan<GEOMETRY_RECORD_OFFSET, GEOMETRY_RECORD_BYTES>();
  if (std::ranges::all_of(geometry, zero) || platform::get_le16(geometry, 0) == GEOMETRY_RECORD_MARK) {
    std::copy_n(record.begin() + GEOMETRY_RECORD_OFFSET, GEOMETRY_RECORD_BYTES,
                kept.begin() + GEOMETRY_RECORD_OFFSET);
  }
  return kept;
}

Sector boot_sector(const Sector& boot_sector_template, const FatLayout& layout, uint32_t size,
                   uint32_t start, const Geometry& g) {
  Sector b = boot_sector_template;
  const bool small = size < 0x10000;
  b[BS_SECTORS_PER_CLUSTER] = static_cast<uint8_t>(layout.sectors_per_cluster);
  platform::put_le16(b, BS_SECTORS_PER_FAT, layout.sectors_per_fat);
  platform::put_le16(b, BS_TOTAL_SECTORS_16, small ? static_cast<uint16_t>(size) : 0);
  platform::put_le32(b, BS_TOTAL_SECTORS_32, small ? 0 : size);
  platform::put_le16(b, BS_SECTORS_PER_TRACK, g.sectors);
  platform::put_le16(b, BS_HEADS, g.heads);
  platform::put_le32(b, BS_HIDDEN_SECTORS, start);
  return b;
}

Sector first_fat_sector(const FatLayout& layout) {
  Sector s{};
  s[0] = MEDIA_DESCRIPTOR;
  s[1] = 0xFF;
  s[2] = 0xFF;
  // A 16-bit FAT's entry of cluster 1 takes the fourth byte too.
  s[3] = layout.fat_bits == 16 ? 0xFF : 0x00;
  return s;
}

}  // namespace kbox::partitioner
