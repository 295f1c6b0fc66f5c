// Turns the host options into a simulated PC: opens (or creates) the disk
// images, sets up the ports, the BIOS list, memory, clock and DOS drives.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/options.h"
#include "machine/error.h"
#include "machine/sector_backup.h"
#include "machine/simulated_pc.h"

namespace kbox::host {

/// What a program's default machine looks like.
struct MachineDefaults {
  uint16_t port = 0x378;
  PortLayout layout = PortLayout::standard;
  uint8_t screen_columns = 80;
  /// The default drive's image is shared by all programs.
  bool default_drive = true;
  /// The program never writes to a drive: every image is attached read-only
  /// and shared with other readers.
  bool drives_only_read = false;
};

/// The backup of one drive image (--backup).
struct ImageBackup {
  std::unique_ptr<machine::SectorBackup> backup;
  std::string image;  ///< as the options name it
};

struct BuiltMachine {
  /// Before the machine, so that they outlive its images.
  std::vector<ImageBackup> backups;
  std::unique_ptr<machine::SimulatedPc> pc;  ///< never null
  /// Lines for standard error, e.g. which default image is in use.
  std::string notice;
  /// Device and inode of each attached image, so that no output file of the
  /// run is written over one.
  std::vector<std::pair<uint64_t, uint64_t>> image_files;
  /// The same of each backup file.
  std::vector<std::pair<uint64_t, uint64_t>> backup_files;
  /// Images this build made (`create`), so that a run refused before it
  /// starts leaves nothing behind. A build that fails removes its own.
  std::vector<std::string> created_images;
};

/// A --parport device is opened through `ppdev` (null: the system's calls).
/// Refused with the ErrorKind of what stopped it: usage for options that do
/// not fit together, in_use for an image or port another program holds,
/// no_image or cant_create for an image that cannot be used or made.
machine::Result<BuiltMachine> build_machine(const Options& options, const MachineDefaults& defaults,
                                            const char* program_name,
                                            machine::PpdevCalls* ppdev = nullptr);

/// Where the default drive's image lives: $KBOX_DRIVE_IMAGE, else
/// $XDG_DATA_HOME/kestrel-box/drive.img, else ~/.local/share/kestrel-box/drive.img.
std::string default_image_path();

/// Geometry of an existing image of `bytes` bytes when none is given:
/// C/16/63 when that divides the size, else C/4/17; nullopt when neither does.
std::optional<Geometry> geometry_from_size(uint64_t bytes);

/// The largest geometry of 2 to 16 heads, 1 to 63 sectors per track and at
/// most 65535 cylinders (what the identification block holds) whose sectors
/// fit in `bytes`; of two the same size, the one with more sectors per track,
/// then more heads. nullopt below two sectors.
std::optional<Geometry> largest_geometry_within(uint64_t bytes);

}  // namespace kbox::host
