// Reading a file whole into a DOS memory block and writing it back out, with
// its date and time, in one DOS request each way.
#include <algorithm>

#include "installer/installer.h"
// For text::hex4: the tool takes the using-declaration there for
// platform::hex4 itself.
#include "text/format.h"  // IWYU pragma: keep

namespace kbox::installer {

namespace {

using platform::DosResult;
using platform::SeekOrigin;

constexpr uint32_t PARAGRAPH_BYTES = 16;
// Room beyond the content for the line CONFIG.SYS gets in front: 65 to 80
// bytes, more than the 37 it needs.
constexpr uint16_t SPARE_PARAGRAPHS = 5;
constexpr uint32_t LARGEST_CONTENT = 0xFFFF;

using text::hex4;

}  // namespace

StepResult Installer::file_error(CopyEntry& entry, uint16_t number) {
  pc_.dos_close(entry.handle);
  print_path("File error " + hex4(number) + " reading ", entry);
  return StepResult::STEP_FAILED;
}

StepResult Installer::no_memory(const CopyEntry& entry, uint16_t largest_paragraphs) {
  print_path("Not enough memory (" + hex4(largest_paragraphs) + ") to copy ", entry);
  return StepResult::STEP_FAILED;
}

StepResult Installer::read_entry(CopyEntry& entry, uint8_t drive) {
  entry.path[0] = static_cast<char>(drive);
  print_path("Reading ", entry);
  const DosResult<uint16_t> opened = pc_.dos_open_read(entry.path);
  if (!opened.ok()) {
    if (missing_ok) return StepResult::FILE_MISSING;
    print_path("Can't open file: ", entry);
    return StepResult::STEP_FAILED;
  }
  entry.handle = opened.value;
  const DosResult<platform::DosFileStamp> stamp = pc_.dos_file_stamp(entry.handle);
  entry.file_date = stamp.value.date;
  entry.file_time = stamp.value.time;

  const DosResult<uint32_t> end = pc_.dos_seek(entry.handle, SeekOrigin::end, 0);
  if (!end.ok()) return file_error(entry, end.error);
  if (end.value > LARGEST_CONTENT) return file_error(entry, static_cast<uint16_t>(end.value));
  entry.size = static_cast<uint16_t>(end.value);
  const DosResult<uint32_t> start = pc_.dos_seek(entry.handle, SeekOrigin::start, 0);
  if (!start.ok()) return file_error(entry, start.error);

  const auto paragraphs = static_cast<uint16_t>(entry.size / PARAGRAPH_BYTES + SPARE_PARAGRAPHS);
  const DosResult<uint16_t> block = pc_.dos_allocate(paragraphs);
  if (!block.ok()) {
    pc_.dos_close(entry.handle);
    return no_memory(entry, block.value);
  }
  entry.buffer = block.value;
  entry.paragraphs = paragraphs;

  const DosResult<uint16_t> read = pc_.dos_read(entry.handle, pc_.memory(entry.buffer, entry.size));
  if (!read.ok()) return file_error(entry, read.error);
  if (read.value < entry.size) return file_error(entry, read.value);
  pc_.dos_close(entry.handle);
  return StepResult::STEP_DONE;
}

StepResult Installer::write_entry(CopyEntry& entry, uint8_t drive) {
  entry.path[0] = static_cast<char>(drive);
  print_path("Writing ", entry);
  const DosResult<uint16_t> created = pc_.dos_create(entry.path, platform::file_attribute::ARCHIVE);
  if (!created.ok()) {
    print_path("Can't open file: ", entry);
    return StepResult::STEP_FAILED;
  }
  entry.handle = created.value;
  const DosResult<uint16_t> written =
      pc_.dos_write(entry.handle, pc_.memory(entry.buffer, entry.size));
  if (!written.ok() || written.value < entry.size) {
    // Closing drops the new content; the old file is still whole.
    pc_.dos_close(entry.handle);
    // DOS reports a full disk as a short write without an error: there is
    // no room for the new copy beside the old one, but there may be in its
    // place.
    if (written.ok() && entry.in_place_when_full) return overwrite_in_place(entry);
    print_path("Can't write file: ", entry);
    return StepResult::STEP_FAILED;
  }
  return finish_write(entry);
}

StepResult Installer::overwrite_in_place(CopyEntry& entry) {
  const DosResult<uint16_t> opened = pc_.dos_open_write(entry.path);
  if (!opened.ok()) {
    print_path("Can't write file: ", entry);
    return StepResult::STEP_FAILED;
  }
  entry.handle = opened.value;
  const DosResult<platform::DosFileStamp> old_stamp = pc_.dos_file_stamp(entry.handle);
  if (!write_over(entry.handle, pc_.memory(entry.buffer, entry.size))) {
    // When the growth found no room, the usual failure, the old content is
    // whole again; its date goes back either way.
    if (old_stamp.ok()) pc_.dos_set_file_stamp(entry.handle, old_stamp.value);
    pc_.dos_close(entry.handle);
    print_path("Can't write file: ", entry);
    return StepResult::STEP_FAILED;
  }
  return finish_write(entry);
}

bool Installer::write_over(uint16_t handle, std::span<const uint8_t> content) {
  const DosResult<uint32_t> old_end = pc_.dos_seek(handle, SeekOrigin::end, 0);
  if (!old_end.ok()) return false;
  const size_t kept = std::min<size_t>(old_end.value, content.size());
  // What grows the file goes first: when even that finds no room, the file
  // is cut back to its old length and the old content stays whole.
  if (kept < content.size()) {
    const std::span<const uint8_t> growth = content.subspan(kept);
    const DosResult<uint16_t> grown = pc_.dos_write(handle, growth);
    if (!grown.ok() || grown.value < growth.size()) {
      if (pc_.dos_seek(handle, SeekOrigin::start, static_cast<int32_t>(kept)).ok()) {
        (void)pc_.dos_write(handle, {});
      }
      return false;
    }
  }
  // Then over the old content, which takes no more room. Writing zero bytes
  // ends the file at the pointer: after the new content, never before it.
  if (!pc_.dos_seek(handle, SeekOrigin::start, 0).ok()) return false;
  if (kept > 0) {
    const DosResult<uint16_t> written = pc_.dos_write(handle, content.first(kept));
    if (!written.ok() || written.value < kept) return false;
  }
  return pc_.dos_seek(handle, SeekOrigin::start, static_cast<int32_t>(content.size())).ok() &&
         pc_.dos_write(handle, {}).ok();
}

StepResult Installer::finish_write(CopyEntry& entry) {
  // Not examined: a copy without its source's stamp is still a good copy.
  pc_.dos_set_file_stamp(entry.handle, {.date = entry.file_date, .time = entry.file_time});
  if (pc_.dos_close(entry.handle) != platform::dos_error::NONE) {
    print_path("Can't write file: ", entry);
    return StepResult::STEP_FAILED;
  }
  return StepResult::STEP_DONE;
}

void Installer::release_entries() {
  for (CopyEntry* entry :
       {&driver_entry(), &utility_entry, &installer_entry, &configuration_entry}) {
    if (entry->buffer == 0) continue;
    pc_.dos_free(entry->buffer);
    entry->buffer = 0;
    entry->paragraphs = 0;
  }
}

}  // namespace kbox::installer
