// PORTCHK: finds, without options or questions, the printer ports on which a
// Kestrel Box drive answers. For each port it tests the port's own control
// register, the adapter (the probe's pattern test) and the drive (reset,
// diagnostic, standby timer, identification), reports each step as it goes,
// shows every drive found and ends with the list of ports that passed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "drive_link/drive.h"
#include "drive_link/link.h"
#include "platform/platform.h"

namespace kbox::portchk {

using PortLink = drive_link::Link<drive_link::PORTCHK_LINK>;
using PortDrive = drive_link::Drive<drive_link::PORTCHK_DRIVE>;

/// `dos_level` of a DOS that is refused.
using platform::DOS_REFUSED;

/// What `test_drive` learned of a drive, for its report.
struct DriveReport {
  uint16_t cylinders = 0;
  uint16_t heads = 0;
  uint16_t sectors_per_track = 0;
  uint32_t megabytes = 0;
  std::array<uint8_t, 20> serial{};
  std::array<uint8_t, 40> model{};
};

class Portchk {
 public:
  explicit Portchk(platform::Platform& pc);

  /// The whole program; it ends through the platform's terminate call.
  void run();

  /// The steps, each working on `link.port_base`.
  bool test_printer_port();
  bool test_interface();
  bool test_drive();
  uint16_t test_port();

  /// The drive report as printed: size line, box, empty line.
  std::string drive_report_text() const;

  uint8_t dos_level = 0;
  std::array<uint16_t, 3> port_list{};
  char lpt_number = '1';
  PortLink link;
  PortDrive drive;
  std::array<uint8_t, drive_link::SECTOR_BYTES> id_block{};
  DriveReport report;

 private:
  void print(std::string_view text);
  void print_failure(drive_link::Status status);
  bool fail_drive(drive_link::Status status);
  void walk_bios_list();
  void test_standard_addresses();
  void print_summary();

  platform::Platform& pc_;
};

}  // namespace kbox::portchk
