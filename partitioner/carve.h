// The partitioning utility: the state of one run and its operations.
//
// Everything the program keeps for the run lives in one `Carve` object: the
// drive link, the command-line options, the drive's geometry, the partition
// table with its flags, the sector buffer, the boot record templates and the
// screen texts, whose fields are written in place. The operations are free
// functions over it, one group per file, each built for every edition.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "drive_link/drive.h"
#include "drive_link/link.h"
#include "drive_link/port_table.h"
#include "partitioner/disk_survey.h"
#include "partitioner/edition.h"
#include "partitioner/partition_table.h"
#include "partitioner/screens/screens.h"
#include "partitioner/table_geometry.h"
#include "platform/dos_keys.h"
#include "platform/platform.h"

namespace kbox::partitioner {

inline constexpr uint8_t ATTR_NORMAL = 0x07;
inline constexpr uint8_t ATTR_BRIGHT = 0x0F;
inline constexpr uint8_t ATTR_REVERSE = 0x70;

inline constexpr int CHOICE_ESCAPE = -1;
inline constexpr int CHOICE_CHANGE_PORT = -2;

inline constexpr uint8_t KEY_ENTER = platform::key_code::ENTER;
inline constexpr uint8_t KEY_ESCAPE = platform::key_code::ESCAPE;
inline constexpr uint8_t KEY_EXTENDED = platform::key_code::EXTENDED;
inline constexpr uint8_t SCAN_F1 = platform::scan_code::F1;
using platform::DOS_REFUSED;
using platform::fold_upper;
namespace read_mode = platform::read_mode;

enum class Answer : uint8_t { YES, NO, ESCAPE };

enum class WriteResult : uint8_t { WRITE_DONE, WRITE_CANCELLED, WRITE_NOT_DONE };

/// The options of the command tail.
struct CommandOptions {
  uint8_t option_heads = 0;
  uint8_t option_sectors = 0;
  uint16_t option_cylinders = 0;
  bool keep_boot_sectors = false;
  bool operator==(const CommandOptions&) const = default;
};

/// Scans a DOS command tail (length byte, then the characters) for /H=, /S=,
/// /C= and /N. Never fails: whatever it does not understand is skipped.
CommandOptions parse_command_tail(std::span<const uint8_t> tail);

struct ScreenPosition {
  uint8_t row = 0;
  uint8_t column = 0;
};

template <Edition E>
struct Carve {
  explicit Carve(platform::Platform& platform);

  platform::Platform& pc;
  drive_link::Link<E.drive.link> link;
  drive_link::Drive<E.drive> drive;
  drive_link::PortTable ports;
  Screens screens;

  uint8_t dos_version = 0;
  CommandOptions options;

  /// Heads, sectors per track, cylinders from the drive's geometry record.
  std::array<uint16_t, 3> saved_geometry{};
  bool geometry_invalid = false;
  /// Sectors the drive's identification reports.
  uint64_t drive_capacity = 0;

  PartitionTable partition_table;
  /// Set for a run that only reads the drive: start-up then waits for no key.
  bool unattended = false;
  /// The message a failed start-up showed, as text (empty while none failed).
  std::string startup_failure;
  /// The chain read at start-up went on past the table's slots.
  bool chain_cut_short = false;
  /// The disk as other readers take it, read at start-up beside the table.
  DiskSurvey survey;
  TableGeometry table_geometry;
  /// Slots whose entry was created since the partition data were read or
  /// last written: only their first sectors get a blank boot sector.
  std::array<bool, TABLE_SLOTS + 1> created{};
  uint8_t changes_pending = 0;
  uint8_t restart_needed = 0;
  std::array<uint8_t, BOOT_RECORD_BYTES> sector_buffer{};
  /// The edition's master boot record with the geometry record start-up
  /// chose: every boot record written is built from it.
  std::array<uint8_t, BOOT_RECORD_BYTES> mbr_template{};

  [[nodiscard]] Geometry geometry() const {
    return {drive.cylinder_count, drive.head_count, drive.sectors_per_track};
  }
};

/// Shows why the disk's partition data cannot be written, waiting for a key;
/// false when they can.
template <Edition E> bool refuse_write(const Carve<E>& c);

// The whole run: start-up, main menu, end; it ends through DOS.
template <Edition E> void run_carve(Carve<E>& c);

// Start-up, command line and exit.
template <Edition E> bool program_start(Carve<E>& c);
template <Edition E> uint8_t port_search(Carve<E>& c);
template <Edition E> void program_end(const Carve<E>& c);
template <Edition E> void warm_restart(const Carve<E>& c);

// Screen and keyboard.
template <Edition E>
ScreenPosition show_text(const Carve<E>& c, const RecordChain& chain, uint8_t attribute);
template <Edition E> void clear_work_area(const Carve<E>& c);
template <Edition E> void show_message(const Carve<E>& c, const RecordChain& message);
template <Edition E> void show_message_wait(const Carve<E>& c, const RecordChain& message);
/// Reads keys until Y, N (either case) or ESC.
template <Edition E> Answer read_yes_no(const Carve<E>& c);
template <Edition E> bool ask_yes_no(const Carve<E>& c, const RecordChain& question);
template <Edition E> void wait_enter_or_esc(const Carve<E>& c);
template <Edition E> int menu_choice(Carve<E>& c, int highest, int initial);
template <Edition E> bool number_entry(Carve<E>& c, uint16_t& value, uint16_t limit);
template <Edition E> void print_dos(const Carve<E>& c, std::string_view text);
/// The frame of the create, delete and format menus around `texts`.
template <Edition E> void draw_submenu(const Carve<E>& c, const RecordChain& texts);

// Drive start-up screen.
template <Edition E> bool drive_startup(Carve<E>& c);
/// One sector into a buffer through the drive (the caller holds the link).
template <Edition E> SectorReader sector_reader(Carve<E>& c);
/// Reads the disk as other readers take it, beside the table (and with it
/// the master boot record's disk identifier), marks what the table holds
/// and checks the table against the geometry in use. The caller holds the
/// link.
template <Edition E> void survey_partition_data(Carve<E>& c);

// Menus.
template <Edition E> bool main_menu(Carve<E>& c);
template <Edition E> void create_menu(Carve<E>& c);

// Partition display.
template <Edition E> void display_partitions(Carve<E>& c);

// Create, delete.
template <Edition E> void create_dos_partition(Carve<E>& c);
template <Edition E> void create_extended_partition(Carve<E>& c);
template <Edition E> void create_logical_drive(Carve<E>& c);
template <Edition E> void delete_menu(Carve<E>& c);
template <Edition E> void delete_highest_partition(Carve<E>& c);
template <Edition E> void delete_all_partitions(Carve<E>& c);

// Writing partition data, formatting.
template <Edition E> WriteResult write_partition_data(Carve<E>& c);
template <Edition E> void format_menu(Carve<E>& c);
template <Edition E> void format_partition(Carve<E>& c, uint8_t number);

/// Reads one sector at an entry's own cylinder, head and sector (the caller
/// holds the link).
template <Edition E>
drive_link::Status read_entry_sector(Carve<E>& c, const PartitionEntry& entry);
/// Writes `sector_buffer` to an entry's first sector (the caller holds the link).
template <Edition E>
drive_link::Status write_entry_sector(Carve<E>& c, const PartitionEntry& entry,
                                      std::span<const uint8_t> sector);

/// Whether an entry's start lies on geometry `g` (head below its head count,
/// sector 1 to its sectors per track), so that the cylinder, head and sector
/// registers reach the sector `entry_start_sector` names. Off it, the 4-bit
/// head register would land the transfer on another sector altogether.
bool start_on_geometry(const PartitionEntry& entry, const Geometry& g);
/// Whether a boot record of a chain stands in sectors `first` to `last`:
/// sector 0 and the first sector of every entry of an extended type (05h,
/// 0Fh, 85h), by its CHS start and by its relative start field.
bool holds_boot_record(const PartitionTable& t, const Geometry& g, uint32_t first, uint32_t last);
/// Whether the entry in `slot` starts at the same sector by its CHS start and
/// by its relative start field, as every entry this program makes does.
bool start_fields_agree(const PartitionTable& t, const Geometry& g, size_t slot);

}  // namespace kbox::partitioner
