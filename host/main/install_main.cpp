// kbox-install: the installer on a simulated PC whose DOS drives are host
// folders.
#include <iostream>
#include <string>
#include <vector>

#include "host/option_table.h"
#include "host/options.h"
#include "host/run.h"
#include "installer/installer.h"

namespace {

// Describes the installer to the shared runner and starts it on the simulated PC. main parses the
// arguments once just to learn whether a DOS drive was mounted; if none was, it prints a hint and
// returns the usage status. Otherwise run_program gets the untouched argc and argv, with a
// callback that builds the Installer on the platform it is handed and runs it.
constexpr const char* PROGRAM_NAME = "kbox-install";

// Without a DOS drive there is nothing to install from or to: say so before
// a machine is built (or a default image created) for nothing.
bool drives_missing(const std::vector<std::string>& args, uint16_t default_port) {
  // Uses the table and default port that the description below also carries, so this early look
  // judges the words by the same rules. The parsed result is dropped on return.
  const kbox::host::ParseResult parsed =
      kbox::host::parse_options(args, kbox::host::INSTALL_OPTIONS, default_port);
  if (!parsed.options) return false;  // the runner reports it
  const kbox::host::Options& o = *parsed.options;
  // --help and --version need no drive, so they go through to the runner even with nothing
  // mounted.
  return !o.help && !o.version && o.mounts.empty();
}

}  // namespace

int main(int argc, char** argv) {
  // The raw string of the usage text ends at the first closing parenthesis followed directly by a
  // double quote, so the text itself must not contain that pair.
  static const kbox::host::ProgramInfo info{
      .name = PROGRAM_NAME,
      .dos_name = "INSTALL",
      .version = "2.00",
      .options = &kbox::host::INSTALL_OPTIONS,
      .usage = R"(Usage: kbox-install --mount L=DIR [--mount L=DIR] [--current L] [OPTION...]

Makes a DOS boot disk load the Kestrel Box driver: from the distribution (the
current drive) it copies the driver, CARVE.EXE and INSTALL.EXE to the boot disk
you name, and creates or edits its CONFIG.SYS with the port the adapter answers
on and the power-down delay you give. ESC at a question leaves every disk as it
was. DOS drives are host folders; answers come from the terminal, a pipe (a
line feed is Enter) or --keys.

Example:
  mkdir -p dist boot && printf 'driver' > dist/KBOXLINK.SYS &&
    printf 'slow driver' > dist/KBOXL.SYS &&
    printf 'utility' > dist/CARVE.EXE && printf 'installer' > dist/INSTALL.EXE
  kbox-install --mount A=dist --mount C=boot --current A \
      --keys 'c<Enter><Enter>'
)",
      .exit_statuses = "0 on every path the installer takes, a completed installation or not",
      .manual = "kbox-install(1)",
      .defaults = {.port = 0x378, .drives_only_read = true},
      .console = true,
  };
  // Leaves out argv[0]: parse_options puts a name of its own in front of the words.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (drives_missing(args, info.defaults.port)) {
    std::cerr << PROGRAM_NAME
              << ": no DOS drives: mount the distribution and the boot disk with --mount L=DIR"
                 " (e.g. --mount A=dist --mount C=boot --current A; see kbox-install --help)\n";
    return kbox::host::exit_status::USAGE;
  }
  return kbox::host::run_program(
      info, argc, argv, [](kbox::platform::Platform& pc) { kbox::installer::Installer(pc).run(); });
}
