// The partition data of the drive as the partitioning utility keeps it: one
// flat list of 16-byte entries, the master boot record's entries first, then
// those of each extended boot record of the chain. Create and delete change
// only this list; writing turns it back into boot records.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/geometry.h"

namespace kbox::partitioner {

inline constexpr size_t ENTRY_BYTES = 16;
inline constexpr size_t TABLE_SLOTS = 31;
inline constexpr size_t BOOT_RECORD_BYTES = 512;
/// Offset of the four entries of a boot record, and of its signature.
inline constexpr size_t TABLE_AREA_OFFSET = 0x1BE;
inline constexpr size_t SIGNATURE_OFFSET = 0x1FE;
/// The disk identifier that systems of today keep in a master boot record
/// (and name partitions by).
inline constexpr size_t DISK_IDENTIFIER_OFFSET = 0x1B8;
inline constexpr size_t DISK_IDENTIFIER_BYTES = 4;

inline constexpr uint8_t TYPE_EMPTY = 0x00;
inline constexpr uint8_t TYPE_FAT12 = 0x01;
inline constexpr uint8_t TYPE_FAT16 = 0x04;
inline constexpr uint8_t TYPE_EXTENDED = 0x05;
inline constexpr uint8_t TYPE_BIG_DOS = 0x06;
/// Extended partitions of other systems: their boot records are not read
/// here, but they hold a chain of their own all the same.
inline constexpr uint8_t TYPE_EXTENDED_LBA = 0x0F;
inline constexpr uint8_t TYPE_EXTENDED_LINUX = 0x85;

inline constexpr uint8_t BOOT_FLAG_ACTIVE = 0x80;

inline constexpr uint32_t SMALL_DOS_LIMIT = 0xFFEF;
inline constexpr uint32_t FAT12_CLUSTER_LIMIT = 0xFF7;
/// The packed sector fields of an entry hold 6 bits.
inline constexpr uint16_t MAX_ENTRY_SECTORS = 63;

/// One entry as it stands in a boot record; fields little-endian.
using PartitionEntry = std::array<uint8_t, ENTRY_BYTES>;

/// The geometry in use: the drive link's `cylinder_count`, `head_count`,
/// `sectors_per_track`.
using platform::Geometry;

/// A cylinder/head/sector position of an entry.
struct Chs {
  uint16_t cylinder = 0;
  uint8_t head = 0;
  uint8_t sector = 0;
  bool operator==(const Chs&) const = default;
};

// Field access. Cylinders are 10 bits: byte 3 (or 7) and bits 6-7 of byte 2
// (or 6); sectors the low 6 bits of byte 2 (or 6).
uint8_t entry_boot_flag(const PartitionEntry& e);
uint8_t entry_type(const PartitionEntry& e);
Chs entry_start(const PartitionEntry& e);
Chs entry_end(const PartitionEntry& e);
uint32_t entry_relative_start(const PartitionEntry& e);
uint32_t entry_size(const PartitionEntry& e);
void set_entry_start(PartitionEntry& e, Chs chs);
void set_entry_end(PartitionEntry& e, Chs chs);
void set_entry_relative_start(PartitionEntry& e, uint32_t value);
void set_entry_size(PartitionEntry& e, uint32_t value);

/// Linear sector number of a position: (C x heads + H) x sectors + S - 1,
/// in 32 bits.
uint32_t linear_sector(Chs chs, const Geometry& g);
uint32_t entry_start_sector(const PartitionEntry& e, const Geometry& g);
uint32_t entry_end_sector(const PartitionEntry& e, const Geometry& g);

/// Type 05h, 0Fh or 85h: the entry's first sector is a boot record.
bool is_any_extended(uint8_t type);

/// The sectors an entry takes by its relative start and size fields,
/// counted from sector 0; `record` is the boot record that holds it. A link
/// to the next record counts from `extended_start`, as readers of a chain
/// take it. 64 bits: fields made elsewhere may reach past 2^32.
struct SectorExtent {
  uint64_t first = 0;
  uint64_t last = 0;  ///< below `first` for a size of 0
};
SectorExtent entry_field_extent(const PartitionEntry& e, uint32_t record,
                                uint32_t extended_start);

/// Whether sectors `first` to `last` and `other_first` to `other_last` share
/// one; an empty range (last below first) shares none.
inline bool sectors_overlap(uint64_t first, uint64_t last, uint64_t other_first, uint64_t other_last) {
  return first <= last && other_first <= other_last && first <= other_last && other_first <= last;
}

/// Which FAT rule `fat_layout` follows.
enum class FatRule : uint8_t {
  standard,       ///< clusters grow to 16 sectors while the estimate is >= 16384, further only
                  ///< while it does not fit 16 bits; 12-bit FAT below 4087 clusters
  forced_fat12,   ///< clusters double until the estimate is below 4087: always a 12-bit FAT
};

struct FatLayout {
  uint16_t sectors_per_cluster = 1;  ///< 16 bits: the forced rule can pass 255
  uint16_t sectors_per_fat = 0;
  uint8_t fat_bits = 12;             ///< 12 or 16
  bool operator==(const FatLayout&) const = default;
};

FatLayout fat_layout(uint32_t sectors, FatRule rule = FatRule::standard);

/// The 31 slots plus the always-empty slot that ends every forward scan.
struct PartitionTable {
  std::array<PartitionEntry, TABLE_SLOTS + 1> slots{};

  [[nodiscard]] bool used(size_t slot) const { return entry_type(slots[slot]) != TYPE_EMPTY; }
  /// Slots in use: those before the first empty slot.
  [[nodiscard]] size_t used_count() const;
  void clear() { slots = {}; }
};

/// The slot after the last one that the boot record holding slot `first`
/// takes, as the chain is read and written: a record ends at an empty slot,
/// after a type 05h entry (the link to the next record) and after its fourth
/// entry. `first` itself when that slot is empty.
size_t record_end(const PartitionTable& t, size_t first);

/// The boot record that holds each slot: sector 0 for the master boot
/// record's entries, then the first sector of each type 05h entry, as the
/// chain is read and written.
std::array<uint32_t, TABLE_SLOTS + 1> slot_records(const PartitionTable& t, const Geometry& g);

/// The first sector of the first type 05h entry (the extended partition),
/// or 0 when there is none.
uint32_t extended_start(const PartitionTable& t, const Geometry& g);

struct FreeCylinders {
  int16_t free = 0;             ///< negative when entries reach past the disk: no room
  bool extended_exists = false;
};
FreeCylinders free_cylinders(const PartitionTable& t, const Geometry& g);

/// Entries of the master boot record: 0 to 4.
uint8_t primary_count(const PartitionTable& t);

/// Non-extended entries: 0 to 31.
uint8_t partition_count(const PartitionTable& t);

/// Slot of partition number k (non-extended entries counted from 1).
std::optional<size_t> find_partition(const PartitionTable& t, uint8_t k);

struct DosType {
  uint8_t type = TYPE_FAT16;      ///< provisional: 04h or 06h (01h for the forced rule's edition)
  uint16_t usable_cylinders = 0;
};
/// `dos4_or_later`: the DOS version counts as 4.0 or later.
/// `provisional_fat12`: the edition that always creates type 01h.
DosType choose_dos_type(uint16_t cylinders_offered, const Geometry& g, bool dos4_or_later,
                        bool provisional_fat12 = false);

/// Places a new entry of `cylinders` cylinders of provisional `type` after
/// the last entry (the callers have checked the limits) and returns its slot.
/// A provisional 01h or 04h becomes 01h for a 12-bit FAT and 04h for a 16-bit
/// one under `rule`; 05h and 06h stay.
/// The end sector field holds at most MAX_ENTRY_SECTORS: with more sectors
/// per track the entry ends at that sector of its last track.
/// With no free slot left it changes nothing and returns TABLE_SLOTS.
size_t add_entry(PartitionTable& t, uint8_t type, uint16_t cylinders, const Geometry& g,
                 FatRule rule = FatRule::standard);

/// Reads one sector of the drive: a drive status code (0 = success).
using SectorReader = std::function<uint16_t(uint32_t lba, std::span<uint8_t, BOOT_RECORD_BYTES>)>;

struct ReadResult {
  uint16_t status = 0;       ///< 0, or the status code of the failed read
  bool cut_short = false;    ///< an entry followed the 31 slots (the chain went on, or looped)
};
/// Empties the table and reads the master boot record and the chain of
/// extended boot records into it, through `buffer`.
ReadResult read_partition_data(PartitionTable& t, const Geometry& g, const SectorReader& read,
                               std::span<uint8_t, BOOT_RECORD_BYTES> buffer);

}  // namespace kbox::partitioner
