// The partition chain reader over a disk made from the input.
//
// Input: cylinders (16 bits), heads, sectors per track (8 bits each, any
// value, zeros too), then records of a 32-bit LBA, a read status byte (0:
// the read succeeds, else the read fails with 8000h + that byte) and the 66
// bytes from the table area to the signature. A sector with no record reads
// as zeros: no signature. The disk holds cylinders x heads x sectors
// sectors, and a read past that fails as the drive link fails it, with
// ERR_SECTOR_NOT_FOUND. What the other operations derive from the table is
// checked too: partition numbers, and the FAT each partition's size gives.
// The survey of the same disk, as other readers take it, ends; the table as
// read loses nothing written back when it holds every entry, and emptying
// it is refused when it does not.
#include <algorithm>
#include <map>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "partitioner/disk_survey.h"
#include "partitioner/partition_table.h"
#include "partitioner/table_geometry.h"

namespace kbox::fuzz {
namespace {

using namespace partitioner;

constexpr uint16_t SECTOR_NOT_FOUND = 0x8008;
constexpr size_t TABLE_AREA_BYTES = BOOT_RECORD_BYTES - TABLE_AREA_OFFSET;
constexpr size_t RECORD_BYTES = 4 + 1 + TABLE_AREA_BYTES;

struct StoredSector {
  uint16_t status = 0;
  std::array<uint8_t, BOOT_RECORD_BYTES> bytes{};
};

struct Disk {
  Geometry geometry;
  uint64_t capacity = 0;
  std::map<uint32_t, StoredSector> sectors;  ///< the first record of an LBA counts
};

Disk make_disk(InputReader& in) {
  Disk disk;
  disk.geometry.cylinders = in.le16();
  disk.geometry.heads = in.byte();
  disk.geometry.sectors = in.byte();
  disk.capacity = uint64_t{disk.geometry.cylinders} * disk.geometry.heads * disk.geometry.sectors;
  while (in.left() >= RECORD_BYTES) {
    const uint32_t lba = in.le32();
    StoredSector sector;
    const uint8_t status = in.byte();
    sector.status = status == 0 ? uint16_t{0} : static_cast<uint16_t>(0x8000 | status);
    std::ranges::copy(in.take(TABLE_AREA_BYTES), sector.bytes.begin() + TABLE_AREA_OFFSET);
    disk.sectors.emplace(lba, sector);
  }
  return disk;
}

struct Read {
  uint32_t lba = 0;
  uint16_t status = 0;
  std::array<uint8_t, BOOT_RECORD_BYTES> bytes{};
};

/// The entries of the sectors read, in order, each sector up to its first
/// empty entry or through its link; more than 31 when something follows the
/// table's last slot.
std::vector<PartitionEntry> chain_entries(const std::vector<Read>& reads) {
  std::vector<PartitionEntry> entries;
  for (const Read& read : reads) {
    if (read.status != 0 || read.bytes[SIGNATURE_OFFSET] != 0x55 ||
        read.bytes[SIGNATURE_OFFSET + 1] != 0xAA) {
      break;
    }
    bool linked = false;
    for (size_t index = 0; index < 4 && !linked; ++index) {
      PartitionEntry e{};
      std::copy_n(
          read.bytes.begin() + static_cast<std::ptrdiff_t>(TABLE_AREA_OFFSET + index * ENTRY_BYTES),
          ENTRY_BYTES, e.begin());
      if (entry_type(e) == TYPE_EMPTY) break;
      entries.push_back(e);
      linked = entry_type(e) == TYPE_EXTENDED;
    }
    if (!linked) break;
  }
  return entries;
}

void check_reads(const std::vector<Read>& reads, const PartitionTable& t, const Geometry& g,
                 const ReadResult& result) {
  require(!reads.empty() && reads.front().lba == 0, "the reading starts at sector 0");
  // A full table whose last slot is a link gets one more read: a look at
  // whether anything follows it.
  require(reads.size() <= TABLE_SLOTS + 1, "at most one read per slot, and the look past them");
  // Each read after the first follows the link that ended the sector before.
  std::vector<uint32_t> links;
  for (const PartitionEntry& e : t.slots) {
    if (entry_type(e) == TYPE_EXTENDED) links.push_back(entry_start_sector(e, g));
  }
  require(reads.size() - 1 <= links.size(), "no read without a link to it");
  for (size_t i = 1; i < reads.size(); ++i) {
    require(reads[i].lba == links[i - 1], "every read after sector 0 is the sector a link names");
    require(reads[i - 1].status == 0, "no read after a failed one");
  }
  const bool looked_past = t.used_count() == TABLE_SLOTS && reads.size() - 1 == links.size();
  if (looked_past) {
    require(result.status == 0, "the look past a full table is no part of the reading");
  } else {
    require(result.status == reads.back().status, "a failed read's status is the result");
  }
}

void check_table(const PartitionTable& t, const std::vector<Read>& reads,
                 const ReadResult& result) {
  const size_t used = t.used_count();
  require(used <= TABLE_SLOTS, "at most 31 entries");
  const PartitionEntry empty{};
  for (size_t slot = used; slot < t.slots.size(); ++slot) {
    require(t.slots[slot] == empty, "every slot after the first empty one is empty");
  }
  if (result.cut_short) require(used == TABLE_SLOTS, "a chain is cut short only by a full table");
  if (result.status != 0) return;
  std::vector<PartitionEntry> expected = chain_entries(reads);
  require(result.cut_short == (expected.size() > TABLE_SLOTS),
          "a chain is cut short exactly when an entry follows the last slot");
  // The table holds the first 31; the rest of a longer chain is left out.
  if (expected.size() > TABLE_SLOTS) expected.resize(TABLE_SLOTS);
  require(expected.size() == used, "the table holds the chain's entries");
  require(std::equal(expected.begin(), expected.end(), t.slots.begin()),
          "the entries are copied unchanged, in chain order");
}

/// What the display, create and format operations derive from a table read
/// from a hostile disk.
void check_derived(const PartitionTable& t) {
  const size_t used = t.used_count();
  require(primary_count(t) <= 4 && primary_count(t) <= used, "at most four primary entries");
  const uint8_t count = partition_count(t);
  require(count <= used, "no more partitions than entries");
  require(!find_partition(t, 0) && !find_partition(t, static_cast<uint8_t>(count + 1)),
          "partition numbers run from 1 to the count");
  for (uint8_t k = 1; k <= count; ++k) {
    const std::optional<size_t> slot = find_partition(t, k);
    require(slot && *slot < used && entry_type(t.slots[*slot]) != TYPE_EXTENDED,
            "every partition number names a used, non-extended slot");
  }
}

/// Room for a new primary partition lies after every entry of the master
/// boot record, by its CHS end and by its start and size fields alike, and
/// the entry `add_entry` makes starts there.
void check_new_primary(const PartitionTable& t, const Geometry& g) {
  const FreeCylinders room = free_cylinders(t, g);
  // Entries hold 10-bit cylinders: past 1024 the start would not read back.
  if (room.extended_exists || room.free < 2 || primary_count(t) == 4 || g.heads == 0 ||
      g.sectors == 0 || g.cylinders > 1024) {
    return;
  }
  const uint64_t per_cylinder = uint64_t{g.heads} * g.sectors;
  PartitionTable grown = t;
  const size_t slot = add_entry(grown, TYPE_FAT16, static_cast<uint16_t>(room.free), g);
  if (slot == TABLE_SLOTS) return;
  const uint32_t start = entry_start(grown.slots[slot]).cylinder;
  require(start + static_cast<uint32_t>(room.free) <= g.cylinders, "the room offered is on the disk");
  for (size_t other = 0; other < slot; ++other) {
    const PartitionEntry& e = t.slots[other];
    const SectorExtent fields = entry_field_extent(e, 0, 0);
    require(start > entry_end(e).cylinder, "a new partition follows every CHS end");
    if (fields.last >= fields.first) {
      require(start > fields.last / per_cylinder, "a new partition follows every size field");
    }
  }
}

/// The FAT a partition of that size would get, as every reader of the file
/// system must see it.
void check_fat_layout(uint32_t sectors, FatRule rule) {
  const FatLayout layout = fat_layout(sectors, rule);
  require(layout.fat_bits == 12 || layout.fat_bits == 16, "a FAT is 12 or 16 bits wide");
  const uint16_t spc = layout.sectors_per_cluster;
  require((spc & (spc - 1)) == 0, "clusters are a power of two sectors (or none at all)");
  const uint32_t overhead = 1 + 2u * layout.sectors_per_fat + 32;
  if (spc == 0 || sectors <= overhead) return;
  const uint32_t clusters = (sectors - overhead) / spc;
  const uint32_t per_sector = layout.fat_bits == 12 ? 341 : 256;
  require(uint64_t{layout.sectors_per_fat} * per_sector >= clusters + 2u,
          "the FAT has room for every cluster");
  require(layout.fat_bits == 12 ? clusters <= 4084 : clusters >= 4087,
          "readers take the FAT for the width it has");
}

void check_survey(const Disk& disk, const PartitionTable& table) {
  size_t reads = 0;
  std::array<uint8_t, BOOT_RECORD_BYTES> buffer{};
  DiskSurvey survey = survey_disk(
      [&](uint32_t lba, std::span<uint8_t, BOOT_RECORD_BYTES> out) -> uint16_t {
        require(++reads <= 4096, "the survey ends");
        std::ranges::fill(out, uint8_t{0});
        if (lba >= disk.capacity) return SECTOR_NOT_FOUND;
        const auto found = disk.sectors.find(lba);
        if (found == disk.sectors.end()) return 0;
        if (found->second.status == 0) std::ranges::copy(found->second.bytes, out.begin());
        return found->second.status;
      },
      buffer);
  const Geometry& g = disk.geometry;
  if (g.heads == 0 || g.sectors == 0) return;
  mark_held(survey, table, g);
  (void)check_table_geometry(survey, g, disk.capacity);
  const std::array<bool, TABLE_SLOTS + 1> none{};
  const WriteCheck unchanged = check_write(survey, table, g, none);
  if (survey.gpt) {
    require(unchanged == WriteCheck::GPT_DISK, "nothing is written to a GPT disk");
  } else if (!survey.has_unheld()) {
    // (Unless its chain, read by CHS starts, names a record inside a partition.)
    require(unchanged == WriteCheck::SAFE || unchanged == WriteCheck::OVERLAPS,
            "a table that holds every entry writes back");
  } else {
    require(check_write(survey, PartitionTable{}, g, none) == WriteCheck::DROPS_UNSHOWN,
            "emptying a table that misses entries would drop them");
  }
}

}  // namespace
}  // namespace kbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kbox::fuzz;
  InputReader in({data, size});
  const Disk disk = make_disk(in);

  std::vector<Read> reads;
  const SectorReader reader = [&](uint32_t lba, std::span<uint8_t, BOOT_RECORD_BYTES> buffer) {
    Read read;
    read.lba = lba;
    require(reads.size() <= TABLE_SLOTS + 1, "the reading ends");
    if (lba >= disk.capacity) {
      read.status = SECTOR_NOT_FOUND;
    } else if (const auto found = disk.sectors.find(lba); found != disk.sectors.end()) {
      read.status = found->second.status;
      read.bytes = found->second.bytes;
    }
    // A failed read leaves the buffer as the drive link leaves it: with
    // whatever was there, here something the reader must not take.
    std::ranges::fill(buffer, uint8_t{0xA5});
    if (read.status == 0) std::ranges::copy(read.bytes, buffer.begin());
    reads.push_back(read);
    return read.status;
  };

  PartitionTable table;
  table.slots[7][4] = TYPE_FAT16;  // left over from before: the reading empties every slot
  std::array<uint8_t, BOOT_RECORD_BYTES> buffer{};
  const ReadResult result = read_partition_data(table, disk.geometry, reader, buffer);
  check_reads(reads, table, disk.geometry, result);
  check_table(table, reads, result);
  check_derived(table);
  check_new_primary(table, disk.geometry);
  for (size_t slot = 0; slot < table.used_count(); ++slot) {
    check_fat_layout(entry_size(table.slots[slot]), FatRule::standard);
    check_fat_layout(entry_size(table.slots[slot]), FatRule::forced_fat12);
  }
  if (result.status == 0) check_survey(disk, table);
  return 0;
}
