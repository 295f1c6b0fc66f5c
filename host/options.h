// The host command line: options that describe the simulated PC, the same for
// every program, and the DOS switches that form the command tail. Each
// program's options are those of its table (option_table.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/ata_drive.h"
#include "machine/error.h"
// For machine::PortLayout: the tool takes the using-declaration there for
// platform::PortLayout itself.
#include "machine/printer_port.h"  // IWYU pragma: keep
#include "machine/vcd_commands.h"
#include "platform/geometry.h"

namespace kbox::host {

/// Exit statuses of the host front end itself; DOS return codes stay below 64.
namespace exit_status {
inline constexpr int USAGE = 64;          ///< bad option or key script
inline constexpr int KEYS_EXHAUSTED = 65; ///< the key script ran out at a prompt
inline constexpr int BAD_BACKUP = 65;     ///< --restore: not a backup file, damaged or cut short
/// Image missing, unreadable or of a wrong size; port unusable; --restore:
/// backup file missing, image of another size or changed since the backup.
inline constexpr int NO_IMAGE = 66;
inline constexpr int SOFTWARE = 70;       ///< internal error, protocol breach in strict mode
inline constexpr int CANT_CREATE = 73;    ///< image, screen or trace file cannot be created
inline constexpr int IO_ERROR = 74;       ///< host I/O error while writing results
inline constexpr int IMAGE_IN_USE = 75;   ///< image locked, or port held, by another program
inline constexpr int UNAVAILABLE = 69;    ///< terminal unusable (too small, none); no libpng for --screenshot
inline constexpr int INTERRUPTED = 130;   ///< ended by Ctrl-C, as a shell reports SIGINT
}  // namespace exit_status

using machine::PortLayout;
using platform::Geometry;

/// --list: none, for people, or JSON.
enum class ListFormat : uint8_t { none, text, json };

/// The drive a --drive describes until its settings say otherwise.
inline machine::DriveSettings default_drive() {
  machine::DriveSettings drive;
  drive.model = "KESTREL BOX ATA DRIVE";
  drive.serial = "KB0001";
  return drive;
}

/// What one --drive describes: the drive as the machine takes it, where
/// its port is, and what only the host needs to attach its image.
struct DriveOption {
  std::string image;             ///< the image file or block device
  bool create = false;           ///< make the image when it is missing
  std::optional<Geometry> chs;   ///< else from the image's size
  std::optional<uint16_t> port;  ///< else the program's port
  std::optional<PortLayout> layout;
  /// The drive; its geometry is the image's, set when that is opened.
  machine::DriveSettings drive = default_drive();
  /// Some setting beyond the image (file=, format=raw) was given.
  bool has_settings = false;
};

/// A printer port with nothing attached (--port) or an adapter without a
/// drive (--adapter).
struct BarePortOption {
  uint16_t port = 0;
  std::optional<PortLayout> layout;
  bool adapter = false;
};

/// A real printer port (--parport ADDR=DEVICE): the port at ADDR is the
/// Linux parallel port DEVICE, reached through ppdev.
struct RealPortOption {
  uint16_t port = 0;
  std::string device;
};

struct Options {
  std::vector<DriveOption> drives;
  std::vector<BarePortOption> bare_ports;
  std::vector<RealPortOption> real_ports;
  /// Every port in the order given, for the default BIOS list.
  std::vector<uint16_t> port_order;
  std::optional<std::vector<uint16_t>> bios_lpt;
  std::optional<uint16_t> port_word;
  uint8_t dos_major = 5;
  uint8_t dos_minor = 0;
  std::vector<std::pair<char, std::string>> mounts;
  std::optional<char> current_drive;
  std::optional<uint32_t> speed;  ///< time-of-day reads per second
  uint32_t memory_kb = 640;
  std::optional<std::string> keys;       ///< script text from --keys
  std::optional<std::string> keys_file;  ///< path from --keys-file
  std::optional<std::string> screen_file;
  std::optional<std::string> trace_file;
  std::optional<std::string> vcd_file;  ///< the port's lines as a waveform
  bool vcd_from_write = false;          ///< --vcd-from=write: from the first WRITE SECTORS
  std::optional<machine::SectorRange> vcd_sectors;  ///< --vcd-sectors: only commands on these
  std::optional<std::string> screenshot_file;  ///< the final screen as a PNG picture
  ListFormat list = ListFormat::none;
  /// --backup[=FILE]: the old contents of every sector the run changes are
  /// saved to FILE, or to a folder; empty: beside each image.
  std::optional<std::string> backup;
  std::optional<std::string> restore_file;  ///< --restore FILE
  bool strict = false;
  bool help = false;
  bool version = false;
  /// The DOS command tail: the non-option words joined by blanks, with the
  /// leading blank DOS keeps.
  std::string command_tail;
  /// The options given, by their long names ("--drive", "--list"), in order.
  std::vector<std::string> given;

  bool has_machine_ports() const {
    return !drives.empty() || !bare_ports.empty() || !real_ports.empty();
  }
};

/// The options the words give, or the Error (ErrorKind::usage) that refused
/// them, with what the host adds to its message.
struct ParseResult {
  machine::Result<Options> options = Options{};
  /// When refused: why an option the program knows is refused, or empty.
  std::string reason;
  /// When refused: a second line that says what was probably meant ("to
  /// use it as the drive: --drive disk.img"), or empty.
  std::string hint;
};

struct OptionTable;

/// Parses `args` (without the program's name) with getopt_long, as the
/// options of `table`: short options combine, an unambiguous prefix of a
/// long name is the option, a value follows '=' or comes as the next word
/// (an optional one only after '='), and "--" ends the options. Before
/// "--" every other word must be a DOS switch: it starts with '/' and names
/// no file or folder of the host. After it every word is given to the DOS
/// command tail as it is. `default_port` is
/// where a --drive without port= sits.
ParseResult parse_options(const std::vector<std::string>& args, const OptionTable& table,
                          uint16_t default_port);

}  // namespace kbox::host
