// CONFIG.SYS on the boot disk: created with the DEVICE line, or edited so
// that the line comes first and an older one for the driver is gone.
#include <algorithm>

#include "installer/installer.h"

namespace kbox::installer {

namespace {

constexpr uint16_t NEW_CONTENT_PARAGRAPHS = 4;
constexpr uint32_t PARAGRAPH_BYTES = 16;

}  // namespace

DeviceLine Installer::chosen_device_line() const {
  return device_line(alternate_driver() ? ALTERNATE_TEMPLATE : STANDARD_TEMPLATE, port_text,
                     delay_text);
}

StepResult Installer::update_config_sys() {
  CopyEntry& config = configuration_entry;
  missing_ok = true;
  const StepResult read = read_entry(config, target_drive);
  if (read == StepResult::STEP_FAILED) return read;
  if (read == StepResult::FILE_MISSING) {
    if (create_config_sys() != StepResult::STEP_DONE) return StepResult::STEP_FAILED;
  } else {
    const std::optional<uint16_t> edited = edit_config_content(
        pc_.memory(config.buffer, uint32_t{config.paragraphs} * PARAGRAPH_BYTES), config.size,
        chosen_device_line());
    if (!edited) {
      // Refused before anything is written: the file stays as it is.
      print_path("File too large to modify: ", config);
      return StepResult::STEP_FAILED;
    }
    print("Modifying CONFIG.SYS\r\n");
    config.size = *edited;
  }
  return write_entry(config, target_drive);
}

StepResult Installer::create_config_sys() {
  CopyEntry& config = configuration_entry;
  print("CONFIG.SYS not found -- creating new file\r\n");
  const platform::DosResult<uint16_t> created =
      pc_.dos_create(config.path, platform::file_attribute::ARCHIVE);
  if (!created.ok()) {
    print_path("Can't create file: ", config);
    return StepResult::STEP_FAILED;
  }
  // A new file gets the stamp of its creation; it stays, empty, if what
  // follows fails.
  config.handle = created.value;
  const platform::DosResult<platform::DosFileStamp> stamp = pc_.dos_file_stamp(config.handle);
  config.file_date = stamp.value.date;
  config.file_time = stamp.value.time;
  pc_.dos_close(config.handle);

  const platform::DosResult<uint16_t> block = pc_.dos_allocate(NEW_CONTENT_PARAGRAPHS);
  if (!block.ok()) return no_memory(config, block.value);
  config.buffer = block.value;
  config.paragraphs = NEW_CONTENT_PARAGRAPHS;
  const auto content = new_config_content(chosen_device_line());
  std::copy(content.begin(), content.end(), pc_.memory(config.buffer, content.size()).begin());
  config.size = static_cast<uint16_t>(content.size());
  return StepResult::STEP_DONE;
}

}  // namespace kbox::installer
