// carve40: the 40-column edition of the partitioning utility on a simulated PC.
#include "host/listing_output.h"
#include "host/option_table.h"
#include "host/run.h"
#include "partitioner/carve.h"
#include "partitioner/listing.h"

// Describes the 40-column edition in one ProgramInfo record and passes it to run_program with the
// command line and a callback for a normal run; the result is the exit status. The record's own
// list callback prints the partitions instead. Each callback builds its own Carve on the platform
// it is given, so the two share no state.
int main(int argc, char** argv) {
  // A drive given without port= or layout= is attached at 8078h in the alternate layout, which is
  // where the utility looks while the port word is 0. A drive elsewhere needs --port-word too, as
  // in the 3BC example.
  static const kbox::host::ProgramInfo info{
      .name = "carve40",
      .dos_name = "CARVE40",
      .version = "2.00A",
      .options = &kbox::host::CARVE40_OPTIONS,
      .usage = R"(Usage: carve40 [OPTION...] [/H=heads] [/S=sectors] [/C=cylinders] [/N]

The 40-column edition of the partitioning utility, for a PC whose screen shows
40 columns and whose printer port has the alternate register layout. It talks
to one port: the word at 0000:0028h, or 8078 when that word is 0. Every DOS
partition and logical drive it creates is type 01h with a 12-bit FAT. In a
terminal it runs full screen (40x9 at least); with --keys it runs headless.

Examples:
  carve40 --drive disk.img --list=json
  carve40 --drive disk.img,create,port=3BC,layout=alternate --port-word 3BC
  # headless: one partition over the whole disk, written and formatted
  carve40 --drive disk.img,create,port=8078,layout=alternate --dos 3.30 \
      --keys 'x1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n'
)",
      .exit_statuses = "the DOS major version (the DOS return code; 5 under the default DOS 5.00)",
      .manual = "carve40(1)",
      .defaults = {.port = 0x8078,
                   .layout = kbox::machine::PortLayout::alternate,
                   .screen_columns = 40},
      .console = false,
      .list =
          [](kbox::platform::Platform& pc, kbox::host::ListFormat format) {
            kbox::partitioner::Carve<kbox::partitioner::FORTY_COLUMN_EDITION> carve(pc);
            return kbox::host::print_listing(kbox::partitioner::read_listing(carve), format, "carve40",
                                             stdout);
          },
      .rows_used = 9,
  };
  // The edition must match the one in the list callback.
  return kbox::host::run_program(info, argc, argv, [](kbox::platform::Platform& pc) {
    kbox::partitioner::Carve<kbox::partitioner::FORTY_COLUMN_EDITION> carve(pc);
    kbox::partitioner::run_carve(carve);
  });
}
