// Hand-made partition data for hostile images: entries with any field
// values, and boot records that hold them.
#pragma once

#include <initializer_list>

#include "partitioner/partition_table.h"
#include "reliability/program_rig.h"

namespace kbox::test {

using partitioner::Chs;
using partitioner::PartitionEntry;

/// An entry with its fields as given; relative start and size follow from
/// the CHS fields on the rig's geometry unless given.
inline PartitionEntry entry(uint8_t type, Chs start, Chs end, std::optional<uint32_t> size = {},
                            uint32_t base = 0) {
  PartitionEntry e{};
  e[4] = type;
  partitioner::set_entry_start(e, start);
  partitioner::set_entry_end(e, end);
  const partitioner::Geometry g{CYLINDERS, HEADS, SECTORS};
  const uint32_t first = partitioner::linear_sector(start, g);
  partitioner::set_entry_relative_start(e, first - base);
  partitioner::set_entry_size(e, size.value_or(partitioner::linear_sector(end, g) - first + 1));
  return e;
}

/// A boot record: the fill pattern with up to four entries and the signature.
inline Sector boot_record(std::initializer_list<PartitionEntry> entries) {
  Sector s{};
  s.fill(FILL);
  std::fill(s.begin() + partitioner::TABLE_AREA_OFFSET, s.begin() + partitioner::SIGNATURE_OFFSET,
            uint8_t{0});
  size_t at = partitioner::TABLE_AREA_OFFSET;
  for (const PartitionEntry& e : entries) {
    std::copy(e.begin(), e.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
    at += partitioner::ENTRY_BYTES;
  }
  s[partitioner::SIGNATURE_OFFSET] = 0x55;
  s[partitioner::SIGNATURE_OFFSET + 1] = 0xAA;
  return s;
}

/// Linear sector of a position on the rig's geometry.
inline uint32_t lba_of(Chs chs) {
  return partitioner::linear_sector(chs, {CYLINDERS, HEADS, SECTORS});
}

}  // namespace kbox::test
