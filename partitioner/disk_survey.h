// The partition data of the drive as every other reader of the disk takes
// it: all four entries of each boot record, every extended partition's chain
// followed by its relative start fields. The table model holds less (it
// stops at a record's first link or first empty entry and follows only type
// 05h chains); what it does not hold must survive every write.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "partitioner/partition_table.h"

namespace kbox::partitioner {

inline constexpr uint8_t TYPE_GPT_PROTECTIVE = 0xEE;

/// One non-empty entry of a boot record.
struct SurveyedEntry {
  uint32_t record = 0;       ///< the boot record's sector
  uint8_t index = 0;         ///< 0 to 3 in that record's table
  PartitionEntry entry{};
  SectorExtent extent;       ///< by its start and size fields, from sector 0
  bool link = false;         ///< the link of an extended boot record to the next
  /// First sector of the extended partition of the master boot record whose
  /// chain holds the entry; 0 for an entry of the master boot record.
  uint32_t chain = 0;
  /// The table model holds the entry (same record, same bytes).
  bool held = false;
};

/// The table area of a boot record.
using TableArea = std::array<PartitionEntry, 4>;

/// The bytes of a boot record before its table area: its boot program, the
/// geometry record and, in the master boot record, the disk identifier.
using ProgramArea = std::array<uint8_t, TABLE_AREA_OFFSET>;

/// A boot record the survey read, with the signature.
struct SurveyedRecord {
  uint32_t sector = 0;
  TableArea table{};
  ProgramArea program{};
};

struct DiskSurvey {
  /// A type EEh entry in the master boot record: a GPT disk, protective or
  /// hybrid. Nothing is ever written to it.
  bool gpt = false;
  std::vector<SurveyedEntry> entries;
  std::vector<SurveyedRecord> records;
  /// The master boot record's disk identifier (offset 1B8h), zero without
  /// a signature; writing the record again keeps it.
  std::array<uint8_t, DISK_IDENTIFIER_BYTES> disk_identifier{};
  /// Sector 0 is the boot sector of a FAT file system laid on the whole
  /// disk, with no partition table: writing the partition data destroys it.
  bool whole_disk_fat = false;

  [[nodiscard]] bool has_unheld() const;
};

/// Whether a sector with the signature starts as a FAT boot sector does:
/// a jump (EBh xx 90h or E9h), 512 bytes per sector, a power of two sectors
/// per cluster, at least one reserved sector, one or two FATs and a media
/// byte of F0h or F8h to FFh.
bool is_fat_boot_sector(std::span<const uint8_t, BOOT_RECORD_BYTES> sector);

/// Reads the master boot record and every chain; a failed read, a record
/// without the signature or a record met twice ends its chain. A sector 0
/// that is a FAT boot sector and whose table area holds no entry is taken
/// for a file system on the whole disk.
DiskSurvey survey_disk(const SectorReader& read, std::span<uint8_t, BOOT_RECORD_BYTES> buffer);

/// Marks the entries the table holds: the same 16 bytes in a slot whose
/// boot record, as the table is read and written, is the entry's record.
void mark_held(DiskSurvey& survey, const PartitionTable& t, const Geometry& g);

enum class WriteCheck : uint8_t {
  SAFE,
  GPT_DISK,
  DROPS_UNSHOWN,  ///< an entry the table does not hold would be lost
  OVERLAPS,       ///< a boot record or a new entry would lie over another entry
};

/// Whether writing table `t` keeps every entry the table does not hold: read
/// again after the write, each still stands in its record and its record is
/// still reached; and no boot record, nor an entry marked in `created`, lies
/// over one. Nor may an extended boot record lie inside a partition of `t`.
WriteCheck check_write(const DiskSurvey& survey, const PartitionTable& t, const Geometry& g,
                       std::span<const bool, TABLE_SLOTS + 1> created);

/// One boot record that writing the table puts on the drive: the slots
/// `first` to `end` - 1 go into its table area.
struct PlannedRecord {
  uint32_t sector = 0;
  size_t first = 0;
  size_t end = 0;
};
/// The boot records writing table `t` puts on the drive, in order: sector 0,
/// then the first sector of each type 05h entry that ends a record. A link
/// back to a record already planned (a chain that loops) ends the plan, so
/// no record is written twice.
std::vector<PlannedRecord> plan_boot_records(const PartitionTable& t, const Geometry& g);

}  // namespace kbox::partitioner
