// The options of each program, one table each: the parser (getopt_long),
// --help and the bash completion are all made from these tables, so that
// none of them can know an option the others do not.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "machine/error.h"

namespace kbox::host {

struct Options;

/// Whether an option takes a value, as getopt_long has it. An optional
/// value is given only after '=' ("--list=json"), never as the next word.
enum class Argument : uint8_t { none, required, optional };

/// What the completion offers for an option's value.
enum class ValueKind : uint8_t {
  none,          ///< nothing (a number, a hexadecimal word)
  file,          ///< a file name
  drive,         ///< an image or block device, then drive settings after commas
  port,          ///< a port address, with or without a layout
  parport,       ///< ADDR=DEVICE for the /dev/parport* that exist
  bios_list,     ///< a list of port addresses, or none
  dos_version,   ///< the usual DOS versions
  mount,         ///< L=DIR
  drive_letter,  ///< a DOS drive letter
  keys,          ///< a key script: the key names
  choice,        ///< one of OptionSpec::choices
};

/// Where an option's value lands: the options being built, and the port a
/// --drive without port= sits at.
struct ParseTarget {
  Options& options;
  uint16_t default_port;
};

/// One option, the same in every program that takes it.
struct OptionSpec {
  const char* name;  ///< the long name, without "--"
  char short_name = 0;
  Argument argument = Argument::none;
  const char* value = nullptr;    ///< the value as --help names it: "IMAGE[,SETTING...]"
  const char* choices = nullptr;  ///< the values it takes, '|'-separated: "start|write"
  ValueKind completes = ValueKind::none;
  const char* help = "";  ///< the text --help shows beside it
  /// What --help adds to `help` from a table of its own (the drive's
  /// settings), or null.
  std::string (*help_from_table)() = nullptr;
  /// Takes the value (null when none was given) into `target`, or refuses
  /// it (ErrorKind::usage).
  machine::Result<void> (*apply)(const char* value, ParseTarget& target) = nullptr;
};

/// An option in one program's table.
struct ProgramOption {
  const OptionSpec* spec;
  bool in_help = false;  ///< --help shows it; kbox(7) and the page show them all
  /// Known, but refused with this reason ("portchk never writes to a
  /// drive"): an option of the other programs that would mislead here.
  const char* refused = nullptr;
};

/// A switch of the DOS command tail, as the program itself reads it.
struct DosSwitch {
  const char* name;  ///< "/H="
  const char* text;  ///< "heads"
};

struct OptionTable {
  std::span<const ProgramOption> options;
  std::span<const DosSwitch> switches;
};

extern const OptionTable CARVE_OPTIONS;
extern const OptionTable CARVE40_OPTIONS;
extern const OptionTable PORTCHK_OPTIONS;
extern const OptionTable INSTALL_OPTIONS;
/// The nbdkit plugin's parameters: drive= and parport=.
extern const OptionTable NBD_PLUGIN_OPTIONS;

struct NamedTable {
  const char* program;  ///< as installed: "kbox-install"
  const OptionTable* table;
};

/// The four programs' tables, for the completion.
std::span<const NamedTable> program_tables();

/// The names an option goes by on the command line: "--list" and "-l".
std::string long_name(const OptionSpec& spec);

}  // namespace kbox::host
