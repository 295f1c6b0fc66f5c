/*
 * Checks that a disk image reports each changing write to a journal first, and that the backup
 * journal's file can be parsed back into the old and new contents of the sectors. The fixture
 * tests write through a real image file and read the files back from disk. The format tests need
 * no image: they encode a header and records in memory, spoil or cut the bytes, and look at the
 * problem the parser names. The last test covers the decision that rests on parsed data, whether a
 * sector still holds something the run could have left.
 */
#include "machine/sector_backup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <tuple>

#include "tests/unit/machine/scratch_files.h"

namespace kbox::machine {
namespace {

using test::file_bytes;
using test::ScratchFolder;
using test::write_file;

constexpr uint64_t SECTORS = 64;

SectorBytes filled(uint8_t value) {
  SectorBytes sector{};
  sector.fill(value);
  return sector;
}

/// An image whose sector n holds the byte n + 1 throughout.
void make_image(const std::string& path) {
  std::vector<uint8_t> bytes(SECTORS * SECTOR_BYTES);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i / SECTOR_BYTES + 1);
  write_file(path, bytes);
}

/// A journal that looks at the image file, through a descriptor of its own,
/// at the moment it is told of a write.
class WatchingJournal final : public SectorJournal {
 public:
  explicit WatchingJournal(std::string image) : image_(std::move(image)) {}
  Result<void> before_write(uint64_t lba, std::span<const uint8_t, SECTOR_BYTES> now,
                            std::span<const uint8_t, SECTOR_BYTES> next) override {
    const std::vector<uint8_t> on_disk = file_bytes(image_, lba * SECTOR_BYTES, SECTOR_BYTES);
    calls.push_back({lba, std::equal(now.begin(), now.end(), on_disk.begin()), next[0]});
    if (accept) return {};
    return Error{ErrorKind::backup_failed, "journal: No space left on device", ENOSPC};
  }
  const std::string& path() const override { return path_; }

  // One entry per call, kept by value, because the spans handed to the journal are only looked at
  // during the call.
  struct Call {
    uint64_t lba;
    bool image_still_old;  ///< the file held `now` when the journal was told
    uint8_t next;
  };
  std::vector<Call> calls;
  // Set to false to play a journal with no room left; the call is still recorded before the error
  // is returned.
  bool accept = true;

 private:
  std::string image_;
  std::string path_ = "journal";
};

class SectorBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_image(image_path_);
    Result<OpenedImage> opened = DiskImage::open(image_path_, SECTORS);
    ASSERT_TRUE(opened) << opened.error().message;
    image_ = std::move(opened->image);
  }
  // Parses what is on disk rather than asking the SectorBackup, so a test sees what a later reader
  // of the file would. The count of 1 MiB is only an upper limit: file_bytes cuts the result to
  // the bytes it got.
  ParsedBackup parsed() const {
    const std::vector<uint8_t> bytes = file_bytes(backup_path_, 0, 1 << 20);
    return parse_backup(bytes);
  }
  // Must stay the first member: the two paths below are initialized from it, and image_, declared
  // later, is destroyed before the folder is.
  ScratchFolder folder_;
  std::string image_path_ = folder_.file("disk.img");
  std::string backup_path_ = folder_.file("disk.bak");
  std::unique_ptr<DiskImage> image_;
  // The path differs from image_path_ on purpose of the comparison below: it has to come back from
  // the file exactly as given here. The size does match the test image, 64 sectors.
  BackupHeader header_{"/somewhere/disk.img", SECTORS* SECTOR_BYTES, 1767225600};
};

TEST_F(SectorBackupTest, TheJournalHearsOfAWriteBeforeTheImageChanges) {
  WatchingJournal journal(image_path_);
  image_->set_journal(&journal);
  ASSERT_TRUE(image_->write_sector(3, filled(0xA3)));
  ASSERT_TRUE(image_->write_sector(3, filled(0xA3)));  // changes nothing: not told
  ASSERT_TRUE(image_->write_sector(3, filled(0xB3)));
  ASSERT_EQ(journal.calls.size(), 2u);
  for (const auto& call : journal.calls) {
    EXPECT_EQ(call.lba, 3u);
    // For the second call this also shows that the first write had reached the file: the old bytes
    // are A3h by then, no longer the 4 that make_image put in sector 3.
    EXPECT_TRUE(call.image_still_old);
  }
  EXPECT_EQ(journal.calls[1].next, 0xB3);

  // A journal that refuses stops the write: the sector keeps its contents.
  journal.accept = false;
  // The journal's own error has to come out of write_sector with its kind and host error intact,
  // so that a caller can tell a failed backup from a failed image.
  const Result<void> refused = image_->write_sector(5, filled(0xA5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::backup_failed);
  EXPECT_EQ(refused.error().host_error, ENOSPC);
  EXPECT_EQ(image_->journal_path(), "journal");
  // Sector 5 started out filled with 6, so a 6 on disk means that the refused A5h never got there.
  EXPECT_EQ(file_bytes(image_path_, 5 * SECTOR_BYTES, 1), std::vector<uint8_t>{6});
}

TEST_F(SectorBackupTest, ARunsChangesComeBackFromTheFile) {
  Result<std::unique_ptr<SectorBackup>> created = SectorBackup::create(backup_path_, header_);
  ASSERT_TRUE(created) << created.error().message;
  SectorBackup& backup = **created;
  image_->set_journal(&backup);
  // Sector 7 is written twice with sector 2 in between. Its old contents are saved once, but both
  // new states are recorded, which makes two sectors saved for three writes.
  for (const auto& [lba, fill] : {std::pair{7, 0x11}, {2, 0x22}, {7, 0x33}}) {
    ASSERT_TRUE(
        image_->write_sector(static_cast<uint64_t>(lba), filled(static_cast<uint8_t>(fill))));
  }
  EXPECT_EQ(backup.sectors_saved(), 2u);

  // Before the end: each record is in the file as soon as its write is done.
  ParsedBackup mid_run = parsed();
  ASSERT_EQ(mid_run.problem, BackupProblem::none) << mid_run.detail;
  EXPECT_FALSE(mid_run.contents.complete);
  // Passing true marks the run as complete; up to here the same file parses without a problem but
  // counts as interrupted.
  EXPECT_TRUE(backup.finish(true));

  const ParsedBackup after = parsed();
  ASSERT_EQ(after.problem, BackupProblem::none) << after.detail;
  const BackupContents& c = after.contents;
  EXPECT_TRUE(c.complete);
  EXPECT_EQ(c.header.image_path, header_.image_path);
  EXPECT_EQ(c.header.image_bytes, header_.image_bytes);
  EXPECT_EQ(c.header.created, header_.created);
  ASSERT_EQ(c.sectors.size(), 2u);
  // The parser gives the sectors in order of their number, not of their first write: 2 comes
  // before 7 although 7 was written first.
  EXPECT_EQ(c.sectors[0].lba, 2u);
  EXPECT_EQ(c.sectors[0].before, filled(3));
  EXPECT_EQ(c.sectors[0].written, std::vector<SectorBytes>{filled(0x22)});
  EXPECT_EQ(c.sectors[1].lba, 7u);
  EXPECT_EQ(c.sectors[1].before, filled(8)) << "saved once, before the first write";
  // Every state written is kept, oldest first. left_by_run needs the order, since after a complete
  // run only the last state counts as left by it.
  EXPECT_EQ(c.sectors[1].written, (std::vector<SectorBytes>{filled(0x11), filled(0x33)}));
}

TEST_F(SectorBackupTest, AnEndWithoutDurableImagesLeavesTheFileOfAnInterruptedRun) {
  Result<std::unique_ptr<SectorBackup>> created = SectorBackup::create(backup_path_, header_);
  ASSERT_TRUE(created);
  image_->set_journal(created->get());
  ASSERT_TRUE(image_->write_sector(1, filled(0x44)));
  // finish succeeds with false as well; the argument only decides whether the file says that the
  // run is complete. The saved sector stays readable either way.
  EXPECT_TRUE((*created)->finish(false));
  const ParsedBackup p = parsed();
  ASSERT_EQ(p.problem, BackupProblem::none) << p.detail;
  EXPECT_FALSE(p.contents.complete);
  EXPECT_EQ(p.contents.sectors.size(), 1u);
}

TEST_F(SectorBackupTest, ABackupOfNothingLeavesNoFileAndNoneIsWrittenOver) {
  {
    // The inner scope ends the backup's life without a single write. The file exists from create
    // on, so it is the destructor that has to remove it when nothing was saved.
    Result<std::unique_ptr<SectorBackup>> created = SectorBackup::create(backup_path_, header_);
    ASSERT_TRUE(created);
    EXPECT_TRUE(std::filesystem::exists(backup_path_));
  }
  EXPECT_FALSE(std::filesystem::exists(backup_path_));
  write_file(backup_path_, {1, 2, 3});
  const Result<std::unique_ptr<SectorBackup>> again = SectorBackup::create(backup_path_, header_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::cant_create);
  EXPECT_EQ(again.error().host_error, EEXIST);
  // Asking for 10 bytes and getting 3 shows that the existing file was neither changed nor added
  // to.
  EXPECT_EQ(file_bytes(backup_path_, 0, 10), (std::vector<uint8_t>{1, 2, 3}));
}

/// A backup of two sectors, ended, as bytes.
std::vector<uint8_t> sample_backup() {
  std::vector<uint8_t> bytes = encode_backup_header({"/x/disk.img", SECTORS * SECTOR_BYTES, 0});
  // Sequence numbers run through the whole file from 0, whatever the kind or sector of a record.
  auto add = [&bytes](BackupRecord kind, uint32_t sequence, uint64_t lba, uint8_t fill) {
    const auto record = encode_backup_record(kind, sequence, lba, filled(fill));
    bytes.insert(bytes.end(), record.begin(), record.end());
  };
  add(BackupRecord::saved, 0, 4, 0x01);
  add(BackupRecord::written, 1, 4, 0x02);
  add(BackupRecord::saved, 2, 9, 0x03);
  add(BackupRecord::written, 3, 9, 0x04);
  // In an end record the sector field holds the number of sectors saved, here 2 for sectors 4 and
  // 9, and its data is zeros.
  add(BackupRecord::end, 4, 2, 0x00);
  return bytes;
}

TEST(BackupFormat, EveryFaultOfAFileIsFoundBeforeAnythingIsUsed) {
  // Uses the same path as sample_backup, so the offsets below hold for its bytes even if the
  // header's length depends on the path.
  const std::size_t header = encode_backup_header({"/x/disk.img", 0, 0}).size();
  const std::size_t record = BACKUP_RECORD_BYTES;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
    BackupProblem problem;
    const char* detail;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }, BackupProblem::not_a_backup, "does not start"},
      {"another file", [](auto& b) { b[0] = 'M'; }, BackupProblem::not_a_backup, "does not start"},
      {"a header cut short", [](auto& b) { b.resize(20); }, BackupProblem::cut_short, "header"},
      {"a record cut short", [](auto& b) { b.pop_back(); }, BackupProblem::cut_short, "incomplete"},
      {"a byte of the header", [](auto& b) { b[40] ^= 1; }, BackupProblem::damaged, "header fails"},
      {"a byte of a sector", [=](auto& b) { b[header + record + 100] ^= 1; },
       BackupProblem::damaged, "record 1 (at byte"},
      {"a record left out",
       [=](auto& b) {
         // Takes out records 2 and 3, the pair for sector 9. The remaining records are each
         // intact, so only the jump in sequence from 1 to 4 gives the loss away.
         b.erase(b.begin() + static_cast<std::ptrdiff_t>(header + 2 * record),
                 b.begin() + static_cast<std::ptrdiff_t>(header + 4 * record));
       },
       BackupProblem::damaged, "out of sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a fresh copy, so no fault carries over to the next one.
    std::vector<uint8_t> bytes = sample_backup();
    c.spoil(bytes);
    const ParsedBackup p = parse_backup(bytes);
    EXPECT_EQ(p.problem, c.problem);
    EXPECT_NE(p.detail.find(c.detail), std::string::npos) << p.detail;
  }
  // The unspoiled sample has to parse, otherwise the cases above would prove nothing about their
  // own fault.
  const ParsedBackup whole = parse_backup(sample_backup());
  EXPECT_EQ(whole.problem, BackupProblem::none) << whole.detail;
  EXPECT_EQ(whole.contents.sectors.size(), 2u);
}

// A kill stops a write between pages; the writer made the room first, so
// what the append did not write reads as zeros, to the end of the file.
TEST(BackupFormat, AnAppendAKillStoppedIsLeftOut) {
  // Sectors 0 to 3, each saved and written, the last pair across the first
  // page boundary of the file; no end record: the run goes on.
  std::vector<uint8_t> bytes = encode_backup_header({"/x/disk.img", SECTORS * SECTOR_BYTES, 0});
  uint32_t sequence = 0;
  for (uint64_t lba = 0; lba < 4; ++lba) {
    for (const BackupRecord kind : {BackupRecord::saved, BackupRecord::written}) {
      const auto record = encode_backup_record(kind, sequence++, lba, filled(0x77));
      bytes.insert(bytes.end(), record.begin(), record.end());
    }
  }
  // A sector's first write appends two records together, saved and written, so the last append
  // starts two records before the end. The two assertions keep byte 4096 inside it; if the record
  // or header size changes, the cases below need other sectors.
  const std::size_t last_append = bytes.size() - 2 * BACKUP_RECORD_BYTES;
  ASSERT_LT(last_append, 4096u);
  ASSERT_GT(bytes.size(), 4096u);
  struct Case {
    const char* name;
    std::size_t zeros_from;  ///< where the append stopped
    BackupProblem problem;
    std::size_t sectors;
  } cases[] = {
      {"before it wrote anything", last_append, BackupProblem::none, 3},
      {"at the page boundary", 4096, BackupProblem::none, 4},
      {"inside a page: no kill stops there", 4200, BackupProblem::damaged, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> torn = bytes;
    std::fill(torn.begin() + static_cast<std::ptrdiff_t>(c.zeros_from), torn.end(), 0);
    const ParsedBackup p = parse_backup(torn);
    ASSERT_EQ(p.problem, c.problem) << p.detail;
    if (c.problem != BackupProblem::none) continue;
    EXPECT_FALSE(p.contents.complete);
    EXPECT_TRUE(p.contents.unfinished_append);
    ASSERT_EQ(p.contents.sectors.size(), c.sectors);
    // The sector whose write never happened is saved, with nothing written.
    if (c.sectors == 4) {
      EXPECT_TRUE(p.contents.sectors.back().written.empty());
    }
  }
  // Zeros before the last append are damage.
  std::vector<uint8_t> zeroed = bytes;
  // Clears record 5, the written record of sector 2, while records 6 and 7 after it stay intact.
  // An append that was cut off can only be the last thing in the file.
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(last_append - BACKUP_RECORD_BYTES),
              BACKUP_RECORD_BYTES, 0);
  EXPECT_EQ(parse_backup(zeroed).problem, BackupProblem::damaged);
}

TEST(BackupFormat, RecordsThatCannotBelongToTheImageAreDamage) {
  // Builds a file whose header, encoding and sequence numbers are all in order, so that the
  // meaning of the records is the only thing left to object to.
  auto with = [](std::vector<std::tuple<BackupRecord, uint64_t>> records) {
    std::vector<uint8_t> bytes = encode_backup_header({"/x/disk.img", SECTORS * SECTOR_BYTES, 0});
    uint32_t sequence = 0;
    for (const auto& [kind, lba] : records) {
      const auto record = encode_backup_record(kind, sequence++, lba, filled(0));
      bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return parse_backup(bytes);
  };
  using enum BackupRecord;
  struct Case {
    std::vector<std::tuple<BackupRecord, uint64_t>> records;
    const char* detail;
  } cases[] = {
      {{{saved, SECTORS}}, "past the image's end"},
      {{{saved, 1}, {saved, 1}}, "saves sector 1 again"},
      {{{written, 1}}, "was not saved"},
      {{{saved, 1}, {end, 1}, {written, 1}}, "follows the end record"},
      {{{saved, 1}, {end, 2}}, "counts other sectors"},
      {{{static_cast<BackupRecord>(9), 1}}, "no known kind"},
  };
  for (const Case& c : cases) {
    const ParsedBackup p = with(c.records);
    EXPECT_EQ(p.problem, BackupProblem::damaged) << c.detail;
    EXPECT_NE(p.detail.find(c.detail), std::string::npos) << p.detail;
  }
}

TEST(BackupFormat, ASectorMayHoldWhatTheRunCanHaveLeftThere) {
  // Sector 4 held 1, then the run wrote 2 and after it 3. The second sector was saved, but its
  // write was never recorded, so only its old contents are acceptable.
  const SavedSector s{4, filled(1), {filled(2), filled(3)}};
  const SavedSector never_written{4, filled(1), {}};
  struct Case {
    const SavedSector& sector;
    bool complete;
    uint8_t now;
    bool left;
  } cases[] = {
      {s, true, 3, true},   // what the run left
      {s, true, 1, true},   // already put back
      {s, true, 2, false},  // an earlier state: something wrote it since
      {s, true, 9, false},
      {s, false, 2, true},  // an interrupted run may have left any state it wrote
      {s, false, 3, true},
      {s, false, 9, false},
      {never_written, true, 1, true},
      {never_written, true, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(left_by_run(c.sector, c.complete, filled(c.now)), c.left)
        << "complete " << c.complete << ", now " << int{c.now};
  }
}

}  // namespace
}  // namespace kbox::machine
