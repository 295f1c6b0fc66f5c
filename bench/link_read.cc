// The floor of a whole-drive copy over NBD: every sector of the drive read
// through the simulated link, in commands of 256 sectors as the nbdkit
// plugin makes them, with no server, no socket and no client. The drive is
// the one the plugin would serve with the same parameter, built by the same
// option parser and machine builder; it is reset and identified as the
// plugin does at open, and its geometry is taken from the identification.
//
//   kbox_link_read IMAGE[,SETTING...]
//
// Prints one line, the figures of the reading alone (the machine's build,
// the reset and the identification stay outside them):
//
//   sectors=N accesses=N ns=N
//
// `accesses` counts the simulated port accesses as the machine does, fused
// sequences included. Exit status 1 when the drive fails, 2 for a bad
// command line.
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "drive_link/drive.h"
#include "drive_link/identify.h"
#include "host/machine_builder.h"
#include "host/option_table.h"
#include "host/options.h"

namespace {

using namespace kbox;
using drive_link::MAX_TRANSFER_SECTORS;
using drive_link::SECTOR_BYTES;
using drive_link::Status;

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int fail(const char* what, Status st) {
  std::fprintf(stderr, "kbox_link_read: %s: status %04Xh\n", what,
               unsigned{static_cast<uint16_t>(st)});
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kbox_link_read IMAGE[,SETTING...]\n");
    return 2;
  }
  const host::ParseResult parsed =
      host::parse_options({"--drive", argv[1]}, host::CARVE_OPTIONS, 0x378);
  if (!parsed.options) {
    std::fprintf(stderr, "kbox_link_read: %s\n", parsed.options.error().message.c_str());
    return 2;
  }
  host::MachineDefaults defaults;
  defaults.default_drive = false;
  const machine::Result<host::BuiltMachine> built =
      host::build_machine(*parsed.options, defaults, "kbox_link_read");
  if (!built) {
    std::fprintf(stderr, "kbox_link_read: %s\n", built.error().message.c_str());
    return 1;
  }
  const uint16_t port = parsed.options->drives.front().port.value_or(0x378);
  drive_link::Link<drive_link::CARVE_LINK> link(*built->pc, port);
  drive_link::Drive<drive_link::CARVE_DRIVE> drive(link);

  link.link_acquire();
  drive.drive_reset();
  if (const Status st = drive.drive_wait_ready(); st != Status::OK) return fail("reset", st);
  std::array<uint8_t, SECTOR_BYTES> block{};
  if (const Status st = drive.drive_identify(block); st != Status::OK) return fail("identify", st);
  drive.cylinder_count = drive_link::id_word(block, drive_link::ID_WORD_CYLINDERS);
  drive.head_count = drive_link::id_word(block, drive_link::ID_WORD_HEADS);
  drive.sectors_per_track = drive_link::id_word(block, drive_link::ID_WORD_SECTORS);
  const uint64_t sectors =
      uint64_t{drive.cylinder_count} * drive.head_count * drive.sectors_per_track;

  std::vector<uint8_t> chunk(size_t{MAX_TRANSFER_SECTORS} * SECTOR_BYTES);
  const uint64_t accesses_before = built->pc->port_accesses();
  const int64_t t0 = now_ns();
  for (uint64_t first = 0; first < sectors; first += MAX_TRANSFER_SECTORS) {
    const auto count = static_cast<uint16_t>(std::min<uint64_t>(MAX_TRANSFER_SECTORS, sectors - first));
    if (const Status st = drive.drive_read_sectors(static_cast<uint32_t>(first), count, chunk);
        st != Status::OK)
      return fail("read", st);
  }
  const int64_t t1 = now_ns();
  const uint64_t accesses = built->pc->port_accesses() - accesses_before;
  link.link_release();

  std::printf("sectors=%llu accesses=%llu ns=%lld\n", static_cast<unsigned long long>(sectors),
              static_cast<unsigned long long>(accesses), static_cast<long long>(t1 - t0));
  return 0;
}
