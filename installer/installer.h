// INSTALL: makes a DOS boot disk load the Kestrel Box driver. One straight
// run: a speed test picks the standard or the slow processors' driver,
// everything to be copied is read into DOS memory before the first question
// (so the distribution and the boot disk may share one floppy drive), then
// the boot disk and the power-down delay are asked for, the files copied
// with their dates and times, the adapter's port found and CONFIG.SYS
// created or edited.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "drive_link/link.h"
#include "installer/config_sys.h"
#include "platform/platform.h"

namespace kbox::installer {

using InstallLink = drive_link::Link<drive_link::INSTALL_LINK>;

enum class StepResult : uint8_t {
  STEP_DONE = 0,
  STEP_FAILED = 1,   ///< the message is already shown
  FILE_MISSING = 2,  ///< only while `missing_ok` is set
};

/// A `speed_count` up to this chooses the alternate driver.
inline constexpr uint16_t LOW_SPEED_LIMIT = 750;

/// One file the installer copies, and its content while in memory.
struct CopyEntry {
  /// "A:\NAME.EXT"; the letter is replaced by the drive before each access.
  std::string path;
  uint16_t handle = 0;
  uint16_t file_date = 0;
  uint16_t file_time = 0;
  uint16_t size = 0;        ///< bytes of content in `buffer`
  uint16_t buffer = 0;      ///< segment of the DOS memory block; 0 while none
  uint16_t paragraphs = 0;  ///< size of that block
  /// A copy whose source stays on the distribution: on a disk without room
  /// for it beside the old file it overwrites the old file in place.
  /// CONFIG.SYS, whose old content exists nowhere else, never does.
  bool in_place_when_full = false;
};

class Installer {
 public:
  explicit Installer(platform::Platform& pc);

  /// The whole run; it ends through DOS, always with return code 0.
  void run();

  /// Time reads made within one second of the DOS clock, at most 65,535.
  uint16_t measure_speed();
  StepResult read_entry(CopyEntry& entry, uint8_t drive);
  StepResult write_entry(CopyEntry& entry, uint8_t drive);
  /// Sets `target_drive` and `delay_text`; false when the user pressed ESC.
  bool ask_drive_and_delay();
  /// Warns when none of the DOS system files is on `drive`.
  void check_system_files(uint8_t drive);
  /// Sets `port_text` and `link.port_base`; false when no adapter answered.
  bool find_adapter_port();
  StepResult update_config_sys();
  void release_entries();

  [[nodiscard]] bool alternate_driver() const { return speed_count <= LOW_SPEED_LIMIT; }
  /// The driver entry `speed_count` chooses.
  CopyEntry& driver_entry() {
    return alternate_driver() ? alternate_driver_entry : standard_driver_entry;
  }

  uint8_t source_drive = 'A';
  uint8_t target_drive = 'A';
  uint16_t speed_count = 0;
  bool missing_ok = false;
  FieldText delay_text{'0', ' ', ' '};
  FieldText port_text{'3', '7', '8'};
  InstallLink link;

  CopyEntry standard_driver_entry{.path = "A:\\KBOXLINK.SYS", .in_place_when_full = true};
  CopyEntry utility_entry{.path = "A:\\CARVE.EXE", .in_place_when_full = true};
  CopyEntry installer_entry{.path = "A:\\INSTALL.EXE", .in_place_when_full = true};
  CopyEntry configuration_entry{.path = "A:\\CONFIG.SYS"};
  CopyEntry alternate_driver_entry{.path = "A:\\KBOXL.SYS", .in_place_when_full = true};

 private:
  [[nodiscard]] bool shrink_program_block();
  [[nodiscard]] bool read_copies();
  [[nodiscard]] bool write_copies();
  [[nodiscard]] StepResult file_error(CopyEntry& entry, uint16_t number);
  [[nodiscard]] StepResult no_memory(const CopyEntry& entry, uint16_t largest_paragraphs);
  [[nodiscard]] StepResult create_config_sys();
  /// The entry's content written over the old file of its path, which is
  /// cut to that length; for after the copy beside it was dropped.
  [[nodiscard]] StepResult overwrite_in_place(CopyEntry& entry);
  /// Writes `content` over the open file and ends the file after it; false
  /// when a write fell short or failed.
  [[nodiscard]] bool write_over(uint16_t handle, std::span<const uint8_t> content);
  /// Gives the open file the entry's stamp and closes it.
  [[nodiscard]] StepResult finish_write(CopyEntry& entry);
  /// The line for the driver `speed_count` chose, with `port_text` and
  /// `delay_text` in its fields.
  [[nodiscard]] DeviceLine chosen_device_line() const;
  [[nodiscard]] bool read_drive_letter();
  [[nodiscard]] bool read_delay();
  /// From the banner to the last message; returns early where the run ends.
  void install();
  void print(std::string_view text);
  /// `text`, the entry's path and a line end.
  void print_path(std::string_view text, const CopyEntry& entry);

  platform::Platform& pc_;
};

}  // namespace kbox::installer
