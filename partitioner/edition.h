// The two editions of the partitioning utility are one source built twice;
// an edition profile fixes, at build time, every point where they differ.
#pragma once

#include <cstdint>

#include "drive_link/drive.h"

namespace kbox::partitioner {

struct Edition {
  drive_link::DriveProfile drive;
  uint8_t screen_columns = 80;
  /// Several ports probed, a table of them, F1 to change port.
  bool port_table = true;
  /// Lowest DOS major version accepted.
  uint8_t minimum_dos = 3;
};

inline constexpr Edition STANDARD_EDITION{.drive = drive_link::CARVE_DRIVE};

}  // namespace kbox::partitioner
