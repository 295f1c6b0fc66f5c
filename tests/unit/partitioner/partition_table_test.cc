/*
 * Checks the partition table code from single entry bytes up to whole chains of extended boot
 * records. Small builders turn cylinder ranges into entries, entries into tables or boot sectors,
 * and boot sectors into an in-memory drive whose reader callback stands where disk access would
 * be. The field, layout and counting tests work on values alone, while the reading tests fill the
 * drive first, then read it and compare both the resulting table and the sectors asked for. Nearly
 * all of them share one small drive geometry, so expected numbers can be worked out by hand.
 */
#include "partitioner/partition_table.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <vector>

namespace kbox::partitioner {
namespace {

// Cylinders, heads and sectors per track: 615 * 4 * 17 = 41820 sectors, numbered 0 to 41819.
constexpr Geometry DRIVE_20MB{615, 4, 17};
constexpr uint32_t SECTORS_PER_CYLINDER = 4 * 17;
// The reader callback returns 0 for success, so a failure status has to be nonzero; the tests look
// for this exact value coming back.
constexpr uint16_t SECTOR_NOT_FOUND = 0x8008;

using Sector = std::array<uint8_t, BOOT_RECORD_BYTES>;

/// A whole-cylinder entry on the 20 MB drive, starting at `start_head`.
PartitionEntry span_entry(uint8_t type, uint16_t first, uint16_t last, uint8_t start_head = 0) {
  // The relative start stays 0 here, so tests that compare whole entries see 0 in that field.
  PartitionEntry e{};
  e[4] = type;
  set_entry_start(e, {first, start_head, 1});
  set_entry_end(e, {last, 3, 17});
  // Has to follow both CHS setters, since the size is worked out from the fields they wrote.
  // Cylinders 0 to 99 from head 1 run from sector 17 to sector 6799, which gives 6783 sectors.
  set_entry_size(e, entry_end_sector(e, DRIVE_20MB) - entry_start_sector(e, DRIVE_20MB) + 1);
  return e;
}

/// Cylinders `first` to `last` by its CHS fields, `size` sectors from
/// sector 0 by its start and size fields (as from a tool of another geometry).
PartitionEntry sized_entry(uint16_t first, uint16_t last, uint32_t size) {
  // The two descriptions are meant to conflict: with cylinders 0 to 9 and 400 * 68 = 27200
  // sectors, the CHS end lies in cylinder 9, but the start and size fields reach sector 27199, the
  // last one of cylinder 399.
  PartitionEntry e = span_entry(TYPE_FAT16, first, last, 1);
  set_entry_relative_start(e, 0);
  set_entry_size(e, size);
  return e;
}

// Fills slots from 0 upward and leaves the rest empty. There is no bounds check, so the list must
// not be longer than the slot array.
PartitionTable table_of(std::initializer_list<PartitionEntry> entries) {
  PartitionTable t;
  size_t slot = 0;
  for (const auto& e : entries) t.slots[slot++] = e;
  return t;
}

// Room for four entries lies between the table area's start and the signature; a fifth would be
// written over the signature bytes, so callers pass four at most.
Sector boot_record(std::initializer_list<PartitionEntry> entries, bool with_signature = true) {
  Sector s{};
  size_t offset = TABLE_AREA_OFFSET;
  for (const auto& e : entries) {
    std::copy(e.begin(), e.end(), s.begin() + static_cast<std::ptrdiff_t>(offset));
    offset += ENTRY_BYTES;
  }
  // Without this step both bytes stay zero, which is how the tests make a sector that holds
  // plausible entries but does not count as a boot record.
  if (with_signature) {
    s[SIGNATURE_OFFSET] = 0x55;
    s[SIGNATURE_OFFSET + 1] = 0xAA;
  }
  return s;
}

/// The drive as a map of sectors: a sector not in the map reads as zeros.
struct Disk {
  std::map<uint32_t, Sector> sectors;
  // Sector number to the status its read returns; an entry here wins over one in `sectors`.
  std::map<uint32_t, uint16_t> failures;
  // Sector numbers in the order they were asked for, failed reads included.
  std::vector<uint32_t> reads;
  // Where the latest read was told to put its data, kept so that a test can compare it with
  // `buffer`.
  const uint8_t* last_buffer = nullptr;

  ReadResult read_into(PartitionTable& t) {
    const SectorReader reader = [this](uint32_t lba,
                                       std::span<uint8_t, BOOT_RECORD_BYTES> out) -> uint16_t {
      // Recorded before the failure lookup, so that a failing sector is still the last element of
      // `reads`.
      reads.push_back(lba);
      last_buffer = out.data();
      // A failed read leaves `out` as it was, so the bytes of the previous sector are still in it.
      if (auto f = failures.find(lba); f != failures.end()) return f->second;
      auto s = sectors.find(lba);
      // A sector that is not in the map is copied out as a full sector of zeros. Skipping the copy
      // would leave the previous record in the shared buffer, and an unwritten sector would then
      // seem to have a signature.
      const Sector data = s == sectors.end() ? Sector{} : s->second;
      std::copy(data.begin(), data.end(), out.begin());
      return 0;
    };
    return read_partition_data(t, DRIVE_20MB, reader, buffer);
  }
  // Handed to read_partition_data on each call, so one sector's contents are replaced by the next.
  Sector buffer{};
};

// Cuts the table at used_count, so comparing the result with a list checks the number of entries
// as well as their bytes and order.
std::vector<PartitionEntry> used_entries(const PartitionTable& t) {
  return {t.slots.begin(), t.slots.begin() + static_cast<std::ptrdiff_t>(t.used_count())};
}

// ---------------------------------------------------------------- fields

TEST(PartitionTableFields, WholeDiskEntryBytes) {
  // The end field is 03 91 66: head 3, then 91h with sector 17 in its low six bits and 2 in its
  // high two, so the cylinder is 2 * 256 + 66h = 614. The size A34Bh is 41803, the whole drive of
  // 41820 sectors less the first track of 17.
  const PartitionEntry bytes = {0x80, 0x01, 0x01, 0x00, 0x04, 0x03, 0x91, 0x66,
                                0x11, 0x00, 0x00, 0x00, 0x4B, 0xA3, 0x00, 0x00};
  EXPECT_EQ(entry_boot_flag(bytes), BOOT_FLAG_ACTIVE);
  EXPECT_EQ(entry_type(bytes), TYPE_FAT16);
  EXPECT_EQ(entry_start(bytes), (Chs{0, 1, 1}));
  EXPECT_EQ(entry_end(bytes), (Chs{614, 3, 17}));
  EXPECT_EQ(entry_relative_start(bytes), 17u);
  EXPECT_EQ(entry_size(bytes), 41803u);
  EXPECT_EQ(entry_start_sector(bytes, DRIVE_20MB), 17u);
  EXPECT_EQ(entry_end_sector(bytes, DRIVE_20MB), 41819u);

  // Building the same entry from zeros and comparing all 16 bytes shows that no setter disturbs a
  // field written before it.
  PartitionEntry built{};
  built[0] = BOOT_FLAG_ACTIVE;
  built[4] = TYPE_FAT16;
  set_entry_start(built, {0, 1, 1});
  set_entry_end(built, {614, 3, 17});
  set_entry_relative_start(built, 17);
  set_entry_size(built, 41803);
  EXPECT_EQ(built, bytes);
}

TEST(PartitionTableFields, CylinderHighBitsShareTheSectorByte) {
  // The sector byte holds the sector in its low six bits and cylinder bits 8 and 9 on top. For
  // cylinder 2AAh and sector 15h, the high bits are 2, so the byte is 80h + 15h = 95h and the next
  // one is AAh.
  struct Case {
    Chs chs;
    uint8_t byte2, byte3;
  } cases[] = {
      {{0x3FF, 15, 63}, 0xFF, 0xFF},
      {{0x100, 0, 1}, 0x41, 0x00},
      {{0x2AA, 7, 0x15}, 0x95, 0xAA},
      {{0x0FF, 1, 17}, 0x11, 0xFF},
  };
  for (const auto& c : cases) {
    PartitionEntry e{};
    set_entry_start(e, c.chs);
    set_entry_end(e, c.chs);
    // The start field takes bytes 1 to 3 and the end field bytes 5 to 7 in the same layout. The
    // head in byte 5 is covered by reading the end field back below.
    EXPECT_EQ(e[1], c.chs.head);
    EXPECT_EQ(e[2], c.byte2) << c.chs.cylinder;
    EXPECT_EQ(e[3], c.byte3) << c.chs.cylinder;
    EXPECT_EQ(e[6], c.byte2);
    EXPECT_EQ(e[7], c.byte3);
    EXPECT_EQ(entry_start(e), c.chs);
    EXPECT_EQ(entry_end(e), c.chs);
  }
}

TEST(PartitionTableFields, CountsAreLittleEndian) {
  PartitionEntry e{};
  // All eight bytes of the two values differ, so a swapped byte or a swapped field cannot go
  // unnoticed.
  set_entry_relative_start(e, 0x12345678);
  set_entry_size(e, 0xA1B2C3D4);
  EXPECT_EQ((std::vector<uint8_t>(e.begin() + 8, e.end())),
            (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
}

TEST(PartitionTableLinearSector, CountsFromTheMasterBootRecord) {
  // The sector number is (cylinder * heads + head) * sectors + sector - 1, because sectors count
  // from 1. For {614, 3, 17} that is (614 * 4 + 3) * 17 + 16 = 41819, the last sector of the
  // drive.
  struct Case {
    Chs chs;
    Geometry g;
    uint32_t lba;
  } cases[] = {
      {{0, 0, 1}, DRIVE_20MB, 0},
      {{0, 1, 1}, DRIVE_20MB, 17},
      {{1, 0, 1}, DRIVE_20MB, 68},
      {{614, 3, 17}, DRIVE_20MB, 41819},
      {{1023, 15, 63}, {1024, 16, 63}, 1032191},
  };
  for (const auto& c : cases) EXPECT_EQ(linear_sector(c.chs, c.g), c.lba) << c.chs.cylinder;
}

// ---------------------------------------------------------------- fat_layout

TEST(PartitionTableFatLayout, StandardAndForcedRules) {
  // A layout is sectors per cluster, sectors per FAT and FAT width. The switch at 4154 sectors
  // follows from the cluster count: 4154 - 1 - 2 * 17 - 32 leaves 4087 clusters for a 16-bit FAT,
  // while 4153 would leave 4086. At 4153 the 12-bit FAT is 18 sectors long, more than its entries
  // need, which brings the count down to 4153 - 1 - 36 - 32 = 4084.
  struct Case {
    uint32_t sectors;
    FatRule rule;
    FatLayout layout;
  } cases[] = {
      {4086, FatRule::standard, {1, 12, 12}},
      // 4087 to 4153 sectors would leave a 16-bit FAT fewer clusters than
      // readers need to see one: they get a 12-bit FAT instead.
      {4087, FatRule::standard, {1, 12, 12}},
      {4153, FatRule::standard, {1, 18, 12}},
      {4154, FatRule::standard, {1, 17, 16}},
      {16383, FatRule::standard, {1, 64, 16}},
      {16384, FatRule::standard, {2, 32, 16}},
      {65519, FatRule::standard, {4, 64, 16}},
      {65536, FatRule::standard, {8, 32, 16}},
      {1031184, FatRule::standard, {16, 252, 16}},
      {160000, FatRule::standard, {16, 40, 16}},
      {41803, FatRule::standard, {4, 41, 16}},
      {4063, FatRule::standard, {1, 12, 12}},
      {6800, FatRule::standard, {1, 27, 16}},
      {41803, FatRule::forced_fat12, {16, 8, 12}},
      {6800, FatRule::forced_fat12, {2, 10, 12}},
      {4086, FatRule::forced_fat12, {1, 12, 12}},
      {4087, FatRule::forced_fat12, {2, 6, 12}},
      // A cluster of 256 sectors does not fit a boot sector's byte; the
      // caller must see it.
      {523135, FatRule::forced_fat12, {128, 112, 12}},
      {523136, FatRule::forced_fat12, {256, 6, 12}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fat_layout(c.sectors, c.rule), c.layout)
        << c.sectors << (c.rule == FatRule::forced_fat12 ? " forced" : " standard");
  }
}

// Every layout must be read back as the width it was laid with: a reader
// counts the data clusters (below 4085: 12-bit), and the FAT must hold them.
TEST(PartitionTableFatLayout, ReadersSeeTheWidthThatWasLaid) {
  for (FatRule rule : {FatRule::standard, FatRule::forced_fat12}) {
    // Tries each size below 70000, where the cluster size and FAT width change at close intervals,
    // then every 97th to keep the run short.
    for (uint32_t n = 40; n <= 1100000; n += (n < 70000 ? 1 : 97)) {
      const FatLayout l = fat_layout(n, rule);
      // One boot sector, two copies of the FAT and 32 sectors of root directory come before the
      // data area.
      const uint32_t overhead = 1 + 2u * l.sectors_per_fat + 32;
      // With no room for data the unsigned subtraction below would wrap to a huge cluster count.
      if (n <= overhead) continue;
      const uint32_t clusters = (n - overhead) / l.sectors_per_cluster;
      // A 512-byte sector holds 341 whole 12-bit entries (4096 / 12, rounded down) or 256 entries
      // of 16 bits.
      const uint32_t entries = l.sectors_per_fat * (l.fat_bits == 12 ? 341u : 256u);
      // Two more than the clusters, because the first two FAT entries are reserved and data
      // clusters are numbered from 2.
      ASSERT_GE(entries, clusters + 2) << n;
      if (l.fat_bits == 12) {
        ASSERT_LE(clusters, 4084u) << n;
      } else {
        // Stricter than the reader's limit of 4085, so a 16-bit layout keeps a margin of two
        // clusters above the point where it would be taken for a 12-bit one.
        ASSERT_GE(clusters, 4087u) << n;
        ASSERT_LE(clusters, 65524u) << n;
      }
    }
  }
}

// ---------------------------------------------------------------- choose_dos_type

TEST(PartitionTableChooseDosType, SpaceOfferedAndDosVersion) {
  // Without DOS 4 the offer is cut to the most whole cylinders that fit in 65519 sectors: at 8 *
  // 17 = 136 sectors each, 481 make 65416 and 482 would make 65552. The fat12 flag changes the
  // type but not this cut, so 1000 cylinders stay 1000 with dos4 set and become 481 without it.
  struct Case {
    uint16_t offered;
    Geometry g;
    bool dos4, fat12;
    uint8_t type;
    uint16_t usable;
  } cases[] = {
      {615, DRIVE_20MB, false, false, TYPE_FAT16, 615},
      {615, DRIVE_20MB, true, false, TYPE_FAT16, 615},
      {1000, {1000, 8, 17}, true, false, TYPE_BIG_DOS, 1000},
      {1000, {1000, 8, 17}, false, false, TYPE_FAT16, 481},
      // The limit is 65519 sectors, not 65535.
      {3854, {3855, 1, 17}, false, false, TYPE_FAT16, 3854},
      {3855, {3855, 1, 17}, false, false, TYPE_FAT16, 3854},
      {65519, {65535, 1, 1}, false, false, TYPE_FAT16, 65519},
      {65520, {65535, 1, 1}, false, false, TYPE_FAT16, 65519},
      {65520, {65535, 1, 1}, true, false, TYPE_BIG_DOS, 65520},
      // The edition that always asks for a 12-bit FAT.
      {615, DRIVE_20MB, false, true, TYPE_FAT12, 615},
      {1000, {1000, 8, 17}, true, true, TYPE_FAT12, 1000},
      {1000, {1000, 8, 17}, false, true, TYPE_FAT12, 481},
  };
  for (const auto& c : cases) {
    const DosType got = choose_dos_type(c.offered, c.g, c.dos4, c.fat12);
    EXPECT_EQ(got.type, c.type) << c.offered << " dos4=" << c.dos4 << " fat12=" << c.fat12;
    EXPECT_EQ(got.usable_cylinders, c.usable)
        << c.offered << " dos4=" << c.dos4 << " fat12=" << c.fat12;
  }
}

// ---------------------------------------------------------------- counts

TEST(PartitionTableFreeCylinders, SubtractsUpToTheExtendedEntry) {
  // Free room is the drive's cylinders less the end of the furthest entry, so an entry on 500 to
  // 599 leaves 615 - 600 = 15. The result is signed and not clamped at zero: entries reaching
  // cylinder 699 give 615 - 700 = -85.
  struct Case {
    const char* what;
    PartitionTable t;
    int16_t free;
    bool extended;
  } cases[] = {
      {"empty", {}, 615, false},
      {"100 + 200", table_of({span_entry(TYPE_FAT16, 0, 99, 1), span_entry(TYPE_FAT16, 100, 299)}),
       315, false},
      {"past the disk",
       table_of({span_entry(TYPE_FAT16, 0, 399, 1), span_entry(TYPE_FAT16, 400, 699)}), -85, false},
      {"logical drives not counted twice",
       table_of({span_entry(TYPE_FAT16, 0, 99, 1), span_entry(TYPE_EXTENDED, 100, 499),
                 span_entry(TYPE_FAT16, 100, 299, 1)}),
       115, true},
      // Tables made elsewhere: room is only what lies after the last entry,
      // and an entry that ends before it starts leaves no room at all.
      {"entry beyond the disk", table_of({span_entry(TYPE_FAT16, 1000, 1009, 1)}), -395, false},
      {"gap before the last entry", table_of({span_entry(TYPE_FAT16, 500, 599, 1)}), 15, false},
      {"reversed entry", table_of({span_entry(TYPE_FAT16, 50, 10, 1)}), -1, false},
      // Nor in what an entry takes by its start and size fields, nor before
      // an entry that stands out of order.
      {"size field past the CHS end", table_of({sized_entry(0, 9, 400 * SECTORS_PER_CYLINDER)}),
       215, false},
      {"out of order",
       table_of({span_entry(TYPE_FAT16, 500, 599, 1), span_entry(TYPE_FAT16, 0, 99, 1)}), 15,
       false},
  };
  for (const auto& c : cases) {
    const FreeCylinders got = free_cylinders(c.t, DRIVE_20MB);
    EXPECT_EQ(got.free, c.free) << c.what;
    EXPECT_EQ(got.extended_exists, c.extended) << c.what;
  }
}

TEST(PartitionTablePrimaryCount, StopsAtTheExtendedEntryOrFour) {
  const PartitionEntry dos = span_entry(TYPE_FAT16, 0, 9, 1);
  const PartitionEntry ext = span_entry(TYPE_EXTENDED, 10, 99);
  // The extended entry is itself counted, so {dos, ext, dos, ext, dos} gives 2, and what follows
  // it belongs to the chain. With no extended entry the count stops at 4, the number of entries a
  // boot record holds.
  struct Case {
    PartitionTable t;
    uint8_t count;
  } cases[] = {
      {{}, 0},
      {table_of({dos, ext, dos, ext, dos}), 2},
      {table_of({ext, dos}), 1},
      {table_of({dos, dos, dos, dos}), 4},
      {table_of({dos, dos, dos, dos, dos}), 4},
  };
  for (const auto& c : cases) EXPECT_EQ(primary_count(c.t), c.count) << c.t.used_count();
}

TEST(PartitionTableNumbers, CountNonExtendedEntriesFromOne) {
  // Extended entries in slots 1 and 3 take a slot but no number, so partitions 1, 2 and 3 are in
  // slots 0, 2 and 4. The 07h entry is numbered like the DOS ones.
  const PartitionTable t =
      table_of({span_entry(TYPE_BIG_DOS, 0, 99, 1), span_entry(TYPE_EXTENDED, 100, 614),
                span_entry(TYPE_FAT12, 100, 199, 1), span_entry(TYPE_EXTENDED, 200, 614),
                span_entry(0x07, 200, 614, 1)});
  EXPECT_EQ(partition_count(t), 3);
  // Numbers start at 1, so 0 finds nothing, just like a number past the last partition.
  struct Case {
    uint8_t k;
    std::optional<size_t> slot;
  } cases[] = {{0, std::nullopt}, {1, 0}, {2, 2}, {3, 4}, {4, std::nullopt}, {255, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(find_partition(t, c.k), c.slot) << int{c.k};

  EXPECT_EQ(partition_count(PartitionTable{}), 0);
  EXPECT_EQ(find_partition(PartitionTable{}, 1), std::nullopt);
}

// ---------------------------------------------------------------- add_entry

TEST(PartitionTableAddEntry, FirstEntryOfAnEmptyTable) {
  // The provisional FAT type is settled again from the final size: 61 cylinders make (61 * 4 - 1)
  // * 17 = 4131 sectors and become FAT12, 62 make 4199 and become FAT16. The big DOS and extended
  // types stay as given, even at 5 cylinders.
  struct Case {
    uint8_t provisional;
    uint16_t cylinders;
    FatRule rule;
    uint8_t type;
  } cases[] = {
      {TYPE_FAT16, 615, FatRule::standard, TYPE_FAT16},  // 41803 sectors
      {TYPE_FAT16, 5, FatRule::standard, TYPE_FAT12},    // 323
      {TYPE_FAT16, 60, FatRule::standard, TYPE_FAT12},   // 4063
      // 4131 sectors: a 16-bit FAT would leave readers too few clusters.
      {TYPE_FAT16, 61, FatRule::standard, TYPE_FAT12},   // 4131
      {TYPE_FAT16, 62, FatRule::standard, TYPE_FAT16},   // 4199
      {TYPE_FAT12, 615, FatRule::standard, TYPE_FAT16},
      {TYPE_FAT12, 615, FatRule::forced_fat12, TYPE_FAT12},
      {TYPE_BIG_DOS, 5, FatRule::standard, TYPE_BIG_DOS},
      {TYPE_EXTENDED, 5, FatRule::standard, TYPE_EXTENDED},
  };
  for (const auto& c : cases) {
    PartitionTable t;
    // An assertion rather than an expectation, because the checks below read slot 0 and mean
    // nothing if the entry went elsewhere.
    ASSERT_EQ(add_entry(t, c.provisional, c.cylinders, DRIVE_20MB, c.rule), 0u);
    const PartitionEntry& e = t.slots[0];
    const uint32_t n = c.cylinders;
    EXPECT_EQ(entry_boot_flag(e), BOOT_FLAG_ACTIVE);
    // The first entry leaves out the track that holds the master boot record, so it starts at head
    // 1, sector 17 of the drive.
    EXPECT_EQ(entry_start(e), (Chs{0, 1, 1}));
    EXPECT_EQ(entry_end(e), (Chs{static_cast<uint16_t>(n - 1), 3, 17}));
    EXPECT_EQ(entry_relative_start(e), 17u);
    // n cylinders have n * 4 tracks, less the one left out.
    EXPECT_EQ(entry_size(e), (n * 4 - 1) * 17) << n;
    EXPECT_EQ(entry_type(e), c.type) << n << " from " << int{c.provisional};
    EXPECT_EQ(t.used_count(), 1u);
  }
}

TEST(PartitionTableAddEntry, ChainOfLogicalDrivesAndLinks) {
  // The calls depend on their order: a partition added after an extended entry or link starts in
  // that entry's first cylinder, and a link added after a logical drive starts in the cylinder
  // behind it. The sizes are what remains each time: 615 - 100 = 515, 515 - 200 = 315, 315 - 100 =
  // 215.
  PartitionTable t;
  const Geometry& g = DRIVE_20MB;
  EXPECT_EQ(add_entry(t, TYPE_FAT16, 100, g), 0u);
  EXPECT_EQ(add_entry(t, TYPE_EXTENDED, 515, g), 1u);
  EXPECT_EQ(add_entry(t, TYPE_FAT16, 200, g), 2u);
  EXPECT_EQ(add_entry(t, TYPE_EXTENDED, 315, g), 3u);
  EXPECT_EQ(add_entry(t, TYPE_FAT16, 100, g), 4u);
  EXPECT_EQ(add_entry(t, TYPE_EXTENDED, 215, g), 5u);

  struct Expected {
    Chs start;
    uint16_t end_cylinder;
    uint32_t relative_start;
  } expected[] = {
      {{0, 1, 1}, 99, 17},
      {{100, 0, 1}, 614, 100 * SECTORS_PER_CYLINDER},
      {{100, 1, 1}, 299, 17},  // counted from the first extended boot record
      {{300, 0, 1},
       614,
       (300 - 100) * SECTORS_PER_CYLINDER},  // link
      {{300, 1, 1}, 399, 17},
      // Links count from the start of the extended partition, as every
      // reader of a chain takes them.
      {{400, 0, 1}, 614, (400 - 100) * SECTORS_PER_CYLINDER},
  };
  for (size_t slot = 0; slot < std::size(expected); ++slot) {
    const PartitionEntry& e = t.slots[slot];
    EXPECT_EQ(entry_start(e), expected[slot].start) << slot;
    EXPECT_EQ(entry_end(e), (Chs{expected[slot].end_cylinder, 3, 17})) << slot;
    EXPECT_EQ(entry_relative_start(e), expected[slot].relative_start) << slot;
    // Taken from the CHS fields, so the two descriptions of each entry have to agree whatever its
    // relative start counts from.
    EXPECT_EQ(entry_size(e), entry_end_sector(e, g) - entry_start_sector(e, g) + 1) << slot;
    EXPECT_EQ(entry_boot_flag(e), slot == 0 ? BOOT_FLAG_ACTIVE : 0) << slot;
  }
  // The extended partition reaches cylinder 614, so nothing is free for another primary, although
  // the last link still covers 215 cylinders without a logical drive.
  EXPECT_EQ(free_cylinders(t, g).free, 0);
  EXPECT_EQ(partition_count(t), 3);
}

TEST(PartitionTableAddEntry, NewEntryFollowsEveryEntryByAllItsFields) {
  // The entry in the last used slot ends at cylinder 99, but the one in slot 0 ends at 599.
  // Starting the new entry at 100 could run it into the first, so it has to start at 600, and 15
  // cylinders exactly fill the drive.
  PartitionTable t = table_of({span_entry(TYPE_FAT16, 500, 599, 1), span_entry(TYPE_FAT16, 0, 99, 1)});
  ASSERT_EQ(add_entry(t, TYPE_FAT16, 15, DRIVE_20MB), 2u);
  EXPECT_EQ(entry_start(t.slots[2]).cylinder, 600);
  // Going by the CHS end, cylinder 10 would look free; the start and size fields take everything
  // up to cylinder 399, so the new entry starts at 400.
  t = table_of({sized_entry(0, 9, 400 * SECTORS_PER_CYLINDER)});
  ASSERT_EQ(add_entry(t, TYPE_FAT16, 10, DRIVE_20MB), 1u);
  EXPECT_EQ(entry_start(t.slots[1]).cylinder, 400);
}

TEST(PartitionTableAddEntry, FullTableIsLeftAlone) {
  PartitionTable t;
  for (size_t slot = 0; slot < TABLE_SLOTS; ++slot) t.slots[slot] = span_entry(TYPE_FAT12, 0, 0, 1);
  const PartitionTable before = t;
  // TABLE_SLOTS is the answer for "no room", not a slot that was filled, so a caller has to check
  // for it before using the result as an index.
  EXPECT_EQ(add_entry(t, TYPE_FAT16, 10, DRIVE_20MB), TABLE_SLOTS);
  EXPECT_EQ(t.slots, before.slots);
}

TEST(PartitionTableAddEntry, EndSectorStopsAtTheFieldWidth) {
  // With 100 sectors per track the last sector does not fit the six-bit sector field, so the end
  // is held at 63.
  const Geometry wide{100, 16, 100};
  PartitionTable t;
  ASSERT_EQ(add_entry(t, TYPE_FAT16, 10, wide), 0u);
  const PartitionEntry& e = t.slots[0];
  EXPECT_EQ(entry_end(e), (Chs{9, 15, MAX_ENTRY_SECTORS}));
  EXPECT_EQ(entry_relative_start(e), 100u);
  // The size follows the shortened end, not the full cylinders: sector (9 * 16 + 15) * 100 + 62 =
  // 15962 gives 15962 - 100 + 1 = 15863, where whole tracks would give 15900.
  EXPECT_EQ(entry_size(e), entry_end_sector(e, wide) - 100 + 1);
}

// ---------------------------------------------------------------- read_partition_data

class PartitionTableRead : public ::testing::Test {
 protected:
  // Cylinder c of the 20 MB drive begins at this sector.
  static uint32_t at(uint16_t cylinder) { return cylinder * SECTORS_PER_CYLINDER; }

  // gtest builds a new fixture object for each test, so both start empty. Tests that go through
  // several disks use local ones instead.
  Disk disk;
  PartitionTable t;
};

TEST_F(PartitionTableRead, SectorZeroWithoutSignatureGivesAnEmptyTable) {
  // Filled beforehand, so the test also shows that reading clears what the table held.
  t = table_of({span_entry(TYPE_FAT16, 0, 9, 1)});
  // The entry itself is good, so the signature alone decides that it is ignored. That is no
  // failure: the status is 0 and the whole drive counts as free.
  disk.sectors[0] = boot_record({span_entry(TYPE_FAT16, 0, 614, 1)}, false);
  const ReadResult r = disk.read_into(t);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.cut_short);
  EXPECT_EQ(t.used_count(), 0u);
  EXPECT_EQ(partition_count(t), 0);
  EXPECT_EQ(free_cylinders(t, DRIVE_20MB).free, 615);
}

TEST_F(PartitionTableRead, FourPrimariesAndNothingElse) {
  const std::vector<PartitionEntry> mbr = {
      span_entry(TYPE_FAT16, 0, 99, 1), span_entry(TYPE_FAT12, 100, 109),
      span_entry(TYPE_BIG_DOS, 110, 500), span_entry(0x07, 501, 614)};
  disk.sectors[0] = boot_record({mbr[0], mbr[1], mbr[2], mbr[3]});
  EXPECT_EQ(disk.read_into(t).status, 0);
  EXPECT_EQ(used_entries(t), mbr);
  // Slots behind the used ones must be zeroed as well, since an empty entry marks the end of the
  // table.
  for (size_t slot = mbr.size(); slot < t.slots.size(); ++slot)
    EXPECT_EQ(t.slots[slot], PartitionEntry{}) << slot;
  EXPECT_EQ(disk.reads, std::vector<uint32_t>{0});
  // The sector was read into the caller's buffer, not into one of the function's own.
  EXPECT_EQ(disk.last_buffer, disk.buffer.data());
}

TEST_F(PartitionTableRead, EmptyEntryEndsTheReading) {
  // The third entry is a good one, but it stands behind an empty position and so is not picked up.
  disk.sectors[0] = boot_record(
      {span_entry(TYPE_FAT16, 0, 99, 1), PartitionEntry{}, span_entry(TYPE_FAT16, 100, 199)});
  EXPECT_EQ(disk.read_into(t).status, 0);
  EXPECT_EQ(t.used_count(), 1u);
}

TEST_F(PartitionTableRead, ExtendedEntryInPositionTwoLeadsToTheChain) {
  const PartitionEntry primary = span_entry(TYPE_FAT16, 0, 99, 1);
  const PartitionEntry extended = span_entry(TYPE_EXTENDED, 100, 614);
  const PartitionEntry logical = span_entry(TYPE_FAT16, 100, 614, 1);
  // The two entries behind the extended one are there to be ignored; if the reading went on past
  // it they would appear in the table before the logical drive.
  disk.sectors[0] =
      boot_record({primary, extended, span_entry(0x07, 0, 614), span_entry(0x07, 0, 614)});
  disk.sectors[at(100)] = boot_record({logical});
  EXPECT_EQ(disk.read_into(t).status, 0);
  EXPECT_EQ(used_entries(t), (std::vector<PartitionEntry>{primary, extended, logical}));
  // The chain is followed by the extended entry's start: cylinder 100 is sector 100 * 68 = 6800.
  EXPECT_EQ(disk.reads, (std::vector<uint32_t>{0, at(100)}));
}

TEST_F(PartitionTableRead, ExtendedBootRecordWithoutSignatureEndsTheTable) {
  const PartitionEntry primary = span_entry(TYPE_FAT16, 0, 99, 1);
  const PartitionEntry extended = span_entry(TYPE_EXTENDED, 100, 614);
  disk.sectors[0] = boot_record({primary, extended});
  // The record holds a logical drive but no signature, so the extended entry stays in the table
  // with nothing behind it and the status is still 0.
  disk.sectors[at(100)] = boot_record({span_entry(TYPE_FAT16, 100, 614, 1)}, false);
  EXPECT_EQ(disk.read_into(t).status, 0);
  EXPECT_EQ(used_entries(t), (std::vector<PartitionEntry>{primary, extended}));
}

TEST_F(PartitionTableRead, FailedReadReturnsItsStatus) {
  disk.sectors[0] =
      boot_record({span_entry(TYPE_FAT16, 0, 99, 1), span_entry(TYPE_EXTENDED, 100, 614)});
  // Fails once at the first read and once in the middle of the chain, after entries have already
  // been gathered. In both cases the failing sector is the last one read.
  for (const uint32_t failing : {0u, at(100)}) {
    // Replaces the whole map, so the sector from the previous pass can be read again.
    disk.failures = {{failing, SECTOR_NOT_FOUND}};
    disk.reads.clear();
    const ReadResult r = disk.read_into(t);
    EXPECT_EQ(r.status, SECTOR_NOT_FOUND) << failing;
    EXPECT_FALSE(r.cut_short);
    EXPECT_EQ(disk.reads.back(), failing);
  }
}

/// `primaries` one-cylinder DOS partitions and an extended partition behind
/// them holding `records` extended boot records of one logical drive each,
/// every one but the last followed by a link (the last too if `last_links`).
Disk chain_disk(uint16_t primaries, uint16_t records, bool last_links) {
  Disk disk;
  // Starts with the signature alone; the loop then copies the entries in, because their number is
  // not known when the function is written.
  Sector mbr = boot_record({});
  // Runs once more than there are primaries, and the extra pass writes the extended entry. With
  // four positions in the record, `primaries` can be 3 at most.
  for (uint16_t p = 0; p <= primaries; ++p) {
    const PartitionEntry e = p < primaries ? span_entry(TYPE_FAT12, p, p, p == 0 ? 1 : 0)
                                           : span_entry(TYPE_EXTENDED, p, 614);
    std::copy(e.begin(), e.end(),
              mbr.begin() + static_cast<std::ptrdiff_t>(TABLE_AREA_OFFSET + p * ENTRY_BYTES));
  }
  disk.sectors[0] = mbr;
  for (uint16_t k = 0; k < records; ++k) {
    // Record k sits at the start of cylinder primaries + k, and its logical drive fills the rest
    // of that cylinder from head 1.
    const auto c = static_cast<uint16_t>(primaries + k);
    const PartitionEntry logical = span_entry(TYPE_FAT12, c, c, 1);
    // With `last_links` the final link names cylinder primaries + records, where nothing is
    // stored, so that sector reads as zeros unless a test puts something there.
    const bool links = k + 1 < records || last_links;
    disk.sectors[c * SECTORS_PER_CYLINDER] =
        links ? boot_record({logical, span_entry(TYPE_EXTENDED, static_cast<uint16_t>(c + 1), 614)})
              : boot_record({logical});
  }
  return disk;
}

TEST_F(PartitionTableRead, LongChainsEndWhenTheSlotsAreFull) {
  // What stands in the record that the link in the last slot names.
  enum class Next : uint8_t { as_built, empty_table, unreadable };
  // Sector 0 gives primaries + 1 entries and each linked record two more. One primary and 15
  // records make 2 + 14 * 2 + 1 = 31, which just fits; a link in the last record would be the
  // 32nd. Two primaries make 3 + 14 * 2 = 31 with a link in the last slot, so one more read is
  // needed to learn whether anything was left out. That gives 16 reads in every case.
  struct Case {
    const char* what;
    uint16_t primaries, records;
    bool last_links;
    Next next;
    bool cut_short;
    size_t reads;
    uint8_t last_type;
  } cases[] = {
      {"exactly 31 entries", 1, 15, false, Next::as_built, false, 16, TYPE_FAT12},
      {"a link left over in the last record", 1, 15, true, Next::as_built, true, 16, TYPE_FAT12},
      {"31st entry is a link, a logical drive behind it", 2, 40, true, Next::as_built, true, 16,
       TYPE_EXTENDED},
      // The chain as written here when the last link's space is unassigned.
      {"31st entry is a link to an empty table", 2, 14, true, Next::empty_table, false, 16,
       TYPE_EXTENDED},
      {"31st entry is a link to a sector without signature", 2, 14, true, Next::as_built, false,
       16, TYPE_EXTENDED},
      {"31st entry is a link to an unreadable sector", 2, 14, true, Next::unreadable, false, 16,
       TYPE_EXTENDED},
  };
  for (const auto& c : cases) {
    Disk chain = chain_disk(c.primaries, c.records, c.last_links);
    // The sector named by the link of the last record: for 2 primaries and 14 records, 16 * 68 =
    // 1088.
    const uint32_t next = (uint32_t{c.primaries} + c.records) * SECTORS_PER_CYLINDER;
    if (c.next == Next::empty_table) chain.sectors[next] = boot_record({});
    if (c.next == Next::unreadable) chain.failures[next] = SECTOR_NOT_FOUND;
    PartitionTable table;
    const ReadResult r = chain.read_into(table);
    // The unreadable case reports success too: the table is already full when that sector is
    // tried, unlike a failure met while slots are still being filled.
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.cut_short, c.cut_short) << c.what;
    EXPECT_EQ(table.used_count(), TABLE_SLOTS) << c.what;
    EXPECT_EQ(entry_type(table.slots[TABLE_SLOTS - 1]), c.last_type) << c.what;
    // The slot behind the last usable one stays empty even when entries were left over.
    EXPECT_EQ(table.slots[TABLE_SLOTS], PartitionEntry{}) << c.what;
    EXPECT_EQ(chain.reads.size(), c.reads) << c.what;
  }
}

TEST_F(PartitionTableRead, LoopingChainFillsTheTableAndStops) {
  // Nothing here asks for a loop to be recognised. The chain has to end because the slots run out,
  // and it is then reported as cut short, as a long chain would be.
  struct Case {
    const char* what;
    PartitionEntry link;
  } cases[] = {
      {"back to itself", span_entry(TYPE_EXTENDED, 100, 614)},
      {"back to the master boot record", span_entry(TYPE_EXTENDED, 0, 614)},
  };
  for (const auto& c : cases) {
    Disk looping;
    looping.sectors[0] =
        boot_record({span_entry(TYPE_FAT16, 0, 99, 1), span_entry(TYPE_EXTENDED, 100, 614)});
    looping.sectors[at(100)] = boot_record({span_entry(TYPE_FAT16, 100, 199, 1), c.link});
    PartitionTable table;
    const ReadResult r = looping.read_into(table);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_TRUE(r.cut_short) << c.what;
    EXPECT_EQ(table.used_count(), TABLE_SLOTS) << c.what;
    // A bound rather than an exact count: following the loop may not cost more reads than the
    // table has slots.
    EXPECT_LE(looping.reads.size(), TABLE_SLOTS) << c.what;
  }
}

}  // namespace
}  // namespace kbox::partitioner
