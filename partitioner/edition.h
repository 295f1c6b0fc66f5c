// The two editions of the partitioning utility are one source built twice;
// an edition profile fixes, at build time, every point where they differ.
// Texts and positions differ through each edition's screens; behaviour
// differs only at the switches below.
#pragma once

#include <array>
#include <cstdint>

#include "drive_link/drive.h"
#include "partitioner/screens/screens.h"
#include "partitioner/templates/templates.h"

namespace kbox::partitioner {

struct Edition {
  drive_link::DriveProfile drive;
  /// The edition's text records and messages.
  const ScreenSet* screens = &STANDARD_SCREENS;
  /// The master boot record as the edition's program carries it.
  const std::array<uint8_t, 512>* mbr_template = &MBR_TEMPLATE;
  uint8_t screen_columns = 80;
  /// Rows of the work area, and where the cursor rests after a message.
  uint8_t work_top = 5;
  uint8_t work_bottom = 24;
  uint8_t rest_row = 20;
  /// Row on which the partition display prints its first line.
  uint8_t display_top = 6;

  /// The three standard ports probed into a table, F1 to change port;
  /// otherwise one port from the low-memory word at 0000:0028h.
  bool port_table = true;
  /// `dos_version` is 3 or 4 (the return code too); otherwise the major
  /// version itself, from DOS 2 on.
  bool dos_version_3_or_4 = true;
  /// The drive box stays on rows 1 to 4; otherwise the drive data get a
  /// screen of their own that waits for a key.
  bool drive_box = true;
  /// Messages, questions and prompts in bright and reverse; otherwise every
  /// text in the normal attribute.
  bool bright_attributes = true;
  /// The display reads each partition's first sector for its system name and
  /// shows the active mark.
  bool system_names = true;
  /// Partitions and logical drives are always created as type 01h with the
  /// forced 12-bit FAT rule.
  bool always_fat12 = false;
  /// The restart goes through the bootstrap interrupt instead of the reset
  /// entry; the end blanks the key line and the work area first.
  bool bootstrap_restart = false;
};

inline constexpr Edition STANDARD_EDITION{.drive = drive_link::CARVE_DRIVE};

inline constexpr Edition FORTY_COLUMN_EDITION{.drive = drive_link::CARVE40_DRIVE,
                                              .screens = &FORTY_COLUMN_SCREENS,
                                              .mbr_template = &MBR_TEMPLATE_40,
                                              .screen_columns = 40,
                                              .work_top = 1,
                                              .work_bottom = 8,
                                              .rest_row = 5,
                                              .display_top = 0,
                                              .port_table = false,
                                              .dos_version_3_or_4 = false,
                                              .drive_box = false,
                                              .bright_attributes = false,
                                              .system_names = false,
                                              .always_fat12 = true,
                                              .bootstrap_restart = true};

/// Every edition the program is built as. Each file of operations ends with
/// one macro that instantiates its templates for an edition, applied to
/// every edition here: a new edition is one more line in this list.
#define KBOX_FOR_EACH_EDITION(INSTANTIATE) \
  INSTANTIATE(STANDARD_EDITION)            \
  INSTANTIATE(FORTY_COLUMN_EDITION)

/// The port of the forty-column edition when the low-memory word is 0.
inline constexpr uint16_t FORTY_COLUMN_DEFAULT_PORT = 0x8078;

}  // namespace kbox::partitioner
