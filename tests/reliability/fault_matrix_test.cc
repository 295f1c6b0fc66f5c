// The fault matrix: every drive operation each program uses, failed in every
// way the simulated drive can fail. Each cell runs the program to its end and
// checks the text it shows, its exit status, that the printer port is handed
// back, and that the image holds exactly the sectors that should have been
// written: those of a fault-free run of the same keys that the failure does
// not stop, and no other.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>

#include "reliability/program_rig.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using drive_link::Status;
using machine::CommandFault;
using machine::DriveSettings;
using machine::FaultKind;
using test::Image;
using test::Program;
using test::ProgramRun;

// --- the ways a drive fails -----------------------------------------------------------

struct Way {
  enum class Kind : uint8_t { command_fault, read_only, bad_sector, off_disk, diagnostic_code };
  const char* name;
  Kind kind = Kind::command_fault;
  FaultKind fault = FaultKind::error;
  uint8_t bits = 0;  ///< error register bits, or the diagnostic code
};

const Way BUSY{"stays busy", Way::Kind::command_fault, FaultKind::busy};

/// Every way one command can fail: stuck busy, ERR with each error bit on its
/// own, write fault, not ready.
std::vector<Way> command_ways(bool with_busy = true) {
  std::vector<Way> ways;
  if (with_busy) ways.push_back(BUSY);
  const std::pair<const char*, uint8_t> bits[] = {
      {"ERR BBK", 0x80},  {"ERR UNC", 0x40},   {"ERR MC", 0x20},    {"ERR IDNF", 0x10},
      {"ERR MCR", 0x08},  {"ERR ABRT", 0x04},  {"ERR TK0NF", 0x02}, {"ERR AMNF", 0x01}};
  for (const auto& [name, bit] : bits) {
    ways.push_back({name, Way::Kind::command_fault, FaultKind::error, bit});
  }
  ways.push_back({"write fault", Way::Kind::command_fault, FaultKind::write_fault});
  ways.push_back({"not ready", Way::Kind::command_fault, FaultKind::not_ready});
  return ways;
}

std::vector<Way> with(std::vector<Way> ways, std::initializer_list<Way> more) {
  ways.insert(ways.end(), more);
  return ways;
}

const Way READ_ONLY{"read-only", Way::Kind::read_only};
const Way BAD_SECTOR{"bad sector", Way::Kind::bad_sector};
const Way OFF_DISK{"off-disk address", Way::Kind::off_disk};
const std::initializer_list<Way> DIAGNOSTIC_CODES = {
    {"diagnostic 02h", Way::Kind::diagnostic_code, FaultKind::error, 0x02},
    {"diagnostic 03h", Way::Kind::diagnostic_code, FaultKind::error, 0x03},
    {"diagnostic 05h", Way::Kind::diagnostic_code, FaultKind::error, 0x05},
    {"diagnostic 81h", Way::Kind::diagnostic_code, FaultKind::error, 0x81}};

/// The status code the drive link makes of each way, from the table of the
/// status codes: a time-out and every unnamed error bit are general failures.
Status status_of(const Way& w) {
  switch (w.kind) {
    case Way::Kind::read_only: return Status::ERR_GENERAL_FAILURE;  // ABRT
    case Way::Kind::bad_sector: return Status::ERR_CRC;
    case Way::Kind::off_disk: return Status::ERR_SECTOR_NOT_FOUND;
    default: break;
  }
  switch (w.fault) {
    case FaultKind::busy: return Status::ERR_GENERAL_FAILURE;
    case FaultKind::write_fault: return Status::ERR_WRITE_FAULT;
    case FaultKind::not_ready: return Status::ERR_NOT_READY;
    case FaultKind::error: break;
  }
  if (w.bits == 0x40) return Status::ERR_CRC;
  if (w.bits == 0x02) return Status::ERR_SEEK;
  if (w.bits == 0x10) return Status::ERR_SECTOR_NOT_FOUND;
  return Status::ERR_GENERAL_FAILURE;
}

// --- what the programs do --------------------------------------------------------------

enum class Scenario : uint8_t {
  leave,    ///< start up on a disk with partitions and leave
  display,  ///< start up, show the three screens of the partition display, leave
  write,    ///< on an empty disk: create a primary, extended and two logical drives, write
  format,   ///< on a disk with partitions: format all three
};

enum class Effect : uint8_t {
  startup_fails,      ///< the start-up message, the run ends, nothing written
  startup_goes_on,    ///< not reported: the run goes on to the main menu
  read_error_shown,   ///< the display says so in the name column and goes on
  records_stop,       ///< "Can't write partition data !": the records before stay, no more
  blank_skipped,      ///< silently: every other sector is written
  partition_skipped,  ///< "Write error ...": none of that partition's sectors
  sector_skipped,     ///< "Write error ...": every sector but that one
  step_fails,         ///< PORTCHK: the status text, no drive found
  standby_fails,      ///< PORTCHK: " failed." and the drive is reported all the same
};

struct Row {
  const char* operation;
  Program program;
  Scenario scenario;
  uint16_t command;
  std::optional<uint32_t> lba;  ///< the sector struck, for transfers
  uint32_t after = 0;           ///< commands of that code (on that sector) that go through first
  uint32_t times = 0;           ///< 0: every time from then on
  Effect effect = Effect::startup_fails;
  std::vector<Way> ways;
  /// A drive stuck busy fails everything after: the effect can be another.
  std::optional<Effect> busy_effect;
  bool before_data = false;
  std::string tail;
  const char* shown = nullptr;  ///< a further text the run must show (with `effect`)

  friend void PrintTo(const Row& row, std::ostream* os) {
    *os << test::program_name(row.program) << ", " << row.operation;
  }
};

// The layout the write scenario makes and the others start from (60/4/17):
// partition 1 at C0 H1 (LBA 17), the extended partition from cylinder 20
// with its boot record at LBA 1360, logical drive 2 at LBA 1377, the second
// extended boot record at LBA 2720 and logical drive 3 at LBA 2737; each
// partition 1343 sectors, 4 sectors per FAT.
constexpr uint32_t EBR1 = 1360, EBR2 = 2720;
constexpr std::array<uint32_t, 3> PARTITION_START{17, 1377, 2737};
constexpr uint32_t FAT_SECTORS = 4, ROOT_SECTORS = 32;

/// The sectors the write scenario writes, in the order it writes them.
std::vector<uint32_t> write_order() { return {0, EBR1, EBR2, 17, 1377, 2737}; }

std::vector<uint32_t> partition_format_order(uint32_t s) {
  std::vector<uint32_t> order{s};
  for (uint32_t i = 0; i < FAT_SECTORS; ++i) {
    order.push_back(s + 1 + i);
    order.push_back(s + 1 + FAT_SECTORS + i);
  }
  for (uint32_t i = 0; i < ROOT_SECTORS; ++i) order.push_back(s + 1 + 2 * FAT_SECTORS + i);
  return order;
}

std::vector<uint32_t> format_order() {
  std::vector<uint32_t> order;
  for (uint32_t s : PARTITION_START) {
    const auto part = partition_format_order(s);
    order.insert(order.end(), part.begin(), part.end());
  }
  return order;
}

/// The sectors a scenario writes when nothing fails, in order.
std::vector<uint32_t> sectors_written(Scenario s) {
  if (s == Scenario::write) return write_order();
  if (s == Scenario::format) return format_order();
  return {};
}

std::string keys_for(Program p, Scenario s) {
  const std::string data_screen = p == Program::carve40 ? "x" : "";
  switch (s) {
    case Scenario::leave: return data_screen + "<Esc>";
    case Scenario::display: return data_screen + "4<Enter>yy<Enter><Esc>";
    case Scenario::write:
      return data_screen +
             "1<Enter>1<Enter>20<Enter>2<Enter><Enter>3<Enter>20<Enter><Enter><Esc>"
             "<Esc>y<Enter>n";
    // A write error waits for a key, once for each of the three partitions
    // on a read-only drive; the ESCs not needed are left over.
    case Scenario::format: return data_screen + "3<Enter>2<Enter>y<Esc><Esc><Esc><Esc>";
  }
  return "";
}

int return_code_of(Program p) { return p == Program::carve40 ? 5 : 4; }

DriveSettings disk() {
  return {.cylinders = test::CYLINDERS, .heads = test::HEADS, .sectors = test::SECTORS};
}

// --- one row: its images, then every way ---------------------------------------------

class Cell {
 public:
  Cell(const Row& row, const Image& before, const Image& good)
      : row_(row), before_(before), good_(good) {}

  void run(const Way& way) {
    SCOPED_TRACE(std::string(test::program_name(row_.program)) + " / " + row_.operation + " / " +
                 way.name);
    test::TempDir dir;
    const std::string path = dir.file("disk.img");
    test::write_image(path, before_);
    const ProgramRun r = test::run_program(row_.program, path, settings(way),
                                           keys_for(row_.program, row_.scenario), row_.tail);
    ASSERT_TRUE(r.ended) << "keys ran out: " << r.keys_ran_out << " breach: " << r.breach << "\n"
                         << r.screen;
    EXPECT_EQ(r.return_code, return_code_of(row_.program));
    EXPECT_TRUE(r.port_released()) << "control " << int{r.control};
    check_texts(way, r);
    check_image(way, test::read_image(path));
  }

 private:
  DriveSettings settings(const Way& way) const {
    DriveSettings s = disk();
    const uint32_t lba = row_.lba.value_or(0);
    switch (way.kind) {
      case Way::Kind::command_fault:
        s.command_faults.push_back(CommandFault{
            .command = row_.command,
            .kind = way.fault,
            .error_bits = way.bits,
            .after = row_.after,
            .times = row_.times,
            .first_lba = row_.lba.value_or(0),
            .last_lba = row_.lba.value_or(0xFFFFFFFF),
            .before_data = row_.before_data});
        break;
      case Way::Kind::read_only: s.read_only = true; break;
      case Way::Kind::bad_sector: s.bad_sectors = {{lba, lba}}; break;
      case Way::Kind::off_disk:
        // The drive ends just before the sector; the command line claims more.
        s.cylinders = static_cast<uint16_t>(lba / test::SECTORS_PER_CYLINDER);
        break;
      case Way::Kind::diagnostic_code: s.diagnostic_code = way.bits; break;
    }
    return s;
  }

  Effect effect(const Way& way) const {
    const bool busy = way.kind == Way::Kind::command_fault && way.fault == FaultKind::busy;
    return busy && row_.busy_effect ? *row_.busy_effect : row_.effect;
  }

  void check_texts(const Way& way, const ProgramRun& r) const {
    const bool forty = row_.program == Program::carve40;
    auto expect_shown = [&](const std::string& text) {
      EXPECT_TRUE(r.was_shown(text)) << "missing: " << text << "\n" << r.screen << r.console;
    };
    if (row_.shown != nullptr && effect(way) == row_.effect) expect_shown(row_.shown);
    switch (effect(way)) {
      case Effect::startup_fails:
        expect_shown(way.kind == Way::Kind::diagnostic_code ? diagnostic_text(way.bits, forty)
                                                            : "Disk error -- can't continue");
        break;
      case Effect::startup_goes_on:
        EXPECT_FALSE(r.was_shown("Disk error")) << r.screen;
        break;
      case Effect::read_error_shown:
        expect_shown("Read error");
        break;
      case Effect::records_stop:
        expect_shown("Can't write partition data !");
        expect_shown(forty ? "Changes NOT written to disk."
                           : "Changes have not been written to disk.");
        break;
      case Effect::blank_skipped:
        EXPECT_FALSE(r.was_shown("Can't write")) << r.screen;
        expect_shown(forty ? "Press Ctrl-Alt-Del before using disk!"
                           : "System must be restarted before using disk!");
        break;
      case Effect::partition_skipped:
      case Effect::sector_skipped:
        expect_shown("Write error - unable to format disk");
        break;
      case Effect::step_fails:
        expect_shown(way.kind == Way::Kind::diagnostic_code ? diagnostic_text(way.bits, false)
                                                            : portchk_failure(status_of(way)));
        expect_shown("No drives found on any printer port -- check connections.");
        break;
      case Effect::standby_fails:
        expect_shown("Sending timeout parameter to drive...\n   failed.         \n");
        expect_shown("Valid printer port(s):  0378");
        break;
    }
  }

  static std::string diagnostic_text(uint8_t code, bool forty) {
    const char* kind = code == 0x02   ? "CONTROLLER ERROR"
                       : code == 0x03 ? "SECTOR BUFFER ERROR"
                       : code == 0x05 ? (forty ? "CONTROL PROC. ERROR" : "CONTROL PROCESSOR ERROR")
                                      : "UNKNOWN TYPE ERROR";
    return std::string(forty ? "Diag. test: " : "Diagnostic test: ") + kind;
  }

  std::string portchk_failure(Status st) const {
    std::string step;
    switch (row_.command) {
      case machine::FAULT_SOFT_RESET: step = "Testing hard disk reset function..."; break;
      case 0x90: step = "Sending drive diagnostic command..."; break;
      default: step = "Requesting drive identification..."; break;  // also after a stuck standby
    }
    switch (st) {
      case Status::ERR_NOT_READY: return step + "\nFailed: Drive not ready.\n";
      case Status::ERR_CRC: return step + "\nFailed: CRC error.\n";
      case Status::ERR_SEEK: return step + "\nFailed: Seek error.\n";
      case Status::ERR_SECTOR_NOT_FOUND: return step + "\nFailed: Sector not found.\n";
      case Status::ERR_WRITE_FAULT: return step + "\nFailed: Write_fault.\n";
      default: return step + "\nFailed: General failure.\n";
    }
  }

  /// The sectors this run must have written, of those the fault-free run wrote.
  std::set<uint32_t> expected_writes(const Way& way) const {
    if (way.kind == Way::Kind::read_only) return {};
    const std::vector<uint32_t> order = sectors_written(row_.scenario);
    const uint32_t struck = row_.lba.value_or(0);
    auto before_struck = [&] {
      std::set<uint32_t> s;
      for (uint32_t lba : order) {
        if (lba == struck) break;
        s.insert(lba);
      }
      return s;
    };
    const bool busy = way.kind == Way::Kind::command_fault && way.fault == FaultKind::busy;
    std::set<uint32_t> all(order.begin(), order.end());
    switch (effect(way)) {
      case Effect::records_stop: return before_struck();
      case Effect::blank_skipped:
      case Effect::sector_skipped:
        if (busy) return before_struck();  // nothing gets through a stuck drive
        all.erase(struck);
        return all;
      case Effect::partition_skipped:
        if (busy) return before_struck();
        for (uint32_t lba : partition_format_order(struck)) all.erase(lba);
        return all;
      default: return all;
    }
  }

  void check_image(const Way& way, const Image& after) const {
    const std::set<uint32_t> writes = expected_writes(way);
    ASSERT_EQ(after.size(), before_.size());
    for (uint32_t lba : test::changed_sectors(after, before_)) {
      EXPECT_TRUE(writes.count(lba) != 0) << "sector " << lba << " written";
    }
    for (uint32_t lba : writes) {
      EXPECT_TRUE(test::sector_of(after, lba) == test::sector_of(good_, lba))
          << "sector " << lba << " differs from the fault-free run's";
    }
  }

  const Row& row_;
  const Image& before_;
  const Image& good_;
};

/// A disk with the partitions of the write scenario, written by `p`, whose
/// geometry record claims 50 cylinders (so it shows when the record is used).
Image partitioned_image(Program p) {
  test::TempDir dir;
  const std::string path = dir.file("disk.img");
  test::write_image(path, test::filled_image());
  const ProgramRun r = test::run_program(p, path, disk(), keys_for(p, Scenario::write));
  EXPECT_TRUE(r.ended) << r.screen;
  Image image = test::read_image(path);
  EXPECT_EQ(image[0x1B0], 0xCD);
  image[0x1B6] = 50;
  return image;
}

Image before_image(const Row& row) {
  if (row.program == Program::portchk || row.scenario == Scenario::write) {
    return test::filled_image();
  }
  return partitioned_image(row.program);
}

/// The same keys on a drive without faults: what the run writes when nothing fails.
Image fault_free(const Row& row, const Image& before) {
  test::TempDir dir;
  const std::string path = dir.file("disk.img");
  test::write_image(path, before);
  const ProgramRun r =
      test::run_program(row.program, path, disk(), keys_for(row.program, row.scenario), row.tail);
  EXPECT_TRUE(r.ended) << r.screen;
  Image good = test::read_image(path);
  const std::vector<uint32_t> order = sectors_written(row.scenario);
  const std::set<uint32_t> expected(order.begin(), order.end());
  const std::vector<uint32_t> changed = test::changed_sectors(good, before);
  EXPECT_EQ(std::set<uint32_t>(changed.begin(), changed.end()), expected) << "fault-free run";
  return good;
}

// --- the rows --------------------------------------------------------------------------

constexpr uint16_t RESET = machine::FAULT_SOFT_RESET;
constexpr uint16_t DIAGNOSE = 0x90, READ = 0x20, IDENTIFY = 0xEC, INITIALIZE = 0x91,
                   RECALIBRATE = 0x10, WRITE = 0x30, STANDBY = 0xE3;

/// The rows both editions of the partitioning utility share.
std::vector<Row> partitioner_rows(Program p) {
  const auto all = command_ways();
  const auto no_busy = command_ways(false);
  std::vector<Row> rows = {
      {"reset and ready wait", p, Scenario::leave, RESET, {}, 0, 0, Effect::startup_fails, all},
      {"diagnostic", p, Scenario::leave, DIAGNOSE, {}, 0, 0, Effect::startup_fails,
       with(all, DIAGNOSTIC_CODES)},
      {"start-up read of sector 0", p, Scenario::leave, READ, 0, 0, 1, Effect::startup_goes_on, all,
       Effect::startup_fails, false, "", nullptr},
      {"identify", p, Scenario::leave, IDENTIFY, {}, 0, 0, Effect::startup_fails, all},
      {"INITIALIZE DRIVE PARAMETERS", p, Scenario::leave, INITIALIZE, {}, 0, 0,
       Effect::startup_goes_on, all, Effect::startup_fails, false, "", "  50 Cylinders"},
      {"recalibrate", p, Scenario::leave, RECALIBRATE, {}, 0, 0, Effect::startup_fails, all},
      {"partition chain: master boot record", p, Scenario::leave, READ, 0, 1, 0,
       Effect::startup_fails, with(all, {BAD_SECTOR})},
      {"partition chain: second extended boot record", p, Scenario::leave, READ, EBR2, 0, 0,
       Effect::startup_fails, with(all, {BAD_SECTOR, OFF_DISK}), {}, false, " /C=60"},
      {"write: master boot record", p, Scenario::write, WRITE, 0, 0, 0, Effect::records_stop,
       with(all, {READ_ONLY})},
      {"write: master boot record, data-request wait", p, Scenario::write, WRITE, 0, 0, 0,
       Effect::records_stop, all, {}, true},
      // No off-disk way here: a geometry that reaches past the drive is
      // refused at start-up, before anything can be written.
      {"write: second extended boot record", p, Scenario::write, WRITE, EBR2, 0, 0,
       Effect::records_stop, all},
      {"write: blank boot sector", p, Scenario::write, WRITE, 1377, 0, 0, Effect::blank_skipped,
       all},
      {"format: boot sector of partition 1", p, Scenario::format, WRITE, 17, 0, 0,
       Effect::partition_skipped, with(no_busy, {READ_ONLY})},
      // A stuck drive fails every later attempt too: strike the last partition.
      {"format: boot sector of partition 3", p, Scenario::format, WRITE, 2737, 0, 0,
       Effect::partition_skipped, {BUSY}},
      {"format: first FAT sector of partition 2", p, Scenario::format, WRITE, 1378, 0, 0,
       Effect::sector_skipped, no_busy},
      {"format: last root directory sector", p, Scenario::format, WRITE, 2777, 0, 0,
       Effect::sector_skipped, all},
  };
  // The start-up read of sector 0 fails unreported: the identification's 60
  // cylinders stand instead of the record's 50.
  rows[2].shown = "  60 Cylinders";
  if (p == Program::carve) {
    rows.push_back({"display: first sector of partition 3", p, Scenario::display, READ, 2737, 0, 0,
                    Effect::read_error_shown, with(all, {BAD_SECTOR})});
  }
  return rows;
}

std::vector<Row> portchk_rows() {
  const auto all = command_ways();
  return {
      {"reset and ready wait", Program::portchk, Scenario::leave, RESET, {}, 0, 0,
       Effect::step_fails, all},
      {"diagnostic", Program::portchk, Scenario::leave, DIAGNOSE, {}, 0, 0, Effect::step_fails,
       with(all, DIAGNOSTIC_CODES)},
      // Stuck after the standby command, the drive fails the identification.
      {"standby timer", Program::portchk, Scenario::leave, STANDBY, {}, 0, 0,
       Effect::standby_fails, all, Effect::step_fails},
      {"identify", Program::portchk, Scenario::leave, IDENTIFY, {}, 0, 0, Effect::step_fails, all},
  };
}

std::vector<Row> all_rows() {
  std::vector<Row> rows = partitioner_rows(Program::carve);
  for (Row& r : partitioner_rows(Program::carve40)) rows.push_back(std::move(r));
  for (Row& r : portchk_rows()) rows.push_back(std::move(r));
  return rows;
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, EveryWayOfFailing) {
  const Row& row = GetParam();
  const Image before = before_image(row);
  const Image good = row.scenario == Scenario::write || row.scenario == Scenario::format
                         ? fault_free(row, before)
                         : before;
  Cell cell(row, before, good);
  for (const Way& way : row.ways) cell.run(way);
  std::printf("[fault matrix] %s, %s: %zu cells\n", test::program_name(row.program), row.operation,
              row.ways.size());
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name =
      std::string(test::program_name(info.param.program)) + "_" + info.param.operation;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(all_rows()), row_name);

}  // namespace
}  // namespace kbox
