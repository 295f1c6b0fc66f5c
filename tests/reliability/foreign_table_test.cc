// Tables made by other tools, and chains that loop: creating and writing,
// deleting and writing, and formatting change no sector of what the table
// holds beyond what was asked (the sectors listed for each case stay byte
// for byte).
#include <gtest/gtest.h>

#include <optional>

#include "reliability/boot_records.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using partitioner::TYPE_BIG_DOS;
using partitioner::TYPE_EXTENDED;
constexpr uint8_t TYPE_EXTENDED_LBA = 0x0F;  // as other systems mark them
constexpr uint8_t TYPE_EXTENDED_LINUX = 0x85;
using partitioner::TYPE_FAT12;
using test::boot_record;
using test::Image;
using test::Program;

// 615 cylinders of 4 heads and 17 sectors: 41,820 sectors, room for
// sfdisk's 1 MiB alignment.
constexpr uint16_t CYLINDERS = 615;
constexpr uint32_t PER_CYLINDER = test::SECTORS_PER_CYLINDER;
constexpr uint32_t DISK = CYLINDERS * PER_CYLINDER;
const partitioner::Geometry GEOMETRY{CYLINDERS, test::HEADS, test::SECTORS};

uint32_t lba(partitioner::Chs chs) { return partitioner::linear_sector(chs, GEOMETRY); }

test::PartitionEntry entry(uint8_t type, partitioner::Chs start, partitioner::Chs end,
                           std::optional<uint32_t> size = {}, uint32_t base = 0) {
  test::PartitionEntry e{};
  e[4] = type;
  partitioner::set_entry_start(e, start);
  partitioner::set_entry_end(e, end);
  partitioner::set_entry_relative_start(e, lba(start) - base);
  partitioner::set_entry_size(e, size.value_or(lba(end) - lba(start) + 1));
  return e;
}

/// The sectors that must stay as they were: [first, last] ranges, and
/// sectors of which only the table area (0x1BE to the end) must stay.
struct Kept {
  std::vector<std::pair<uint32_t, uint32_t>> whole;
  std::vector<uint32_t> table_areas;
};

struct Table {
  const char* name;
  Image image;
  Kept create, remove, format;
  /// A refusal or a write error waits for a key: the last ESC is left over
  /// when the format goes through.
  const char* format_keys = "3<Enter>1<Enter><Bksp><Bksp>1<Enter><Esc><Esc>";
  /// For the notices at start-up: a chain cut short, partitions the table
  /// does not hold, a table made for another geometry.
  const char* startup_keys = "";
  /// A logical drive in place of a primary partition.
  bool create_logical = false;
  /// What the start-up shows (one of `startup_keys` each).
  std::vector<const char*> notices{};
  /// Deleting the last entry and writing would drop logical drives the
  /// table does not hold: refused.
  bool delete_refused = false;
};

Image blank() { return test::filled_image(DISK); }

void put(Image& image, uint32_t at, const test::Sector& s) { test::put_sector(image, at, s); }

/// An image whose table sfdisk made from `script`.
Image by_sfdisk(const std::string& script) {
  test::TempDir dir;
  const std::string path = dir.file("disk.img");
  test::write_image(path, blank());
  const std::optional<std::string> sfdisk = test::find_tool("sfdisk");
  EXPECT_TRUE(sfdisk) << "sfdisk is not installed";
  if (!sfdisk) return {};
  const test::RunResult r = test::run_process(
      {.argv = {*sfdisk, "-q", "--no-reread", "--no-tell-kernel", path},
       .env = test::tool_environment(dir.path().string()), .input = script,
       .out_path = dir.file("out"), .err_path = dir.file("err")});
  EXPECT_EQ(r.status, 0) << "sfdisk refused: " << script << r.err;
  return test::read_image(path);
}

/// Partition 1 over cylinders 0-99, then an extended partition of `type`
/// over 100-399 whose chain holds two logical drives, made on the drive's
/// own geometry; 400-614 free.
Image foreign_extended(uint8_t type) {
  Image image = blank();
  const uint32_t ebr1 = lba({100, 0, 1}), ebr2 = lba({200, 0, 1});
  put(image, 0,
      boot_record({entry(TYPE_FAT12, {0, 1, 1}, {99, 3, 17}), entry(type, {100, 0, 1}, {399, 3, 17})}));
  put(image, ebr1,
      boot_record({entry(TYPE_BIG_DOS, {100, 1, 1}, {199, 3, 17}, {}, ebr1),
                   entry(TYPE_EXTENDED, {200, 0, 1}, {399, 3, 17}, {}, ebr1)}));
  put(image, ebr2, boot_record({entry(TYPE_BIG_DOS, {200, 1, 1}, {399, 3, 17}, {}, ebr2)}));
  return image;
}

/// Partition 1 and an extended entry whose first record is sector 0 itself.
Image loop_to_sector_zero() {
  Image image = blank();
  put(image, 0,
      boot_record({entry(TYPE_FAT12, {0, 1, 1}, {99, 3, 17}),
                   entry(TYPE_EXTENDED, {0, 0, 1}, {614, 3, 17})}));
  return image;
}

/// Two extended boot records that link to each other.
Image records_linking_each_other() {
  Image image = blank();
  const uint32_t a = lba({100, 0, 1}), b = lba({200, 0, 1});
  put(image, 0,
      boot_record({entry(TYPE_FAT12, {0, 1, 1}, {99, 3, 17}),
                   entry(TYPE_EXTENDED, {100, 0, 1}, {399, 3, 17})}));
  put(image, a,
      boot_record({entry(TYPE_FAT12, {100, 1, 1}, {199, 3, 17}, {}, a),
                   entry(TYPE_EXTENDED, {200, 0, 1}, {299, 3, 17}, {}, a)}));
  put(image, b,
      boot_record({entry(TYPE_FAT12, {200, 1, 1}, {299, 3, 17}, {}, b),
                   entry(TYPE_EXTENDED, {100, 0, 1}, {199, 3, 17}, {}, a)}));
  return image;
}

/// Partition 1 takes two cylinders by its CHS fields and 4,000,000 sectors
/// by its size field (its FATs alone would reach cylinder 2); partition 2
/// follows at cylinder 2.
Image oversized_size_field() {
  Image image = blank();
  put(image, 0,
      boot_record({entry(TYPE_FAT12, {0, 1, 1}, {1, 3, 17}, 4'000'000),
                   entry(TYPE_FAT12, {2, 0, 1}, {199, 3, 17})}));
  return image;
}

std::vector<Table> tables() {
  const uint32_t c100 = 100 * PER_CYLINDER, c400 = 400 * PER_CYLINDER;
  std::vector<Table> t;
  // sfdisk's starts are aligned and its CHS fields follow another geometry:
  // by those fields both partitions lie in the first cylinders.
  t.push_back({"sfdisk: two primaries", by_sfdisk("label: dos\n,8M,6\n,8M,6\n"),
               {{{1, 34815}}, {}}, {{{1, DISK - 1}}, {}}, {{{1, DISK - 1}}, {}},
               Table{}.format_keys, "<Esc>"});
  t.back().notices = {"Table made for"};
  t.push_back({"sfdisk: 0Fh with two logical drives",
               by_sfdisk("label: dos\n,8M,6\n,,f\n,4M,6\n,,6\n"),
               {{{0, DISK - 1}}, {}}, {{{1, DISK - 1}}, {}}, {{{1, DISK - 1}}, {}},
               "3<Enter>1<Enter><Bksp>2<Enter><Esc><Esc>", "<Esc><Esc>"});
  t.back().notices = {"Disk holds partitions", "Table made for"};
  t.back().delete_refused = true;
  // Its extended boot records lie where its start field says, not where its
  // CHS start names on this geometry: none of them is read.
  Table sfdisk_chain{"sfdisk: 05h with two logical drives",
                     by_sfdisk("label: dos\n,8M,6\n,,5\n,4M,6\n,,6\n"),
                     {{{0, DISK - 1}}, {}}, {{{1, DISK - 1}}, {}}, {{{1, DISK - 1}}, {}},
                     "3<Enter>1<Enter><Bksp>2<Enter><Esc><Esc>", "<Esc><Esc>"};
  sfdisk_chain.create_logical = true;
  sfdisk_chain.notices = {"Disk holds partitions", "Table made for"};
  sfdisk_chain.delete_refused = true;
  t.push_back(sfdisk_chain);
  for (const uint8_t type : {TYPE_EXTENDED_LBA, TYPE_EXTENDED_LINUX}) {
    t.push_back({type == TYPE_EXTENDED_LBA ? "0Fh with two logical drives"
                                           : "85h with two logical drives",
                 foreign_extended(type), {{{c100, c400 - 1}}, {}}, {{{18, DISK - 1}}, {}},
                 {{{0, DISK - 1}}, {}}, "3<Enter>1<Enter><Bksp>2<Enter><Esc><Esc>", "<Esc>"});
    t.back().notices = {"Disk holds partitions"};
    t.back().delete_refused = true;
  }
  t.push_back({"extended entry at C0 H0 S1", loop_to_sector_zero(), {{{1, DISK - 1}}, {0}},
               {{{18, DISK - 1}}, {0}}, {{{0, 0}, {100 * PER_CYLINDER, DISK - 1}}, {}},
               Table{}.format_keys, "<Enter>"});
  t.back().notices = {"Partition chain cut short"};
  t.push_back({"records linking each other", records_linking_each_other(),
               {{{1, DISK - 1}}, {0}},
               {{{18, c100 - 1}}, {0, c100, 200 * PER_CYLINDER}},
               {{{0, 0}, {c100, DISK - 1}}, {}}, Table{}.format_keys, "<Enter>"});
  t.back().notices = {"Partition chain cut short"};
  t.push_back({"size field beyond the disk", oversized_size_field(), {{{1, DISK - 1}}, {}},
               {{{18, DISK - 1}}, {}}, {{{0, DISK - 1}}, {}}, Table{}.format_keys, "<Esc>"});
  t.back().notices = {"Table does not fit"};
  return t;
}

void expect_kept(const Image& before, const Image& after, const Kept& kept) {
  for (const auto& [first, last] : kept.whole) {
    for (uint32_t at = first; at <= last; ++at) {
      if (test::sector_of(before, at) != test::sector_of(after, at)) {
        ADD_FAILURE() << "sector " << at << " changed (kept " << first << "-" << last << ")";
        return;
      }
    }
  }
  for (uint32_t at : kept.table_areas) {
    const test::Sector b = test::sector_of(before, at), a = test::sector_of(after, at);
    EXPECT_TRUE(std::equal(b.begin() + partitioner::TABLE_AREA_OFFSET, b.end(),
                           a.begin() + partitioner::TABLE_AREA_OFFSET))
        << "table area of sector " << at << " changed";
  }
}

TEST(ForeignTables, WritesKeepWhatTheTableHolds) {
  const machine::DriveSettings drive{.cylinders = CYLINDERS, .heads = test::HEADS,
                                     .sectors = test::SECTORS};
  struct Operation {
    const char* name;
    std::string keys;
    Kept Table::*kept;
  };
  for (const Table& table : tables()) {
    ASSERT_FALSE(table.image.empty()) << table.name;
    const Operation operations[] = {
        // A primary partition over what is offered, written; a message in
        // its place is answered by the Enter and ESC that follow.
        {"create + write",
         std::string("1<Enter>") + (table.create_logical ? "3" : "1") +
             "<Enter><Enter><Esc><Esc>y<Enter>n",
         &Table::create},
        {"delete + write", "2<Enter>1<Enter>y<Esc><Esc>y<Enter>n", &Table::remove},
        {"format", table.format_keys, &Table::format},
    };
    for (const Operation& op : operations) {
      SCOPED_TRACE(std::string(table.name) + ", " + op.name);
      test::TempDir dir;
      const std::string path = dir.file("disk.img");
      test::write_image(path, table.image);
      const test::ProgramRun run =
          test::run_program(Program::carve, path, drive, table.startup_keys + op.keys);
      EXPECT_TRUE(run.ended) << run.screen;
      EXPECT_TRUE(run.port_released());
      for (const char* notice : table.notices) EXPECT_TRUE(run.was_shown(notice)) << notice;
      if (op.kept == &Table::remove) {
        EXPECT_EQ(run.was_shown("Writing would drop"), table.delete_refused) << run.screen;
      }
      expect_kept(table.image, test::read_image(path), table.*op.kept);
    }
  }
}

}  // namespace
}  // namespace kbox
