// Hostile partition data: chains that loop or run past the 31 slots, entries
// that lie beyond the disk or off its geometry. Every run ends with the
// Part's behaviour or a clear message, hands the port back, and changes no
// sector the user did not ask to have written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "reliability/boot_records.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using partitioner::TYPE_EXTENDED;
using partitioner::TYPE_FAT12;
using test::boot_record;
using test::Chs;
using test::entry;
using test::Image;
using test::lba_of;
using test::Program;
using test::ProgramRun;

machine::DriveSettings disk() {
  return {.cylinders = test::CYLINDERS, .heads = test::HEADS, .sectors = test::SECTORS};
}

/// An image of the fill pattern with the given boot records in place.
Image image_with(std::initializer_list<std::pair<uint32_t, test::Sector>> records) {
  Image image = test::filled_image();
  for (const auto& [lba, record] : records) test::put_sector(image, lba, record);
  return image;
}

struct Outcome {
  ProgramRun run;
  Image before;
  Image after;
  std::set<uint32_t> changed() const {
    const auto c = test::changed_sectors(after, before);
    return {c.begin(), c.end()};
  }
};

Outcome run_on(Program p, const Image& image, const std::string& keys) {
  test::TempDir dir;
  const std::string path = dir.file("disk.img");
  test::write_image(path, image);
  Outcome o{test::run_program(p, path, disk(), keys), image, {}};
  o.after = test::read_image(path);
  return o;
}

void expect_clean_end(const Outcome& o, Program p) {
  EXPECT_TRUE(o.run.ended) << "keys ran out: " << o.run.keys_ran_out << " " << o.run.breach << "\n"
                           << o.run.screen;
  EXPECT_EQ(o.run.return_code, p == Program::carve40 ? 5 : 4);
  EXPECT_TRUE(o.run.port_released());
}

// Partition 1 over cylinders 0-9, the extended partition over 10-59 with its
// first boot record at C10 H0 S1, which holds a logical drive and a link.
const uint32_t EBR = lba_of({10, 0, 1});
const test::PartitionEntry PRIMARY = entry(TYPE_FAT12, {0, 1, 1}, {9, 3, 17});
const test::PartitionEntry EXTENDED = entry(TYPE_EXTENDED, {10, 0, 1}, {59, 3, 17});
const test::PartitionEntry LOGICAL = entry(TYPE_FAT12, {10, 1, 1}, {19, 3, 17}, {}, EBR);

Image chain_with_link(Chs link_start) {
  const test::PartitionEntry link = entry(TYPE_EXTENDED, link_start, {19, 3, 17}, {}, EBR);
  return image_with(
      {{0, boot_record({PRIMARY, EXTENDED})}, {EBR, boot_record({LOGICAL, link})}});
}

std::string data_key(Program p) { return p == Program::carve40 ? "x" : ""; }

TEST(HostileTables, LoopingChainsAreCutShortAndNothingIsWrittenUnasked) {
  const std::pair<const char*, Image> chains[] = {
      {"link to itself", chain_with_link({10, 0, 1})},
      {"link back to the master boot record", chain_with_link({0, 0, 1})},
  };
  for (Program p : {Program::carve, Program::carve40}) {
    for (const auto& [name, image] : chains) {
      SCOPED_TRACE(std::string(test::program_name(p)) + ": " + name);
      // Every level of the display, then a deletion that is not written.
      const std::string keys = data_key(p) + "<Enter>4<Enter>" + std::string(20, 'y') +
                               "<Enter>2<Enter>1<Enter>y<Esc><Esc>n";
      const Outcome o = run_on(p, image, keys);
      expect_clean_end(o, p);
      EXPECT_TRUE(o.run.was_shown("Partition chain cut short at 31")) << o.run.screen;
      EXPECT_TRUE(o.changed().empty());
    }
  }
}

/// A chain of 40 logical drives, one per cylinder from cylinder 1.
Image long_chain() {
  Image image = image_with({{0, boot_record({entry(TYPE_EXTENDED, {1, 0, 1}, {59, 3, 17})})}});
  const uint32_t first_ebr = lba_of({1, 0, 1});
  for (uint16_t i = 0; i < 40; ++i) {
    const auto c = static_cast<uint16_t>(1 + i);
    const uint32_t ebr = lba_of({c, 0, 1});
    const auto logical = entry(TYPE_FAT12, {c, 1, 1}, {c, 3, 17}, {}, ebr);
    const auto next = static_cast<uint16_t>(c + 1);
    const auto link = entry(TYPE_EXTENDED, {next, 0, 1}, {59, 3, 17}, {}, first_ebr);
    test::put_sector(image, ebr,
                     i + 1 < 40 ? boot_record({logical, link}) : boot_record({logical}));
  }
  return image;
}

TEST(HostileTables, ChainLongerThanTheSlotsIsNeverCutByAWrite) {
  for (Program p : {Program::carve, Program::carve40}) {
    SCOPED_TRACE(test::program_name(p));
    const Image image = long_chain();
    const Outcome shown = run_on(p, image, data_key(p) + "<Enter>4<Enter>" + std::string(20, 'y') +
                                               "<Enter><Esc>");
    expect_clean_end(shown, p);
    EXPECT_TRUE(shown.run.was_shown("Partition chain cut short at 31"));
    EXPECT_TRUE(shown.changed().empty());

    // The 31 slots hold the extended entry and 15 levels. Deleting the last
    // link would cut the 25 levels behind it off the chain: the write is
    // refused before it is asked for, and nothing changes.
    const Outcome written =
        run_on(p, image, data_key(p) + "<Enter>2<Enter>1<Enter>y<Esc><Esc><Esc>");
    expect_clean_end(written, p);
    EXPECT_TRUE(written.run.was_shown("Writing would drop or overlap")) << written.run.screen;
    EXPECT_TRUE(written.changed().empty());
  }
}

TEST(HostileTables, EntriesBeyondTheDisk) {
  struct Case {
    const char* name;
    Image image;
    std::string keys;   ///< CARVE's; CARVE40 gets a key for its data screen first
    const char* shown;  ///< in both editions
  };
  const Case cases[] = {
      // Display, then format the partition: the drive refuses every sector.
      {"partition beyond the last cylinder",
       image_with({{0, boot_record({entry(TYPE_FAT12, {1000, 0, 1}, {1009, 3, 17})})}}),
       "4<Enter><Enter>3<Enter>1<Enter><Enter><Esc><Esc>", "Write error - unable to format disk"},
      {"link beyond the last cylinder", chain_with_link({900, 0, 1}), "<Esc>",
       "Disk error -- can't continue"},
      {"end before start",
       image_with({{0, boot_record({entry(TYPE_FAT12, {50, 0, 1}, {10, 3, 17})})}}),
       "<Esc>4<Enter><Enter><Esc>", "****"},
      {"end beyond the last cylinder",
       image_with({{0, boot_record({entry(TYPE_FAT12, {50, 0, 1}, {1000, 3, 17})})}}),
       "4<Enter><Enter><Esc>", " 951 ("},
  };
  for (Program p : {Program::carve, Program::carve40}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(test::program_name(p)) + ": " + c.name);
      const Outcome o = run_on(p, c.image, data_key(p) + c.keys);
      expect_clean_end(o, p);
      EXPECT_TRUE(o.run.was_shown(c.shown)) << o.run.screen;
      EXPECT_TRUE(o.changed().empty());
    }
  }
  const Outcome beyond = run_on(Program::carve, cases[0].image, "4<Enter><Enter><Esc>");
  EXPECT_TRUE(beyond.run.was_shown("Read error")) << beyond.run.screen;
}

// Entries whose start does not lie on the geometry: head 16 goes to the drive
// as head 0 (its register has four bits), sector 0 and sector 40 do not exist.
const test::PartitionEntry OFF_GEOMETRY[] = {
    entry(TYPE_FAT12, {0, 16, 1}, {9, 3, 17}),
    entry(TYPE_FAT12, {0, 1, 0}, {9, 3, 17}),
    entry(TYPE_FAT12, {0, 1, 40}, {9, 3, 17}),
};

TEST(HostileTables, OffGeometryEntryLeavesTheNewTableWhole) {
  for (Program p : {Program::carve, Program::carve40}) {
    for (const test::PartitionEntry& hostile : OFF_GEOMETRY) {
      SCOPED_TRACE(std::string(test::program_name(p)) + ": start head " +
                   std::to_string(hostile[1]) + ", sector " + std::to_string(hostile[2] & 0x3F));
      // A new partition after it, written: the master boot record and the new
      // partition's blank boot sector, nothing at the hostile entry's start.
      // The notice that the table does not fit the geometry comes first.
      const Outcome o = run_on(p, image_with({{0, boot_record({hostile})}}),
                               data_key(p) + "<Esc>1<Enter>1<Enter>10<Enter><Esc><Esc>y<Enter>n");
      expect_clean_end(o, p);
      const uint32_t new_partition = lba_of({10, 0, 1});
      EXPECT_EQ(o.changed(), (std::set<uint32_t>{0, new_partition}));
      const test::Sector mbr = test::sector_of(o.after, 0);
      EXPECT_EQ(mbr[0x1FE], 0x55);
      EXPECT_EQ(mbr[0x1BE + 1], hostile[1]) << "the hostile entry kept";
      EXPECT_EQ(mbr[0x1CE + 4], TYPE_FAT12) << "the new entry written";
    }
  }
}

TEST(HostileTables, FormatRefusesWhatItWouldWriteOver) {
  struct Case {
    const char* name;
    Image image;
    bool geometry_notice = true;  ///< the table does not fit the geometry in use
  };
  const Case cases[] = {
      {"head 16", image_with({{0, boot_record({OFF_GEOMETRY[0]})}})},
      {"sector 0", image_with({{0, boot_record({OFF_GEOMETRY[1]})}})},
      {"sector 40", image_with({{0, boot_record({OFF_GEOMETRY[2]})}})},
      {"size too small for its FATs and root directory",
       image_with({{0, boot_record({entry(TYPE_FAT12, {0, 1, 1}, {9, 3, 17}, 20)})}})},
      {"starting on the master boot record",
       image_with({{0, boot_record({entry(TYPE_FAT12, {0, 0, 1}, {9, 3, 17})})}}), false},
      // Partition 1 reaches over the extended partition's first boot record.
      {"over an extended boot record",
       image_with({{0, boot_record({entry(TYPE_FAT12, {9, 3, 1}, {19, 3, 17}),
                                    entry(TYPE_EXTENDED, {10, 0, 1}, {59, 3, 17})})},
                   {EBR, boot_record({LOGICAL})}}),
       false},
  };
  for (Program p : {Program::carve, Program::carve40}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(test::program_name(p)) + ": " + c.name);
      // The refusal waits for a key.
      const Outcome o = run_on(p, c.image, data_key(p) + (c.geometry_notice ? "<Esc>" : "") +
                                               "3<Enter>1<Enter>1<Enter><Esc><Esc>");
      expect_clean_end(o, p);
      EXPECT_TRUE(o.run.was_shown(p == Program::carve40 ? "Entry inconsistent - can't format"
                                                        : "Partition entry inconsistent - can't format"))
          << o.run.screen;
      EXPECT_TRUE(o.changed().empty());
    }
  }
}

// Room for a logical drive lies inside the link and the extended partition
// by both their views and clear of every other entry: a link that points
// back into logical drive 2 offers none, and an extended entry whose size
// field runs past its CHS end over primary partition 2 offers only the
// cylinders up to that end.
TEST(HostileTables, LogicalDrivesGetOnlyRoomNoEntryTakes) {
  const uint32_t ebr2 = lba_of({20, 0, 1});
  const Image back_into_logical = image_with(
      {{0, boot_record({PRIMARY, EXTENDED})},
       {EBR, boot_record({LOGICAL, entry(TYPE_EXTENDED, {20, 0, 1}, {59, 3, 17}, {}, EBR)})},
       {ebr2, boot_record({entry(TYPE_FAT12, {20, 1, 1}, {39, 3, 17}, {}, ebr2),
                           entry(TYPE_EXTENDED, {30, 0, 1}, {59, 3, 17}, {}, EBR)})}});
  const auto primary2 = entry(TYPE_FAT12, {30, 0, 1}, {59, 3, 17});
  const Image size_past_end =
      image_with({{0, boot_record({PRIMARY, primary2,
                                   entry(TYPE_EXTENDED, {10, 0, 1}, {29, 3, 17},
                                         50 * test::SECTORS_PER_CYLINDER)})}});
  for (Program p : {Program::carve, Program::carve40}) {
    SCOPED_TRACE(test::program_name(p));
    const Outcome none = run_on(p, back_into_logical, data_key(p) + "1<Enter>3<Enter><Esc><Esc><Esc>");
    expect_clean_end(none, p);
    EXPECT_TRUE(none.run.was_shown(p == Program::carve40 ? "Not enough space to create partition"
                                                         : "Not enough free space to create partitions"))
        << none.run.screen;
    EXPECT_TRUE(none.changed().empty());

    // The notice of the size field that disagrees, then a logical drive over
    // all that is offered, written. The master boot record, whose table
    // stays and whose boot program is another's, is written as it stood.
    const Outcome written =
        run_on(p, size_past_end, data_key(p) + "<Esc>1<Enter>3<Enter><Enter><Esc><Esc>y<Enter>n");
    expect_clean_end(written, p);
    EXPECT_EQ(written.changed(), (std::set<uint32_t>{EBR, EBR + test::SECTORS}));
    const test::Sector ebr = test::sector_of(written.after, EBR);
    partitioner::PartitionEntry logical{};
    std::copy_n(ebr.begin() + 0x1BE, logical.size(), logical.begin());
    EXPECT_EQ(partitioner::entry_end(logical).cylinder, 29)
        << "the logical drive ends where the extended entry's CHS end says";
  }
}

// The listing of a chain that loops or runs long ends, lists the entries the
// table keeps, says the chain went on, and writes nothing.
TEST(HostileTables, ListingOfAnEndlessChainSaysItIsCutShort) {
  const std::pair<const char*, Image> chains[] = {
      {"link to itself", chain_with_link({10, 0, 1})},
      {"forty logical drives", long_chain()},
  };
  for (Program p : {Program::carve, Program::carve40}) {
    for (const auto& [name, image] : chains) {
      SCOPED_TRACE(std::string(test::program_name(p)) + ": " + name);
      test::TempDir dir;
      const std::string path = dir.file("disk.img");
      test::write_image(path, image);
      const bool forty = p == Program::carve40;
      const std::string binary = forty ? "carve40" : "carve";
      const std::string drive = path + ",chs=60/4/17" + (forty ? ",port=8078,layout=alternate" : "");
      const auto r = test::run_binary(binary, {"--drive", drive, "--list=json"}, dir.path().string());
      ASSERT_EQ(r.status, 0) << r.err;
      const auto listing = nlohmann::json::parse(r.out).at("listing").at("drives").at(0);
      EXPECT_EQ(listing.at("cut_short"), true);
      EXPECT_EQ(listing.at("partitions").size(), 31u);
      EXPECT_EQ(test::read_image(path), image);
      const auto text = test::run_binary(binary, {"--drive", drive, "-l"}, dir.path().string());
      EXPECT_NE(text.out.find("The partition chain goes on past these 31 entries."), std::string::npos) << text.out;
    }
  }
}

}  // namespace
}  // namespace kbox
