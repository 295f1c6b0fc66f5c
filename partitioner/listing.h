// The drive and its partition data as the partitioning utility finds them at
// start-up, as data for a front end to print: no menu, no key, no write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "partitioner/carve.h"

namespace kbox::partitioner {

struct ListedDrive {
  uint16_t port = 0;
  std::string model;   ///< identification strings, trailing blanks trimmed
  std::string serial;
  Geometry geometry;   ///< the geometry in use: option, geometry record or identification
};

/// One entry of the table, in the order the chain holds them.
struct ListedEntry {
  uint8_t record = 0;      ///< 0: the master boot record; n: the n-th extended boot record
  uint8_t number = 0;      ///< partition number as the display counts it; 0 for an extended entry
  /// The number Linux gives it (sfdisk -d): 1-4 by its slot in the master
  /// boot record, 5 on for the logical drives in chain order; 0 for a link.
  uint8_t linux_number = 0;
  bool link = false;       ///< a type 05h entry of an extended boot record
  uint8_t type = 0;
  bool active = false;     ///< boot flag 80h, shown as "A"
  uint16_t start_cylinder = 0;
  uint16_t end_cylinder = 0;
  uint16_t cylinders = 0;  ///< end - start + 1, as the display counts them
  uint32_t mebibytes = 0;  ///< of those cylinders, rounded up, as the display shows
  uint32_t start = 0;      ///< absolute first sector: the record's sector plus the relative start
  uint32_t sectors = 0;    ///< the entry's size field
  std::string system;      ///< system name from the first sector; empty for an extended entry
};

/// An entry of a boot record that the table cannot hold, as other readers
/// of the disk find it.
struct UnshownEntry {
  uint32_t record = 0;   ///< the boot record's sector
  uint8_t index = 0;     ///< 0 to 3 in its table
  uint8_t type = 0;
  uint64_t start = 0;    ///< absolute first sector, by its start field
  uint32_t sectors = 0;  ///< the size field
};

/// One drive and its partition data.
struct ListedDisk {
  /// False when this drive's start-up failed (a drive after the first):
  /// `message` says why.
  bool ok = true;
  std::string message;
  ListedDrive drive;
  std::vector<ListedEntry> entries;
  /// The chain went on past the table's 31 slots (or looped): the entries
  /// are those the program keeps.
  bool cut_short = false;
  /// A type EEh entry: a GPT disk, to which nothing is ever written.
  bool gpt = false;
  /// Sector 0 holds a FAT file system on the whole disk, no partition table.
  bool whole_disk_fat = false;
  /// Entries of the disk the table does not hold; no write may drop them.
  std::vector<UnshownEntry> unshown;
  /// Whether the table was laid out for the geometry in use.
  TableGeometry table_geometry;
};

struct Listing {
  bool ok = false;
  /// When not ok: the message start-up showed, and the return code the
  /// program would have ended with.
  std::string message;
  uint8_t return_code = 0;
  /// Every drive that answered, in the order of the port table (the first
  /// one is the drive the program starts with).
  std::vector<ListedDisk> disks;
  /// The edition reads system names (the forty-column one does not).
  bool system_names = false;
};

/// Runs the start-up (DOS version, port, drive start-up, partition reader)
/// and returns what it found; then, for every other port that answered, the
/// drive start-up there.
template <Edition E> Listing read_listing(Carve<E>& c);

/// The display's word for a type: "DOS", "EXT" or "R/W".
const char* type_label(uint8_t type);

/// The system name from bytes 3 to 10 of a first sector, '$' shown as a
/// blank; "No system" when any byte is not printable ASCII.
std::string system_name(std::span<const uint8_t> sector);

}  // namespace kbox::partitioner
