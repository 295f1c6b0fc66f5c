// carve: the partitioning utility on a simulated PC.
#include "host/listing_output.h"
#include "host/option_table.h"
#include "host/run.h"
#include "partitioner/carve.h"
#include "partitioner/listing.h"

// Sets up the 80-column edition: a static ProgramInfo record holds its texts, options and
// defaults, and run_program gets it with the command line and a callback that runs the utility.
// Listing has a separate callback inside the record. Both construct a fresh Carve of the standard
// edition for the one call.
int main(int argc, char** argv) {
  // Defaults not named in .defaults keep their MachineDefaults values: the standard layout, 80
  // columns, a default drive image when no port is configured, and drives open for writing.
  static const kbox::host::ProgramInfo info{
      .name = "carve",
      .dos_name = "CARVE",
      .version = "2.00",
      .options = &kbox::host::CARVE_OPTIONS,
      .usage = R"(Usage: carve [OPTION...] [/H=heads] [/S=sectors] [/C=cylinders] [/N]

The full-screen partitioning utility for the Kestrel Box drive: create, delete
and show DOS partitions and logical drives, write them to the drive and format
them. Edits reach the drive only once you confirm writing them; a format writes
at once. In a terminal it runs full screen (80x24 at least); with --keys,
--keys-file or keys on a pipe it runs headless and writes the final screen to
standard output (or --screen FILE).

Examples:
  carve --drive disk.img,create,chs=1023/16/63    # full screen, a 504 MB image
  # headless: one partition over the whole disk, written and formatted
  carve --drive disk.img,create \
      --keys '1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n'
  carve --drive disk.img --list=json
)",
      .exit_statuses = "3 under DOS 3.x, 4 under DOS 4 and later (the DOS return code)",
      .manual = "carve(1)",
      .defaults = {.port = 0x378},
      .console = false,
      .list =
          [](kbox::platform::Platform& pc, kbox::host::ListFormat format) {
            kbox::partitioner::Carve<kbox::partitioner::STANDARD_EDITION> carve(pc);
            // The name given here starts the message of a failed start-up and fills the JSON
            // "program" key, so it has to agree with .name.
            return kbox::host::print_listing(kbox::partitioner::read_listing(carve), format, "carve",
                                             stdout);
          },
      .rows_used = 24,
  };
  return kbox::host::run_program(info, argc, argv, [](kbox::platform::Platform& pc) {
    kbox::partitioner::Carve<kbox::partitioner::STANDARD_EDITION> carve(pc);
    kbox::partitioner::run_carve(carve);
  });
}
