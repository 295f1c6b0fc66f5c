#include "installer/installer.h"

#include <array>
#include <limits>

#include "text/dos_text.h"

namespace kbox::installer {

namespace {

constexpr std::string_view MSG_RESIZE_ERROR = "File resizing error\r\n";
constexpr std::string_view MSG_BANNER =
    "KESTRELBOX installation program version 2.00\r\n"
    "Sets up a boot disk to load the Kestrel Box driver.\r\n"
    "\r\n";
constexpr std::string_view MSG_DOS_REFUSED = "Program requires DOS 3.0 or higher.\r\n";
constexpr std::string_view MSG_LOW_SPEED =
    "Low speed microprocessor detected - will install alternate driver.\r\n"
    "\r\n";
constexpr std::string_view MSG_NO_SYSTEM =
    "WARNING: No system found on drive A:\r\n"
    "Disk may not be bootable.  Target disk should be formatted\r\n"
    "with FORMAT /S before running this program.\r\n"
    "\r\n";
constexpr size_t MSG_NO_SYSTEM_LETTER_AT = MSG_NO_SYSTEM.find("A:");
constexpr std::string_view MSG_NO_ADAPTER =
    "WARNING: No Kestrelbox found connected to printer port.\r\n"
    "Please check connections and run this program again.\r\n"
    "Installation will now continue assuming port address 378h.\r\n"
    "\r\n";
constexpr std::string_view MSG_COMPLETE =
    "\r\n"
    "Installation complete.  Press CTRL-ALT-DEL to reboot.\r\n";

// Any one of them marks a disk made bootable by FORMAT /S.
constexpr std::array<std::string_view, 3> SYSTEM_FILES{"A:\\IO.SYS", "A:\\IBMBIO.COM",
                                                       "A:\\COMMAND.COM"};

constexpr std::array<uint16_t, 3> PORT_SEARCH_ORDER{0x3BC, 0x278, 0x378};
// The port fields of the first two addresses tried; 378h keeps the initial
// "378".
constexpr std::string_view PORT_NAMES = "3BC278";

constexpr uint16_t SHRINK_WORD_OFFSET = 4;
constexpr uint16_t SHRINK_FACTOR = 32;

}  // namespace

Installer::Installer(platform::Platform& pc) : link(pc), pc_(pc) {}

void Installer::print(std::string_view text) { pc_.dos_print(text::as_bytes(text)); }

void Installer::print_path(std::string_view text, const CopyEntry& entry) {
  print(text);
  print(entry.path);
  print("\r\n");
}

void Installer::run() {
  if (shrink_program_block()) {
    install();
  } else {
    print(MSG_RESIZE_ERROR);
  }
  release_entries();
  pc_.dos_terminate(0);
}

void Installer::install() {
  print(MSG_BANNER);
  if (pc_.dos_version().major < 3) {
    print(MSG_DOS_REFUSED);
    pc_.dos_terminate(0);  // before anything is allocated
  }
  source_drive = static_cast<uint8_t>('A' + pc_.dos_current_drive());
  speed_count = measure_speed();
  if (alternate_driver()) print(MSG_LOW_SPEED);
  if (!read_copies() || !ask_drive_and_delay() || !write_copies()) return;
  print("\r\n");
  check_system_files(target_drive);
  if (!find_adapter_port()) print(MSG_NO_ADAPTER);
  if (update_config_sys() != StepResult::STEP_DONE ||
      write_entry(installer_entry, target_drive) != StepResult::STEP_DONE) {
    return;
  }
  print(MSG_COMPLETE);
}

bool Installer::shrink_program_block() {
  // The size is 32 times the word at offset 4 of the program segment
  // prefix, kept to 16 bits as an 8086 multiply leaves it. That word holds
  // the opcode of the CP/M-style far call in its high byte (9A00h), so DOS
  // is asked for 4000h paragraphs: 256 KB, which a smaller program block
  // cannot grow to.
  const uint16_t psp = pc_.dos_psp_segment();
  const auto paragraphs =
      static_cast<uint16_t>(pc_.memory_word(psp, SHRINK_WORD_OFFSET) * SHRINK_FACTOR);
  return pc_.dos_resize(psp, paragraphs).ok();
}

uint16_t Installer::measure_speed() {
  const uint8_t start = pc_.dos_time().second;
  uint8_t remembered = start;
  while (remembered == start) remembered = pc_.dos_time().second;
  uint16_t count = 0;
  do {
    // A processor that makes more reads than 16 bits count is fast: the
    // count stops at the top instead of wrapping to a small number.
    if (count < std::numeric_limits<uint16_t>::max()) ++count;
  } while (pc_.dos_time().second == remembered);
  return count;
}

bool Installer::read_copies() {
  missing_ok = false;
  for (CopyEntry* entry : {&driver_entry(), &utility_entry, &installer_entry}) {
    if (read_entry(*entry, source_drive) != StepResult::STEP_DONE) return false;
  }
  return true;
}

bool Installer::write_copies() {
  for (CopyEntry* entry : {&driver_entry(), &utility_entry}) {
    if (write_entry(*entry, target_drive) != StepResult::STEP_DONE) return false;
  }
  return true;
}

void Installer::check_system_files(uint8_t drive) {
  for (const std::string_view name : SYSTEM_FILES) {
    std::string path(name);
    path[0] = static_cast<char>(drive);
    const platform::DosResult<uint16_t> opened = pc_.dos_open_read(path);
    if (opened.ok()) {
      pc_.dos_close(opened.value);
      return;
    }
  }
  std::string warning(MSG_NO_SYSTEM);
  warning[MSG_NO_SYSTEM_LETTER_AT] = static_cast<char>(drive);
  print(warning);
}

bool Installer::find_adapter_port() {
  for (size_t i = 0; i < PORT_SEARCH_ORDER.size(); ++i) {
    link.port_base = PORT_SEARCH_ORDER[i];
    if (link.port_probe() == 0) continue;
    if (i * port_text.size() < PORT_NAMES.size()) {
      text::put(port_text, PORT_NAMES.substr(i * port_text.size(), port_text.size()));
    }
    return true;
  }
  return false;
}

}  // namespace kbox::installer
