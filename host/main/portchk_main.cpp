// portchk: the port test utility on a simulated PC.
#include "host/option_table.h"
#include "host/run.h"
#include "portchk/portchk.h"

// Describes the port test to the shared runner and returns the status run_program gives back. The
// callback builds a Portchk on the platform it is handed and runs it. No arguments are looked at
// here: they go on as they came, together with the option table and default port 378h that apply
// to them.
int main(int argc, char** argv) {
  static const kbox::host::ProgramInfo info{
      .name = "portchk",
      .dos_name = "PORTCHK",
      .version = "1.07",
      .options = &kbox::host::PORTCHK_OPTIONS,
      .usage = R"(Usage: portchk [OPTION...]

Tests every printer port the BIOS lists (or the standard ports 3BC, 378 and
278): the port, the Kestrel Box adapter on it and the ATA drive behind it, and
reports each drive found (size, geometry, model, serial number) and the ports
on which a drive passed. It asks nothing and writes nothing to the drive.

Examples:
  portchk
  # two drives, the one at 278 failing its diagnostic
  portchk --drive disk.img,create,chs=1024/16/63 \
      --drive old.img,create,port=278,diag=05
)",
      .exit_statuses = "3 under DOS 2.x and 3.x, 4 under DOS 4 and later, whatever the test found",
      .manual = "portchk(1)",
      .defaults = {.port = 0x378, .drives_only_read = true},
      .console = true,
  };
  return kbox::host::run_program(info, argc, argv, [](kbox::platform::Platform& pc) {
    kbox::portchk::Portchk(pc).run();
  });
}
