#include "partitioner/disk_survey.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "partitioner/table_geometry.h"
#include "partitioner/templates/templates.h"

namespace kbox::partitioner {
namespace {

using Sector = std::array<uint8_t, BOOT_RECORD_BYTES>;

/// An entry whose CHS fields name `start` and `end` under heads `h` and
/// sectors `s` (cylinders clamped at 1023 as tools do), with start and size
/// fields counted from `base`.
PartitionEntry entry(uint8_t type, uint64_t start, uint64_t end, uint16_t h = 4, uint16_t s = 17,
                     uint32_t base = 0) {
  const auto chs = [&](uint64_t lba) {
    const uint64_t cylinder = lba / (uint64_t{h} * s);
    if (cylinder > 1023) return Chs{1023, static_cast<uint8_t>(h - 1), static_cast<uint8_t>(s)};
    return Chs{static_cast<uint16_t>(cylinder), static_cast<uint8_t>(lba / s % h),
               static_cast<uint8_t>(lba % s + 1)};
  };
  PartitionEntry e{};
  e[4] = type;
  set_entry_start(e, chs(start));
  set_entry_end(e, chs(end));
  set_entry_relative_start(e, static_cast<uint32_t>(start - base));
  set_entry_size(e, static_cast<uint32_t>(end - start + 1));
  return e;
}

/// Both CHS fields at 1023/254/63, as tools clamp them.
PartitionEntry clamped(uint32_t start, uint32_t end) {
  PartitionEntry e = entry(TYPE_BIG_DOS, start, end, 255, 63);
  set_entry_start(e, {1023, 254, 63});
  set_entry_end(e, {1023, 254, 63});
  return e;
}

Sector record(std::initializer_list<PartitionEntry> entries) {
  Sector r{};
  size_t at = TABLE_AREA_OFFSET;
  for (const PartitionEntry& e : entries) {
    std::copy(e.begin(), e.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
    at += ENTRY_BYTES;
  }
  r[SIGNATURE_OFFSET] = 0x55;
  r[SIGNATURE_OFFSET + 1] = 0xAA;
  return r;
}

/// A disk of boot records; every other sector reads as zeros.
struct Disk {
  std::map<uint32_t, Sector> sectors;
  DiskSurvey survey() const {
    Sector buffer{};
    return survey_disk(
        [this](uint32_t lba, std::span<uint8_t, BOOT_RECORD_BYTES> out) -> uint16_t {
          const auto it = sectors.find(lba);
          std::fill(out.begin(), out.end(), uint8_t{0});
          if (it != sectors.end()) std::copy(it->second.begin(), it->second.end(), out.begin());
          return 0;
        },
        buffer);
  }
};

constexpr Geometry DRIVE{615, 4, 17};
constexpr uint32_t CYLINDER = 68;

PartitionTable table_of(std::initializer_list<PartitionEntry> entries) {
  PartitionTable t;
  size_t slot = 0;
  for (const PartitionEntry& e : entries) t.slots[slot++] = e;
  return t;
}

TEST(DiskSurvey, FindsWhatTheTableCannotHold) {
  const PartitionEntry p1 = entry(TYPE_FAT16, 17, 100 * CYLINDER - 1);
  const PartitionEntry ext = entry(TYPE_EXTENDED_LBA, 100 * CYLINDER, 300 * CYLINDER - 1);
  const uint32_t ebr = 100 * CYLINDER;
  const PartitionEntry logical = entry(TYPE_FAT16, ebr + 17, 200 * CYLINDER - 1, 4, 17, ebr);
  const PartitionEntry after = entry(0x83, 300 * CYLINDER, 400 * CYLINDER - 1);
  Disk d;
  d.sectors[0] = record({p1, ext, after});
  d.sectors[0][DISK_IDENTIFIER_OFFSET] = 0x5A;
  d.sectors[ebr] = record({logical});
  DiskSurvey s = d.survey();
  ASSERT_EQ(s.entries.size(), 4u);
  EXPECT_EQ(s.disk_identifier[0], 0x5A);
  EXPECT_EQ(s.entries[3].record, ebr);
  EXPECT_EQ(s.entries[3].chain, ebr);
  EXPECT_EQ(s.entries[3].extent.first, ebr + 17u);

  // The table as this program reads it: up to the first extended entry, and
  // the 0Fh entry's chain not at all.
  const PartitionTable t = table_of({p1, ext});
  mark_held(s, t, DRIVE);
  std::vector<bool> held;
  for (const auto& e : s.entries) held.push_back(e.held);
  EXPECT_EQ(held, (std::vector<bool>{true, true, false, false}));

  const std::array<bool, TABLE_SLOTS + 1> none{};
  // The record holding the entry after the extended one is rewritten.
  EXPECT_EQ(check_write(s, t, DRIVE, none), WriteCheck::DROPS_UNSHOWN);
  d.sectors[0] = record({p1, ext});
  s = d.survey();
  mark_held(s, t, DRIVE);
  EXPECT_EQ(check_write(s, t, DRIVE, none), WriteCheck::SAFE) << "the 0Fh chain is left alone";
  EXPECT_EQ(check_write(s, table_of({p1}), DRIVE, none), WriteCheck::DROPS_UNSHOWN)
      << "deleting the 0Fh entry drops its logical drive";
  // A new partition laid over the logical drive (as if the 0Fh entry's
  // room were free).
  PartitionTable over = table_of({p1, ext, entry(TYPE_FAT16, 150 * CYLINDER, 160 * CYLINDER - 1)});
  std::array<bool, TABLE_SLOTS + 1> created{};
  created[2] = true;
  EXPECT_EQ(check_write(s, over, DRIVE, created), WriteCheck::OVERLAPS);
  created[2] = false;
  over.slots[2] = entry(TYPE_FAT16, 300 * CYLINDER, 310 * CYLINDER - 1);
  created[2] = true;
  EXPECT_EQ(check_write(s, over, DRIVE, created), WriteCheck::SAFE);
}

// A link whose CHS start names a sector of partition 1's data (a table of
// another geometry): the record would be written there.
TEST(DiskSurvey, NoBootRecordInsideAPartition) {
  const PartitionEntry p1 = entry(TYPE_FAT16, 17, 100 * CYLINDER - 1);
  PartitionEntry ext = entry(TYPE_EXTENDED, 100 * CYLINDER, 300 * CYLINDER - 1);
  const PartitionTable fine = table_of({p1, ext});
  set_entry_start(ext, {50, 0, 1});
  const PartitionTable inside = table_of({p1, ext});
  Disk d;
  d.sectors[0] = record({p1, ext});
  DiskSurvey s = d.survey();
  mark_held(s, inside, DRIVE);
  const std::array<bool, TABLE_SLOTS + 1> none{};
  EXPECT_EQ(check_write(s, inside, DRIVE, none), WriteCheck::OVERLAPS);
  EXPECT_EQ(check_write(s, fine, DRIVE, none), WriteCheck::SAFE);
}

TEST(DiskSurvey, GptDisksAreNeverWritten) {
  Disk d;
  d.sectors[0] = record({entry(TYPE_GPT_PROTECTIVE, 1, 41819)});
  const DiskSurvey s = d.survey();
  EXPECT_TRUE(s.gpt);
  const std::array<bool, TABLE_SLOTS + 1> none{};
  EXPECT_EQ(check_write(s, PartitionTable{}, DRIVE, none), WriteCheck::GPT_DISK);
  EXPECT_FALSE(check_table_geometry(s, DRIVE, 41820).disagrees);
}

TEST(DiskSurvey, ChainsThatLoopEnd) {
  Disk d;
  const uint32_t a = 10 * CYLINDER, b = 20 * CYLINDER;
  d.sectors[0] = record({entry(TYPE_EXTENDED, a, 40 * CYLINDER - 1)});
  d.sectors[a] = record({entry(TYPE_FAT16, a + 17, b - 1, 4, 17, a),
                         entry(TYPE_EXTENDED, b, 40 * CYLINDER - 1, 4, 17, a)});
  d.sectors[b] = record({entry(TYPE_FAT16, b + 17, b + 99, 4, 17, b), entry(TYPE_EXTENDED, a, b - 1, 4, 17, a)});
  EXPECT_EQ(d.survey().entries.size(), 5u);
}

/// The boot sector mkfs.fat puts on a whole 100 MiB image: FAT16, 4 sectors
/// per cluster, 4 reserved sectors, 2 FATs, media F8h, the table area blank.
Sector whole_disk_boot_sector() {
  Sector r = record({});
  const uint8_t start[] = {0xEB, 0x3C, 0x90, 'm', 'k', 'f', 's', '.', 'f', 'a', 't', 0x00, 0x02, 0x04,
                           0x04, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0xF8, 0xC8, 0x00};
  std::copy(std::begin(start), std::end(start), r.begin());
  return r;
}

// Sector 0 is taken for a whole-disk FAT file system only when it reads as
// a boot sector in every field checked and its table area holds no entry.
TEST(DiskSurvey, FindsAFatFileSystemOnTheWholeDisk) {
  struct Case {
    const char* name;
    std::function<void(Sector&)> change;
    bool whole_disk_fat;
  };
  const Case cases[] = {
      {"as mkfs.fat makes it", [](Sector&) {}, true},
      {"a near jump", [](Sector& b) { b[0] = 0xE9, b[1] = 0x00, b[2] = 0x01; }, true},
      {"one FAT, media F0h, 64 sectors per cluster",
       [](Sector& b) { b[0x10] = 1, b[0x15] = 0xF0, b[0x0D] = 64; }, true},
      {"no signature", [](Sector& b) { b[SIGNATURE_OFFSET] = 0; }, false},
      {"a short jump without the NOP", [](Sector& b) { b[2] = 0x00; }, false},
      {"no jump", [](Sector& b) { b[0] = 0xFA; }, false},
      {"1024 bytes per sector", [](Sector& b) { b[0x0B] = 0x00, b[0x0C] = 0x04; }, false},
      {"3 sectors per cluster", [](Sector& b) { b[0x0D] = 3; }, false},
      {"no sectors per cluster", [](Sector& b) { b[0x0D] = 0; }, false},
      {"no reserved sector", [](Sector& b) { b[0x0E] = 0; }, false},
      {"3 FATs", [](Sector& b) { b[0x10] = 3; }, false},
      {"no FAT", [](Sector& b) { b[0x10] = 0; }, false},
      {"media F4h", [](Sector& b) { b[0x15] = 0xF4; }, false},
      {"an entry in the table area",
       [](Sector& b) {
         const PartitionEntry e = entry(TYPE_FAT16, 17, 41819);
         std::copy(e.begin(), e.end(), b.begin() + TABLE_AREA_OFFSET);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d;
    d.sectors[0] = whole_disk_boot_sector();
    c.change(d.sectors[0]);
    EXPECT_EQ(d.survey().whole_disk_fat, c.whole_disk_fat);
  }
  // The utility's own master boot records, with no entry left in them.
  for (const Sector* mbr : {&MBR_TEMPLATE, &MBR_TEMPLATE_40}) {
    Disk d;
    d.sectors[0] = *mbr;
    EXPECT_FALSE(d.survey().whole_disk_fat);
  }
}

TEST(TableGeometry, TellsTheGeometryATableWasMadeFor) {
  struct Case {
    const char* name;
    std::vector<PartitionEntry> entries;
    Geometry in_use;
    bool disagrees;
    std::optional<Geometry> made_for;
    std::optional<Geometry> suggestion;
  };
  const uint64_t capacity = 200 * 16 * 63;
  const Case cases[] = {
      {"its own geometry", {entry(TYPE_FAT16, 17, 100 * CYLINDER - 1)}, DRIVE, false, {}, {}},
      {"255 heads", {entry(TYPE_BIG_DOS, 2048, 43007, 255, 63)}, {200, 16, 63}, true,
       Geometry{0, 255, 63}, {}},
      {"16 heads read with 8", {entry(TYPE_BIG_DOS, 2048, 43007, 16, 63)}, {200, 8, 63}, true,
       Geometry{0, 16, 63}, Geometry{200, 16, 63}},
      // Only clamped fields, for sectors below cylinder 1023: they disagree,
      // and nothing tells the geometry.
      {"clamped below cylinder 1023", {clamped(500'000, 600'000)}, {200, 16, 63}, true, {}, {}},
      {"clamped beyond cylinder 1023", {clamped(17'000'000, 18'000'000)}, {200, 16, 63}, false, {}, {}},
      // A field clamped where its sector lies beyond cylinder 1023 of the
      // geometry in use is no disagreement.
      {"end clamped on a large disk", {entry(TYPE_BIG_DOS, 63, 1'040'000, 16, 63)}, {1023, 16, 63}, false,
       {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d;
    Sector mbr = record({});
    size_t at = TABLE_AREA_OFFSET;
    for (const PartitionEntry& e : c.entries) {
      std::copy(e.begin(), e.end(), mbr.begin() + static_cast<std::ptrdiff_t>(at));
      at += ENTRY_BYTES;
    }
    d.sectors[0] = mbr;
    const TableGeometry t = check_table_geometry(d.survey(), c.in_use, capacity);
    EXPECT_EQ(t.disagrees, c.disagrees);
    EXPECT_EQ(t.made_for, c.made_for);
    EXPECT_EQ(t.suggestion, c.suggestion);
  }
}

}  // namespace
}  // namespace kbox::partitioner
