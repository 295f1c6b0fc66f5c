// The settings of one --drive ("disk.img,create,chs=1023/16/63"), in one
// table: the parser, --help, the bash completion and the check of kbox(7)'s
// list all read it. A new setting is a row here and the drive's own code.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "host/options.h"
#include "machine/error.h"

namespace kbox::host {

struct DriveSettingSpec {
  const char* name;  ///< "chs"
  /// The value as --help and kbox(7) show it ("C/H/S"); null for a setting
  /// without one. Lower-case words between '|' ("standard|alternate") are
  /// the only values it takes.
  const char* argument;
  const char* description;  ///< a few words for --help
  bool in_help;             ///< one of the everyday settings --help names
  bool of_image;            ///< names or describes the image rather than the drive
  /// Takes the value ("" without one) of `item` ("chs=1023/16/63") into
  /// `d`, or refuses it (ErrorKind::usage).
  machine::Result<void> (*apply)(const std::string& value, const std::string& item, DriveOption& d);
};

std::span<const DriveSettingSpec> drive_settings();

/// "chs=", "layout=standard", "layout=alternate", "create": the words the
/// completion offers for a setting.
std::vector<std::string> setting_words(const DriveSettingSpec& setting);

/// "create (make the image if it is missing), readonly (...), ...": the
/// everyday settings as --help names them.
std::string everyday_settings_help();

/// Reads `text`, the value of --drive, into `d`, or refuses it
/// (ErrorKind::usage). The image is the first word, or file=IMAGE anywhere,
/// as QEMU takes it.
machine::Result<void> parse_drive(const std::string& text, DriveOption& d);

}  // namespace kbox::host
