// kbox-install: the installer on a simulated PC whose DOS drives are host
// folders.
#include <iostream>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/run.h"
#include "installer/installer.h"

namespace {

constexpr const char* kName = "kbox-install";

// Without a DOS drive there is nothing to install from or to: say so before
// a machine is built (or a default image created) for nothing.
bool drives_missing(const std::vector<std::string>& args, uint16_t default_port) {
  const kbox::host::ParseResult parsed = kbox::host::parse_options(args, default_port);
  if (!parsed.error.empty()) return false;  // the runner reports it
  const kbox::host::Options& o = parsed.options;
  return !o.help && !o.version && o.mounts.empty();
}

}  // namespace

int main(int argc, char** argv) {
  static const kbox::host::ProgramInfo info{
      .name = kName,
      .version = "2.00",
      .usage = R"(Usage: kbox-install --mount L=DIR [--mount L=DIR] [--current L] [OPTIONS]

Makes a DOS boot disk load the Kestrel Box driver. It measures the processor's
speed for one to two seconds (751 or more time-of-day reads in a second get
KBOXLINK.SYS, fewer the slow processors' KBOXL.SYS; --speed N makes a processor
of N reads a second, measured at once), reads the driver, CARVE.EXE and
INSTALL.EXE from the root of the current drive (the distribution), asks for the
boot disk's letter and the drive's power-down delay in seconds, copies the
files there with their dates and times, warns when the disk has no DOS system
files, finds the printer port the adapter answers on (3BC, 278, then 378) and
creates CONFIG.SYS, or edits it: the line "DEVICE = KBOXLINK.SYS /P=378 /T=0"
goes first and an older line for either driver is removed. Each file is at
most 65,535 bytes; the driver files are copied as they are, whatever they hold.

DOS drives are host folders: --mount is required (the first one mounted is the
current drive unless --current says otherwise). Answers come from the terminal,
a pipe (a line feed is Enter) or --keys. The exit status is 0 on every path
the installer takes, a completed installation or not.

With no --drive, --port or --adapter the adapter sits at 378 with the default
drive image behind it (created on first use; its path is shown on standard
error). With less than 261 KB of --memory the installer cannot set up its own
memory and ends with "File resizing error".

Examples:
  mkdir -p dist boot && printf 'driver' > dist/KBOXLINK.SYS &&
    printf 'slow driver' > dist/KBOXL.SYS && printf 'utility' > dist/CARVE.EXE &&
    printf 'installer' > dist/INSTALL.EXE &&
    kbox-install --mount A=dist --mount C=boot --current A --keys 'c<Enter><Enter>'
  kbox-install --mount A=dist --mount C=boot --adapter 3BC --speed 700 \
    --keys 'c<Enter>60<Enter>'
  printf 'c\n30\n' | kbox-install --mount A=dist --mount C=boot
)",
      .defaults = {.port = 0x378},
      .console = true,
  };
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (drives_missing(args, info.defaults.port)) {
    std::cerr << kName
              << ": no DOS drives: mount the distribution and the boot disk with --mount L=DIR"
                 " (e.g. --mount A=dist --mount C=boot --current A; see kbox-install --help)\n";
    return kbox::host::exit_status::USAGE;
  }
  return kbox::host::run_program(
      info, argc, argv, [](kbox::platform::Platform& pc) { kbox::installer::Installer(pc).run(); });
}
