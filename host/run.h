// Runs one program on a simulated PC built from the command line: options,
// machine, keys, console or screen, the end of the run and its exit status.
#pragma once

#include <functional>

#include "host/machine_builder.h"
#include "machine/error.h"
#include "machine/run_to_end.h"
#include "platform/platform.h"

namespace kbox::host {

struct OptionTable;

struct ProgramInfo {
  const char* name;         ///< as on the command line: "portchk"
  const char* dos_name;     ///< as DOS knows it: "PORTCHK"
  const char* version;      ///< its own version: "1.07"
  const OptionTable* options;  ///< what it takes on the command line
  /// The usage line, what the program does and an example; --help starts
  /// with it and goes on with the everyday options.
  const char* usage;
  /// The program's own exit statuses, one line: "3 under DOS 3.x, ...".
  const char* exit_statuses;
  const char* manual;       ///< its manual page: "carve(1)"
  MachineDefaults defaults;
  bool console = true;      ///< DOS output to standard output (else a full screen)
  /// --list: reads what the program would show at start-up and prints it;
  /// returns the exit status, or the Error that stopped it. Empty for a
  /// program without a listing.
  std::function<machine::Result<int>(platform::Platform&, ListFormat)> list = {};
  /// The screen's rows the program writes; a terminal needs at least these
  /// (0: all of them).
  uint8_t rows_used = 0;
};

using machine::ProgramBody;

/// The whole run; returns the process exit status. A --parport device is
/// opened through `ppdev` (null: the system's calls).
int run_program(const ProgramInfo& info, int argc, char** argv, const ProgramBody& body,
                machine::PpdevCalls* ppdev = nullptr);

}  // namespace kbox::host
