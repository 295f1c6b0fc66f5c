/*
 * Checks the sectors the partitioner builds: partition table records, the master boot template
 * with its disk identifier, the choice between an old boot program and the new one, the FAT boot
 * sector and the first FAT sector. Whole sectors are compared, not just the fields of interest, so
 * a stray write fails a test as surely as a missed one. A patterned template makes untouched bytes
 * recognisable.
 */
#include "partitioner/boot_record.h"

#include <gtest/gtest.h>

#include <vector>

#include "partitioner/templates/templates.h"
#include "platform/bytes.h"

namespace kbox::partitioner {
namespace {

using ProgramAreaBytes = std::array<uint8_t, TABLE_AREA_OFFSET>;

/// A template with no zero byte, so that every byte a builder leaves alone
/// can be told from one it cleared.
Sector patterned() {
  Sector s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x80 | (i & 0x7F));
  return s;
}

PartitionEntry entry(uint8_t type, uint8_t mark) {
  PartitionEntry e{};
  // The fill comes first, or it would wipe out the type in byte 4. The other bytes hold the mark,
  // which tells entries apart even beyond their type.
  e.fill(mark);
  e[4] = type;
  return e;
}

PartitionTable table_of(const std::vector<PartitionEntry>& entries) {
  PartitionTable t;
  // Slots beyond the list keep their default, which the cases take as empty; the list must not be
  // longer than the slots.
  for (size_t slot = 0; slot < entries.size(); ++slot) t.slots[slot] = entries[slot];
  return t;
}

TEST(BootRecord, TableAreaHoldsTheSlotsOfOneRecordAndTheRestIsTheTemplate) {
  const PartitionEntry dos = entry(TYPE_FAT16, 0x11);
  const PartitionEntry ext = entry(TYPE_EXTENDED, 0x22);
  const PartitionEntry logical = entry(TYPE_FAT12, 0x33);
  const PartitionEntry other = entry(0x83, 0x44);
  const struct {
    const char* name;
    std::vector<PartitionEntry> table;
    // The slot the record starts at. The table holds the chain of records end to end: in dos, ext,
    // logical, ext, logical the master record takes slots 0 and 1, the next one 2 and 3, the last
    // one 4. A record stops at an empty slot, after an extended entry or after four entries.
    size_t first;
    std::vector<PartitionEntry> area;  ///< what the record's table area holds
  } cases[] = {
      {"empty table", {}, 0, {}},
      {"ends at the first empty slot", {dos, other}, 0, {dos, other}},
      {"ends after the link", {dos, ext, logical, ext, logical}, 0, {dos, ext}},
      {"a link in the fourth place",
       {dos, other, other, ext, logical},
       0,
       {dos, other, other, ext}},
      {"four entries without a link",
       {dos, other, other, other, other},
       0,
       {dos, other, other, other}},
      {"an extended boot record", {dos, ext, logical, ext, logical}, 2, {logical, ext}},
      {"the last record of the chain", {dos, ext, logical, ext, logical}, 4, {logical}},
      {"a link whose drive was deleted", {dos, ext}, 2, {}},
  };
  const Sector model = patterned();
  for (const auto& c : cases) {
    const PartitionTable t = table_of(c.table);
    const Sector record = boot_record(t, c.first, model);
    Sector expected = model;
    for (size_t i = 0; i < 4; ++i) {
      // Places without an entry must be zero; template bytes left in the table area would fail the
      // comparison.
      const PartitionEntry e = i < c.area.size() ? c.area[i] : PartitionEntry{};
      std::copy(
          e.begin(), e.end(),
          expected.begin() + static_cast<std::ptrdiff_t>(TABLE_AREA_OFFSET + i * ENTRY_BYTES));
    }
    EXPECT_EQ(record, expected) << c.name;
    // The end is the slot after the record's last entry, where the next record of a chain begins;
    // with nothing at slot 2 it stays 2.
    EXPECT_EQ(record_end(t, c.first), c.first + c.area.size()) << c.name;
  }
}

TEST(BootRecord, MasterTemplateCarriesTheDiskIdentifier) {
  const Sector model = patterned();
  const std::array<uint8_t, DISK_IDENTIFIER_BYTES> id{0x12, 0x34, 0x56, 0x78};
  const Sector mbr = master_boot_template(model, id);
  Sector expected = model;
  std::copy(id.begin(), id.end(), expected.begin() + DISK_IDENTIFIER_OFFSET);
  EXPECT_EQ(mbr, expected);
}

// Only a program of another system, in a record that held entries, stays:
// none, either edition's own and a file system's boot sector without
// entries give way. The geometry record goes where the program leaves room.
TEST(BootRecord, AnotherSystemsProgramStays) {
  const Sector record = [] {
    Sector r = MBR_TEMPLATE;
    // Gives the new record a geometry value unlike the zeros in the marked program, so the last
    // case shows which of the two was written.
    platform::put_le16(r, GEOMETRY_RECORD_OFFSET + 2, 16);
    r[TABLE_AREA_OFFSET + 4] = TYPE_FAT16;
    return r;
  }();
  const auto head = [](const Sector& s) {
    ProgramAreaBytes a{};
    std::copy_n(s.begin(), a.size(), a.begin());
    return a;
  };
  const ProgramAreaBytes other = head(patterned());
  ProgramAreaBytes marked = other;  // a geometry record of an earlier run
  std::fill_n(marked.begin() + GEOMETRY_RECORD_OFFSET, GEOMETRY_RECORD_BYTES, uint8_t{0});
  platform::put_le16(marked, GEOMETRY_RECORD_OFFSET, GEOMETRY_RECORD_MARK);
  const struct {
    const char* name;
    ProgramAreaBytes old;
    bool held_entries;
    bool kept;
    // Whether the new record's geometry must be found in the result. The one false case has
    // program bytes in that place without the mark, and they must survive.
    bool geometry_from_record;
  } cases[] = {
      {"no program", {}, true, false, true},
      {"this edition's program", head(MBR_TEMPLATE), true, false, true},
      {"the other edition's program", head(MBR_TEMPLATE_40), true, false, true},
      {"a boot sector without entries", other, false, false, true},
      {"another program over the geometry record's place", other, true, true, false},
      {"another program and a geometry record", marked, true, true, true},
  };
  for (const auto& c : cases) {
    const Sector written = keep_other_program(record, c.old, c.held_entries);
    Sector expected = record;
    // Only the program area comes from the old sector; the table and everything after it stay the
    // new record's. The geometry bytes are settled afterwards, since this copy covers their place
    // too.
    if (c.kept) std::copy(c.old.begin(), c.old.end(), expected.begin());
    const Sector& geometry_from = c.geometry_from_record ? record : expected;
    std::copy_n(geometry_from.begin() + GEOMETRY_RECORD_OFFSET, GEOMETRY_RECORD_BYTES,
                expected.begin() + GEOMETRY_RECORD_OFFSET);
    EXPECT_EQ(written, expected) << c.name;
  }
}

TEST(BootSector, SetFieldsFollowThePartitionAndTheRestIsTheTemplate) {
  const Geometry g{1023, 16, 63};
  const struct {
    uint32_t size;
    uint16_t total_16;
    uint32_t total_32;
  } cases[] = {
      {0xFFFF, 0xFFFF, 0},    // the largest size the 16-bit field holds
      {0x10000, 0, 0x10000},  // from here on the 32-bit field
      {1'000'000, 0, 1'000'000},
  };
  // 0x1F3 needs both bytes of its field, so a value cut to one byte would show.
  const FatLayout layout{.sectors_per_cluster = 4, .sectors_per_fat = 0x1F3, .fat_bits = 16};
  const Sector model = patterned();
  for (const auto& c : cases) {
    const Sector b = boot_sector(model, layout, c.size, 63, g);
    EXPECT_EQ(b[BS_SECTORS_PER_CLUSTER], 4) << c.size;
    EXPECT_EQ(platform::get_le16(b, BS_SECTORS_PER_FAT), 0x1F3) << c.size;
    EXPECT_EQ(platform::get_le16(b, BS_TOTAL_SECTORS_16), c.total_16) << c.size;
    EXPECT_EQ(platform::get_le32(b, BS_TOTAL_SECTORS_32), c.total_32) << c.size;
    EXPECT_EQ(platform::get_le16(b, BS_SECTORS_PER_TRACK), 63) << c.size;
    EXPECT_EQ(platform::get_le16(b, BS_HEADS), 16) << c.size;
    EXPECT_EQ(platform::get_le32(b, BS_HIDDEN_SECTORS), 63u) << c.size;
    // Every byte outside the fields set here is the template's.
    const struct {
      size_t offset, bytes;
    } set[] = {{BS_SECTORS_PER_CLUSTER, 1},
               {BS_TOTAL_SECTORS_16, 2},
               {BS_SECTORS_PER_FAT, 2},
               {BS_SECTORS_PER_TRACK, 2},
               {BS_HEADS, 2},
               {BS_HIDDEN_SECTORS, 4},
               {BS_TOTAL_SECTORS_32, 4}};
    // The fields checked above get the template's bytes back, so comparing the whole sector finds
    // any change outside them.
    Sector rest = b;
    for (const auto& f : set) {
      std::copy_n(model.begin() + static_cast<std::ptrdiff_t>(f.offset), f.bytes,
                  rest.begin() + static_cast<std::ptrdiff_t>(f.offset));
    }
    EXPECT_EQ(rest, model) << c.size;
  }
}

TEST(BootSector, FirstFatSectorHoldsTheEntriesOfClustersZeroAndOne) {
  const struct {
    uint8_t fat_bits;
    // FAT12 packs two 12-bit entries into three bytes: F8 FF FF is 0xFF8 and 0xFFF, and the fourth
    // byte stays 0. The FAT16 entries 0xFFF8 and 0xFFFF, low byte first, fill all four.
    std::array<uint8_t, 4> start;
  } cases[] = {{12, {0xF8, 0xFF, 0xFF, 0x00}}, {16, {0xF8, 0xFF, 0xFF, 0xFF}}};
  for (const auto& c : cases) {
    Sector expected{};
    std::copy(c.start.begin(), c.start.end(), expected.begin());
    EXPECT_EQ(first_fat_sector(FatLayout{.fat_bits = c.fat_bits}), expected) << int{c.fat_bits};
  }
}

}  // namespace
}  // namespace kbox::partitioner
