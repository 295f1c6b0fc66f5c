// The two questions of the installer: the boot disk's drive letter (typed
// with echo by DOS) and the power-down delay (a three-character field).
// Every key is read after DOS discards what was typed ahead.
#include "installer/installer.h"
#include "platform/dos_keys.h"

namespace kbox::installer {

namespace {

namespace key_code = platform::key_code;
namespace read_mode = platform::read_mode;

constexpr std::string_view MSG_EXPLANATION =
    "\r\n"
    "This program will install the KBOXLINK.SYS driver and modify\r\n"
    "or create CONFIG.SYS on your boot disk.\r\n"
    "The boot disk must be a conventional hard disk or a floppy\r\n"
    "disk.  The Kestrelbox cannot be used as the boot disk.\r\n"
    "\r\n"
    "Enter the letter of the disk drive that you wish to use: ";
constexpr std::string_view MSG_DELAY_PROMPT = "\r\nEnter power-down delay in seconds (0-999): ";
constexpr std::string_view MSG_INSERT_DISK =
    "Insert new boot disk in drive A: and press any key to continue ";
constexpr size_t MSG_INSERT_DISK_LETTER_AT = MSG_INSERT_DISK.find("A:");

}  // namespace

bool Installer::ask_drive_and_delay() {
  target_drive = 'A';
  print(MSG_EXPLANATION);
  if (!read_drive_letter()) return false;
  print(MSG_DELAY_PROMPT);
  if (!read_delay()) return false;
  print("\r\n");
  // No test that the drive exists: A and B are floppy letters, and a floppy
  // may have to be changed now that everything is in memory.
  if (target_drive == 'A' || target_drive == 'B') {
    std::string prompt(MSG_INSERT_DISK);
    prompt[MSG_INSERT_DISK_LETTER_AT] = static_cast<char>(target_drive);
    print(prompt);
    const uint8_t key = pc_.dos_flush_and_read_key(read_mode::WITH_ECHO);
    print("\r\n\r\n");
    if (key == key_code::ESCAPE) return false;
  }
  return true;
}

bool Installer::read_drive_letter() {
  for (;;) {
    const uint8_t key = pc_.dos_flush_and_read_key(read_mode::WITH_ECHO);
    if (key == key_code::ESCAPE) return false;
    if (key == key_code::ENTER) return true;
    const auto letter = platform::fold_upper(key);
    if (letter >= 'A' && letter <= 'Z') target_drive = letter;
  }
}

bool Installer::read_delay() {
  size_t position = 0;
  for (;;) {
    const uint8_t key = pc_.dos_flush_and_read_key(read_mode::NO_ECHO);
    if (key == key_code::ESCAPE) return false;
    if (key == key_code::ENTER) return true;
    if (key == key_code::BACKSPACE) {
      if (position == 0) continue;
      delay_text[--position] = ' ';
      print("\b \b");
    } else if (key >= '0' && key <= '9' && position < delay_text.size()) {
      delay_text[position++] = key;
      pc_.dos_put_char(key);
    }
  }
}

}  // namespace kbox::installer
