/*
 * Takes up to three port addresses through a fixed chain of tests and keeps in port_list the ones
 * that pass. The run loads that list from the BIOS data area; each walk then puts one address in
 * link.port_base and calls test_port, whose answer, the address or 0, goes back into the slot for
 * the summary. lpt_number is shared state too: it moves on when a port's register test passes, and
 * still being '1' after the BIOS walk is what brings in the standard addresses. The interface and
 * drive tests each acquire the link and release it on every way out.
 */
#include "portchk/portchk.h"

#include <algorithm>

#include "drive_link/identify.h"
#include "text/dos_text.h"
#include "text/format.h"

namespace kbox::portchk {

using drive_link::Status;

namespace {

constexpr std::string_view MSG_BANNER =
    "\r\nKestrel Box Port Test Utility  Version 1.07\r\n"
    "Tests each printer port, the Kestrel Box adapter on it and the drive behind it.\r\n"
    "Nothing is written to the drive.\r\n"
    "\r\n";
constexpr std::string_view MSG_DOS_REFUSED = "Program requires DOS 3.0 or higher.\r\n";
constexpr std::string_view MSG_CHECKING_LIST = "Checking DOS port address list...\r\n";
constexpr std::string_view MSG_NO_PORTS_REPORTED =
    "No ports reported by DOS: \r\nTesting standard port addresses...\r\n";
constexpr std::string_view MSG_NO_DRIVES =
    "No drives found on any printer port -- check connections.\r\n";
constexpr std::string_view MSG_OK = " OK.      \r\n";
constexpr std::string_view MSG_FAILED = "\r\n   failed.         \r\n";

// Frame characters of code page 437: double horizontal lines, single vertical ones.
constexpr uint8_t BOX_TOP_LEFT = 0xD5, BOX_HORIZONTAL = 0xCD, BOX_TOP_TEE = 0xD1,
                  BOX_TOP_RIGHT = 0xB8, BOX_VERTICAL = 0xB3, BOX_BOTTOM_LEFT = 0xD4,
                  BOX_BOTTOM_TEE = 0xCF, BOX_BOTTOM_RIGHT = 0xBE;
constexpr size_t LEFT_WIDTH = 40;
constexpr size_t RIGHT_WIDTH = 32;

// The standard addresses, in the order they are tried when the BIOS list
// gives nothing that works.
constexpr std::array<uint16_t, 3> STANDARD_ORDER{0x3BC, 0x378, 0x278};

using text::decimal;
using text::fit;
using text::hex4;

// One horizontal edge of the box: 1 + 40 + 1 + 32 + 1 = 75 columns before the line end.
std::string rule(uint8_t left, uint8_t tee, uint8_t right) {
  std::string line(1, static_cast<char>(left));
  line.append(LEFT_WIDTH, static_cast<char>(BOX_HORIZONTAL));
  line += static_cast<char>(tee);
  line.append(RIGHT_WIDTH, static_cast<char>(BOX_HORIZONTAL));
  line += static_cast<char>(right);
  return line + "\r\n";
}

// Nothing is padded or cut here, so the caller must pass exactly LEFT_WIDTH and RIGHT_WIDTH
// characters, or the right-hand border leaves its column.
std::string box_row(std::string_view left, const std::string& right) {
  std::string line(1, static_cast<char>(BOX_VERTICAL));
  line += left;
  line += static_cast<char>(BOX_VERTICAL);
  line += right;
  line += static_cast<char>(BOX_VERTICAL);
  return line + "\r\n";
}

}  // namespace

// The drive is built from the link, so the header must keep declaring link before drive.
Portchk::Portchk(platform::Platform& pc) : link(pc), drive(link), pc_(pc) {}

// The DOS call stops at the first '$', so a message that contains one is cut there.
void Portchk::print(std::string_view text) { pc_.dos_print(text::as_bytes(text)); }

void Portchk::run() {
  print(MSG_BANNER);
  const uint8_t major = pc_.dos_version().major;
  if (major >= 4) {
    dos_level = 4;
  } else if (major >= 2) {
    // DOS 2 offers every service the test uses; it runs as level 3.
    dos_level = 3;
  } else {
    print(MSG_DOS_REFUSED);
    dos_level = DOS_REFUSED;
    // Does not return, so a refused DOS never reaches the port tests below.
    pc_.dos_terminate_plain();
  }
  print(MSG_CHECKING_LIST);
  for (size_t slot = 0; slot < port_list.size(); ++slot) {
    // The words at 0040:0008, 0040:000A and 0040:000C, one for each slot.
    port_list[slot] = pc_.memory_word(0x0040, static_cast<uint16_t>(0x0008 + 2 * slot));
  }
  lpt_number = '1';
  walk_bios_list();
  // Asks whether a listed port passed its register test, not whether a drive was found: a working
  // port without a drive has already moved the number to '2', and the standard addresses are then
  // left alone.
  if (lpt_number == '1') test_standard_addresses();
  print_summary();
  pc_.dos_terminate(dos_level);
}

// Replaces each listed address by its test result. With 0378, 0000, 0278 in the list only 0378 is
// tested, and the third slot is cleared.
void Portchk::walk_bios_list() {
  // The walk ends at the first empty slot; a port listed after it is not
  // tested, so its slot cannot pass.
  bool ended = false;
  for (uint16_t& slot : port_list) {
    ended = ended || slot == 0;
    if (ended) {
      slot = 0;
      continue;
    }
    print("Found LPT" + std::string(1, lpt_number) + ": at port address " + hex4(slot) + ": \r\n");
    link.port_base = slot;
    slot = test_port();
  }
}

void Portchk::test_standard_addresses() {
  print(MSG_NO_PORTS_REPORTED);
  for (size_t slot = 0; slot < STANDARD_ORDER.size(); ++slot) {
    print("Testing port address: " + hex4(STANDARD_ORDER[slot]) + "\r\n");
    link.port_base = STANDARD_ORDER[slot];
    // Overwrites what the BIOS walk left, so slots now follow STANDARD_ORDER.
    port_list[slot] = test_port();
  }
}

void Portchk::print_summary() {
  if (std::all_of(port_list.begin(), port_list.end(), [](uint16_t p) { return p == 0; })) {
    print(MSG_NO_DRIVES);
    return;
  }
  std::string fields(20, ' ');
  for (size_t slot = 0; slot < port_list.size(); ++slot) {
    // Slots land at columns 2, 8 and 14; one that failed stays blank, and the others keep their
    // places.
    if (port_list[slot] != 0) fields.replace(2 + 6 * slot, 4, hex4(port_list[slot]));
  }
  print("\r\nValid printer port(s):" + fields + "\r\n");
}

uint16_t Portchk::test_port() {
  // The order matters: each test relies on the layer proved before it, and the first failure skips
  // the rest.
  if (!test_printer_port() || !test_interface() || !test_drive()) return 0;
  print(drive_report_text());
  return link.port_base;
}

bool Portchk::test_printer_port() {
  print("Testing printer port R/W...");
  const auto control = static_cast<uint16_t>(link.port_base + 2);
  // Keeps interrupt handlers from touching the port between the write and the read back; the old
  // control value is restored before they are let in again.
  pc_.interrupts_disable();
  const uint8_t c = pc_.port_in(control);
  // Flips bits 1 and 3, so the value written always differs from the one found: 0x0C becomes 0x06.
  const auto w = static_cast<uint8_t>(c ^ 0x0A);
  pc_.port_out(control, w);
  pc_.port_out(link.port_base, 0x55);
  pc_.port_out(link.port_base, 0xAA);
  pc_.port_out(link.port_base, 0x00);
  const uint8_t r = pc_.port_in(control);
  pc_.port_out(control, c);
  pc_.interrupts_enable();
  // Only the low four bits must match. An address that always reads 0xFF fails: w is 0xF5, and 0xF
  // differs from 0x5.
  if (((r ^ w) & 0x0F) != 0) {
    print(MSG_FAILED);
    return false;
  }
  print("LPT" + std::string(1, lpt_number) + ": OK.       \r\n");
  ++lpt_number;
  return true;
}

bool Portchk::test_interface() {
  print("Testing Kestrelbox interface...");
  link.link_acquire();
  link.link_select(drive_link::REG_NONE);
  uint16_t pattern = drive_link::PROBE_PATTERN;
  do {
    link.link_write_word(pattern, 0x00);
    const uint16_t read = link.link_read_back();
    if (read != pattern) {
      link.link_release();
      print("\r\n   failed.  Written: " + hex4(pattern) + "  Read: " + hex4(read) + "\r\n");
      return false;
    }
    // The loop ends only when this lands exactly on 0, so a change to the pattern or the step must
    // keep that true.
    pattern = static_cast<uint16_t>(pattern - drive_link::PROBE_STEP);
  } while (pattern != 0);
  print(MSG_OK);
  link.link_release();
  return true;
}

void Portchk::print_failure(Status status) {
  switch (status) {
    case Status::ERR_NOT_READY: print("\r\nFailed: Drive not ready.\r\n"); break;
    case Status::ERR_CRC: print("\r\nFailed: CRC error.\r\n"); break;
    case Status::ERR_SEEK: print("\r\nFailed: Seek error.\r\n"); break;
    case Status::ERR_SECTOR_NOT_FOUND: print("\r\nFailed: Sector not found.\r\n"); break;
    case Status::ERR_WRITE_FAULT: print("\r\nFailed: Write_fault.\r\n"); break;
    case Status::ERR_GENERAL_FAILURE: print("\r\nFailed: General failure.\r\n"); break;
    default: print(MSG_FAILED); break;
  }
}

// Returns false so that test_drive can report, release the link and leave in one statement.
bool Portchk::fail_drive(Status status) {
  print_failure(status);
  link.link_release();
  return false;
}

bool Portchk::test_drive() {
  print("Testing hard disk reset function...");
  link.link_acquire();
  drive.drive_reset();
  if (const Status st = drive.drive_wait_ready(); st != Status::OK) return fail_drive(st);
  print(MSG_OK);

  print("Sending drive diagnostic command...");
  uint8_t code = 0;
  if (const Status st = drive.drive_diagnose(code); st != Status::OK) return fail_drive(st);
  print(MSG_OK);
  // The command itself succeeded here; the code is the drive's own verdict, and anything but a
  // pass ends the test.
  if (code != drive_link::DIAGNOSTIC_PASSED) {
    switch (code) {
      case 0x02: print("Diagnostic test: CONTROLLER ERROR\r\n\n"); break;
      case 0x03: print("Diagnostic test: SECTOR BUFFER ERROR\r\n\n"); break;
      case 0x05: print("Diagnostic test: CONTROL PROCESSOR ERROR\r\n\n"); break;
      default: print("Diagnostic test: UNKNOWN TYPE ERROR\r\n\n"); break;
    }
    link.link_release();
    return false;
  }

  print("Sending timeout parameter to drive...");
  // A refused standby setting is reported but does not fail the drive.
  print(drive.drive_set_standby() == Status::OK ? MSG_OK : MSG_FAILED);

  print("Requesting drive identification...");
  if (const Status st = drive.drive_identify(id_block); st != Status::OK) return fail_drive(st);
  print(MSG_OK);
  // Must come before copy_id_strings, which is given this byte order.
  if (drive_link::id_word(id_block, 0) == drive_link::ID_WORD0_LOW_BYTE_FIRST) {
    drive.id_byte_order = 1;
  }
  report.cylinders = drive_link::id_word(id_block, drive_link::ID_WORD_CYLINDERS);
  report.heads = drive_link::id_word(id_block, drive_link::ID_WORD_HEADS);
  report.sectors_per_track = drive_link::id_word(id_block, drive_link::ID_WORD_SECTORS);
  // Taken in 32 bits throughout, so that a drive reporting odd geometry
  // words still gets its true size.
  const uint32_t sectors = static_cast<uint32_t>(report.cylinders) * report.heads *
                           report.sectors_per_track;
  // Rounds up at 2048 sectors to the megabyte: 615 x 4 x 17 = 41820 sectors is 20 full megabytes
  // and 860 sectors over, shown as 21.
  report.megabytes = sectors / 2048 + (sectors % 2048 != 0 ? 1 : 0);
  drive_link::copy_id_strings(id_block, drive.id_byte_order, report.serial, report.model);
  link.link_release();
  return true;
}

// Reads only the report, so it is meaningful once test_drive has succeeded.
std::string Portchk::drive_report_text() const {
  const std::string model(report.model.begin(), report.model.end());
  const std::string serial(report.serial.begin(), report.serial.end());
  std::string text = decimal(report.megabytes, 3) + " megabyte drive found:\r\n";
  text += rule(BOX_TOP_LEFT, BOX_TOP_TEE, BOX_TOP_RIGHT);
  text += box_row(model, fit(decimal(report.cylinders, 4) + " Cylinders" + std::string(18, ' '),
                             RIGHT_WIDTH));
  // 15 characters of label, 20 of serial number and 5 blanks fill the 40 columns of the left cell.
  text += box_row("Serial Number: " + serial + std::string(5, ' '),
                  fit(" " + decimal(report.sectors_per_track, 3) + " Sectors per track " +
                          decimal(report.heads, 3) + " Heads",
                      RIGHT_WIDTH));
  text += rule(BOX_BOTTOM_LEFT, BOX_BOTTOM_TEE, BOX_BOTTOM_RIGHT);
  return text + "\r\n";
}

}  // namespace kbox::portchk
