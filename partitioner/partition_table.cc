#include "partitioner/partition_table.h"

#include <algorithm>

#include "platform/bytes.h"

namespace kbox::partitioner {

namespace {

using platform::get_le32;
using platform::put_le32;

constexpr size_t BOOT_FLAG_OFFSET = 0;
constexpr size_t START_CHS_OFFSET = 1;
constexpr size_t TYPE_OFFSET = 4;
constexpr size_t END_CHS_OFFSET = 5;
constexpr size_t RELATIVE_START_OFFSET = 8;
constexpr size_t SIZE_OFFSET = 12;

constexpr uint8_t SECTOR_MASK = 0x3F;
constexpr uint8_t CYLINDER_HIGH_MASK = 0xC0;
constexpr uint16_t CYLINDER_MASK = 0x3FF;
constexpr size_t ENTRIES_PER_BOOT_RECORD = 4;

/// A 16-bit FAT sector holds 256 entries; a 12-bit one 341 whole entries.
constexpr uint32_t FAT16_ENTRIES_PER_SECTOR = 256;
constexpr uint32_t FAT12_ENTRIES_PER_SECTOR = 341;
constexpr uint32_t STANDARD_CLUSTER_GROWTH_LIMIT = 0x4000;
constexpr uint32_t STANDARD_CLUSTER_GROWTH_SECTORS = 8;
constexpr uint32_t FAT16_CLUSTER_LIMIT = 0x10000;

// Head byte, then sector in bits 0-5 with cylinder bits 8-9 in bits 6-7,
// then cylinder bits 0-7.
Chs get_chs(const PartitionEntry& e, size_t offset) {
  const uint8_t packed = e[offset + 1];
  Chs chs;
  chs.head = e[offset];
  chs.sector = static_cast<uint8_t>(packed & SECTOR_MASK);
  chs.cylinder = static_cast<uint16_t>(((packed & CYLINDER_HIGH_MASK) << 2) | e[offset + 2]);
  return chs;
}

void put_chs(PartitionEntry& e, size_t offset, Chs chs) {
  const auto cylinder = static_cast<uint16_t>(chs.cylinder & CYLINDER_MASK);
  e[offset] = chs.head;
  e[offset + 1] =
      static_cast<uint8_t>((chs.sector & SECTOR_MASK) | ((cylinder >> 2) & CYLINDER_HIGH_MASK));
  e[offset + 2] = static_cast<uint8_t>(cylinder & 0xFF);
}

uint32_t ceil_div(uint32_t value, uint32_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

bool has_signature(std::span<const uint8_t, BOOT_RECORD_BYTES> sector) {
  return sector[SIGNATURE_OFFSET] == 0x55 && sector[SIGNATURE_OFFSET + 1] == 0xAA;
}

PartitionEntry entry_at(std::span<const uint8_t, BOOT_RECORD_BYTES> sector, size_t index) {
  PartitionEntry e{};
  std::ranges::copy(sector.subspan(TABLE_AREA_OFFSET + index * ENTRY_BYTES, ENTRY_BYTES),
                    e.begin());
  return e;
}

/// Where a new entry goes and what it follows: the walk of `add_entry`.
struct Placement {
  size_t slot = 0;
  uint32_t base_sector = 0;    ///< the boot record that will hold the entry
  std::optional<uint32_t> extended_start;  ///< first sector of the extended partition
  uint8_t since_extended = 0;  ///< non-extended entries since the last 05h entry
  uint16_t start_cylinder = 0;
};

/// The cylinder after an entry by its end field and, as every other reader
/// of the table takes it, by its start and size fields: a table made
/// elsewhere may have CHS fields of another geometry.
uint32_t cylinder_after(const PartitionEntry& e, uint32_t record, uint32_t extended,
                        const Geometry& g) {
  uint32_t after = uint32_t{entry_end(e).cylinder} + 1;
  const SectorExtent fields = entry_field_extent(e, record, extended);
  const uint64_t per_cylinder = uint64_t{g.heads} * g.sectors;
  if (fields.last >= fields.first && per_cylinder != 0) {
    after = static_cast<uint32_t>(
        std::max<uint64_t>(after, std::min<uint64_t>(fields.last / per_cylinder + 1, 0x10000)));
  }
  return after;
}

Placement place_new_entry(const PartitionTable& t, const Geometry& g) {
  Placement p;
  for (; p.slot < TABLE_SLOTS && t.used(p.slot); ++p.slot) {
    const PartitionEntry& e = t.slots[p.slot];
    if (entry_type(e) == TYPE_EXTENDED) {
      p.base_sector = entry_start_sector(e, g);
      if (!p.extended_start) p.extended_start = p.base_sector;
      p.since_extended = 0;
      p.start_cylinder = entry_start(e).cylinder;
    } else {
      p.since_extended = static_cast<uint8_t>(p.since_extended + 1);
      const uint32_t after = cylinder_after(e, p.base_sector, p.extended_start.value_or(0), g);
      // Past every entry of its record, also one that stands out of order.
      p.start_cylinder = static_cast<uint16_t>(
          std::max<uint32_t>(p.start_cylinder, std::min<uint32_t>(after, 0xFFFF)));
    }
  }
  return p;
}

}  // namespace

uint8_t entry_boot_flag(const PartitionEntry& e) { return e[BOOT_FLAG_OFFSET]; }
uint8_t entry_type(const PartitionEntry& e) { return e[TYPE_OFFSET]; }
Chs entry_start(const PartitionEntry& e) { return get_chs(e, START_CHS_OFFSET); }
Chs entry_end(const PartitionEntry& e) { return get_chs(e, END_CHS_OFFSET); }
uint32_t entry_relative_start(const PartitionEntry& e) {
  return get_le32(e, RELATIVE_START_OFFSET);
}
uint32_t entry_size(const PartitionEntry& e) { return get_le32(e, SIZE_OFFSET); }
void set_entry_start(PartitionEntry& e, Chs chs) { put_chs(e, START_CHS_OFFSET, chs); }
void set_entry_end(PartitionEntry& e, Chs chs) { put_chs(e, END_CHS_OFFSET, chs); }
void set_entry_relative_start(PartitionEntry& e, uint32_t value) {
  put_le32(e, RELATIVE_START_OFFSET, value);
}
void set_entry_size(PartitionEntry& e, uint32_t value) { put_le32(e, SIZE_OFFSET, value); }

uint32_t linear_sector(Chs chs, const Geometry& g) {
  return (static_cast<uint32_t>(chs.cylinder) * g.heads + chs.head) * g.sectors + chs.sector - 1u;
}

uint32_t entry_start_sector(const PartitionEntry& e, const Geometry& g) {
  return linear_sector(entry_start(e), g);
}
uint32_t entry_end_sector(const PartitionEntry& e, const Geometry& g) {
  return linear_sector(entry_end(e), g);
}

bool is_any_extended(uint8_t type) {
  return type == TYPE_EXTENDED || type == TYPE_EXTENDED_LBA || type == TYPE_EXTENDED_LINUX;
}

SectorExtent entry_field_extent(const PartitionEntry& e, uint32_t record,
                                uint32_t extended_start) {
  const bool link = is_any_extended(entry_type(e)) && record != 0;
  const uint64_t first = uint64_t{link ? extended_start : record} + entry_relative_start(e);
  // A size of 0 takes no sector (and at sector 0 its last must not wrap).
  if (entry_size(e) == 0) return first == 0 ? SectorExtent{1, 0} : SectorExtent{first, first - 1};
  return {first, first + entry_size(e) - 1};
}

size_t record_end(const PartitionTable& t, size_t first) {
  size_t end = first;
  while (end - first < ENTRIES_PER_BOOT_RECORD && end < TABLE_SLOTS && t.used(end)) {
    if (entry_type(t.slots[end++]) == TYPE_EXTENDED) break;
  }
  return end;
}

std::array<uint32_t, TABLE_SLOTS + 1> slot_records(const PartitionTable& t, const Geometry& g) {
  std::array<uint32_t, TABLE_SLOTS + 1> records{};
  uint32_t record = 0;
  for (size_t first = 0;;) {
    const size_t end = record_end(t, first);
    std::fill(records.begin() + static_cast<std::ptrdiff_t>(first),
              records.begin() + static_cast<std::ptrdiff_t>(end), record);
    // A record without a link ends the chain.
    if (end == first || entry_type(t.slots[end - 1]) != TYPE_EXTENDED) return records;
    record = entry_start_sector(t.slots[end - 1], g);
    first = end;
  }
}

uint32_t extended_start(const PartitionTable& t, const Geometry& g) {
  for (size_t slot = 0; slot < TABLE_SLOTS && t.used(slot); ++slot) {
    if (entry_type(t.slots[slot]) == TYPE_EXTENDED) return entry_start_sector(t.slots[slot], g);
  }
  return 0;
}

namespace {

// Readers of a file system (DOS, fsck.fat, every FAT driver) tell its FAT
// width by the number of data clusters, not by the estimate above: fewer than
// 4085 is a 12-bit FAT. Counts of 4085 and 4086 are read either way by
// different DOS versions, so neither width may leave them.
constexpr uint32_t FAT12_MOST_CLUSTERS = 4084;
constexpr uint32_t FAT16_FEWEST_CLUSTERS = 4087;
constexpr uint32_t ROOT_DIRECTORY_SECTORS = 32;

uint32_t data_clusters(uint32_t sectors, const FatLayout& layout) {
  const uint32_t overhead = 1 + 2u * layout.sectors_per_fat + ROOT_DIRECTORY_SECTORS;
  const uint32_t per_cluster = layout.sectors_per_cluster == 0 ? 0x10000u : layout.sectors_per_cluster;
  return sectors > overhead ? (sectors - overhead) / per_cluster : 0;
}

/// Mends a layout that readers would take for the other FAT width: such a
/// partition gets a 12-bit FAT, its FAT made as large as it takes to keep
/// the cluster count where every reader sees a 12-bit FAT. A FAT too small
/// for its clusters is enlarged.
FatLayout as_readers_see_it(uint32_t sectors, uint32_t estimate, FatLayout layout) {
  if (layout.fat_bits == 16 && data_clusters(sectors, layout) < FAT16_FEWEST_CLUSTERS) {
    layout.fat_bits = 12;
    layout.sectors_per_fat = static_cast<uint16_t>(ceil_div(estimate, FAT12_ENTRIES_PER_SECTOR));
  }
  if (layout.fat_bits == 12 && data_clusters(sectors, layout) > FAT12_MOST_CLUSTERS) {
    // (sectors - 1 - 2F - 32) / spc <= 4084  <=>  2F > sectors - 33 - 4085 spc
    const uint32_t limit = (FAT12_MOST_CLUSTERS + 1) * uint32_t{layout.sectors_per_cluster};
    const uint32_t excess = sectors - 1 - ROOT_DIRECTORY_SECTORS - limit;
    layout.sectors_per_fat = static_cast<uint16_t>(excess / 2 + 1);
  }
  // The FAT holds an entry for every cluster and the two reserved ones; with
  // large clusters the estimate alone can fall short of that.
  const uint32_t per_sector = layout.fat_bits == 12 ? FAT12_ENTRIES_PER_SECTOR : FAT16_ENTRIES_PER_SECTOR;
  while (uint32_t{layout.sectors_per_fat} * per_sector < data_clusters(sectors, layout) + 2) {
    ++layout.sectors_per_fat;
  }
  return layout;
}

}  // namespace

FatLayout fat_layout(uint32_t sectors, FatRule rule) {
  // The estimate is taken over every sector of the partition, boot sector,
  // FATs and root directory included: the FAT comes out a little large.
  uint32_t per_cluster = 1;
  uint32_t estimate = sectors;
  while (estimate >= FAT16_CLUSTER_LIMIT || (estimate >= STANDARD_CLUSTER_GROWTH_LIMIT &&
                                             per_cluster <= STANDARD_CLUSTER_GROWTH_SECTORS)) {
    estimate /= 2;
    per_cluster *= 2;
  }
  if (rule == FatRule::forced_fat12) {
    while (estimate >= FAT12_CLUSTER_LIMIT) {
      estimate /= 2;
      per_cluster *= 2;
    }
  }
  FatLayout layout;
  // A cluster of 65536 sectors or more (a size field of 2^31 sectors and
  // up) is no layout at all: it shows as 0, which no caller can lay.
  layout.sectors_per_cluster = static_cast<uint16_t>(per_cluster > 0xFFFF ? 0 : per_cluster);
  if (estimate < FAT12_CLUSTER_LIMIT) {
    layout.fat_bits = 12;
    layout.sectors_per_fat = static_cast<uint16_t>(ceil_div(estimate, FAT12_ENTRIES_PER_SECTOR));
  } else {
    layout.fat_bits = 16;
    layout.sectors_per_fat = static_cast<uint16_t>(ceil_div(estimate, FAT16_ENTRIES_PER_SECTOR));
  }
  return as_readers_see_it(sectors, estimate, layout);
}

size_t PartitionTable::used_count() const {
  size_t count = 0;
  while (count < TABLE_SLOTS && used(count)) ++count;
  return count;
}

FreeCylinders free_cylinders(const PartitionTable& t, const Geometry& g) {
  FreeCylinders result;
  int32_t free = g.cylinders;
  // A new entry goes after the last one: a table made elsewhere (entries out
  // of order, beyond the disk, or ending before they start) must not make
  // room that lies off the disk.
  int32_t after_last = 0;
  bool broken = false;
  for (size_t slot = 0; slot < TABLE_SLOTS && t.used(slot); ++slot) {
    const PartitionEntry& e = t.slots[slot];
    const int32_t start = entry_start(e).cylinder;
    const int32_t end = entry_end(e).cylinder;
    if (end < start) broken = true;
    free -= end - start + 1;
    // Nor may it lie in what any earlier entry takes by its start and size.
    after_last = std::max(after_last, static_cast<int32_t>(cylinder_after(e, 0, 0, g)));
    // Logical drives lie inside the extended partition: its entry already
    // counted their cylinders.
    if (entry_type(e) == TYPE_EXTENDED) {
      result.extended_exists = true;
      break;
    }
  }
  free = std::min(free, static_cast<int32_t>(g.cylinders) - after_last);
  result.free = static_cast<int16_t>(broken ? -1 : std::max<int32_t>(free, INT16_MIN));
  return result;
}

uint8_t primary_count(const PartitionTable& t) { return static_cast<uint8_t>(record_end(t, 0)); }

uint8_t partition_count(const PartitionTable& t) {
  uint8_t count = 0;
  for (size_t slot = 0, used = t.used_count(); slot < used; ++slot) {
    if (entry_type(t.slots[slot]) != TYPE_EXTENDED) ++count;
  }
  return count;
}

std::optional<size_t> find_partition(const PartitionTable& t, uint8_t k) {
  uint8_t number = 0;
  for (size_t slot = 0, used = t.used_count(); slot < used; ++slot) {
    if (entry_type(t.slots[slot]) == TYPE_EXTENDED) continue;
    if (++number == k) return slot;
  }
  return std::nullopt;
}

DosType choose_dos_type(uint16_t cylinders_offered, const Geometry& g, bool dos4_or_later,
                        bool provisional_fat12) {
  DosType result;
  result.type = provisional_fat12 ? TYPE_FAT12 : TYPE_FAT16;
  result.usable_cylinders = cylinders_offered;
  const uint32_t per_cylinder = static_cast<uint32_t>(g.heads) * g.sectors;
  if (cylinders_offered * per_cylinder <= SMALL_DOS_LIMIT) return result;
  if (dos4_or_later) {
    if (!provisional_fat12) result.type = TYPE_BIG_DOS;
    return result;
  }
  // Before DOS 4.0 a partition of more than 65519 sectors cannot be used.
  result.usable_cylinders = static_cast<uint16_t>(SMALL_DOS_LIMIT / per_cylinder);
  return result;
}

size_t add_entry(PartitionTable& t, uint8_t type, uint16_t cylinders, const Geometry& g,
                 FatRule rule) {
  const Placement p = place_new_entry(t, g);
  if (p.slot == TABLE_SLOTS) return TABLE_SLOTS;

  PartitionEntry e{};
  e[BOOT_FLAG_OFFSET] = p.slot == 0 ? BOOT_FLAG_ACTIVE : uint8_t{0};
  // Head 0 of the first cylinder holds the boot record the entry stands in.
  set_entry_start(e, Chs{p.start_cylinder, static_cast<uint8_t>(p.since_extended == 0 ? 1 : 0), 1});
  e[TYPE_OFFSET] = type;
  const auto end_sector = static_cast<uint8_t>(std::min(g.sectors, MAX_ENTRY_SECTORS));
  set_entry_end(e, Chs{static_cast<uint16_t>(p.start_cylinder + cylinders - 1),
                       static_cast<uint8_t>(g.heads - 1), end_sector});
  const uint32_t start = entry_start_sector(e, g);
  // A link to the next extended boot record counts from the start of the
  // extended partition, as DOS, Linux and every partitioning tool read it;
  // every other entry counts from the boot record that holds it.
  const bool link = type == TYPE_EXTENDED && p.extended_start.has_value();
  set_entry_relative_start(e, start - (link ? *p.extended_start : p.base_sector));
  set_entry_size(e, entry_end_sector(e, g) - start + 1u);

  if (type == TYPE_FAT12 || type == TYPE_FAT16) {
    e[TYPE_OFFSET] = fat_layout(entry_size(e), rule).fat_bits == 12 ? TYPE_FAT12 : TYPE_FAT16;
  }
  t.slots[p.slot] = e;
  return p.slot;
}

ReadResult read_partition_data(PartitionTable& t, const Geometry& g, const SectorReader& read,
                               std::span<uint8_t, BOOT_RECORD_BYTES> buffer) {
  t.clear();
  uint32_t lba = 0;
  size_t next = 0;
  // Every sector read adds at least its link entry, so a chain that loops
  // back still ends once the slots are full.
  while (next < TABLE_SLOTS) {
    if (const uint16_t status = read(lba, buffer); status != 0) return ReadResult{status, false};
    if (!has_signature(buffer)) return {};
    bool linked = false;
    for (size_t index = 0; index < ENTRIES_PER_BOOT_RECORD && !linked; ++index) {
      const PartitionEntry e = entry_at(buffer, index);
      if (entry_type(e) == TYPE_EMPTY) return {};
      if (next == TABLE_SLOTS) return ReadResult{0, true};
      t.slots[next++] = e;
      if (entry_type(e) == TYPE_EXTENDED) {
        lba = entry_start_sector(e, g);
        linked = true;
      }
    }
    if (!linked) return {};
  }
  // The last slot holds a link. A chain made here ends in a record with an
  // empty table when the space behind the link is unassigned: the table is
  // cut short only when that record holds an entry. The look is no part of
  // the reading, so a failed read there is no error.
  if (read(lba, buffer) != 0 || !has_signature(buffer)) return {};
  return ReadResult{0, entry_type(entry_at(buffer, 0)) != TYPE_EMPTY};
}

}  // namespace kbox::partitioner
