/*
 * Serves DOS-style file calls from host directories, one per drive letter, through numbered
 * handles. A path is parsed, its parent directory opened beneath the mounted one and its name
 * matched to a host entry; the open file then sits in a slot of files_ until close. A created file
 * is written under a temporary name and takes its real name in close, whereas an existing file
 * opened for writing changes directly. Stamps and the read-only attribute also wait for close, so
 * a create is complete only once its handle is closed. An optional per-drive budget of free bytes
 * follows file sizes as they change.
 */
#include "machine/dos_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace kbox::machine {

namespace de = platform::dos_error;
using platform::DosFileStamp;
using platform::DosResult;

namespace {

// Transfer counts are returned as uint16_t, so one call moves at most 65535 bytes.
constexpr uint32_t MAX_TRANSFER_BYTES = 0xFFFF;
// The file position is 32 bits wide. Transfers are cut to MAX_POINTER - position, so advancing the
// position cannot wrap.
constexpr uint32_t MAX_POINTER = std::numeric_limits<uint32_t>::max();
constexpr mode_t NEW_FILE_MODE = 0644;
constexpr mode_t WRITE_BITS = 0222;
constexpr int DOS_EPOCH_YEAR = 1980;
constexpr int DOS_LAST_YEAR = DOS_EPOCH_YEAR + 127;
// Month and day count from 1, so the earliest stamp is 1 January 1980 with date 0x21, not 0.
constexpr DosFileStamp EARLIEST_STAMP{.date = (1 << 5) | 1, .time = 0};
// 31 December 2107, 23:59:58: the year field has 7 bits, and seconds are stored in units of two,
// so 29 is the highest.
constexpr DosFileStamp LATEST_STAMP{.date = (127 << 9) | (12 << 5) | 31,
                                    .time = (23 << 11) | (59 << 5) | 29};

// Does not mask: each value must already fit its field, or it would spill into the one above. The
// year clamps in dos_stamp_from_host_time see to that for the 7-bit year.
uint16_t bits(int value, int shift) { return static_cast<uint16_t>(value << shift); }

// Either case gives the same index, so 'c' and 'C' are both 2. The index selects the entry in
// drives_ and free_bytes_.
std::optional<uint8_t> drive_index(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  return static_cast<uint8_t>(letter - 'A');
}

uint16_t read_error(int host_errno) {
  return host_errno == EIO ? de::READ_FAULT : de::GENERAL_FAILURE;
}

// DOS reports a full disk as a short write, not as an error.
bool disk_full(int host_errno) {
  return host_errno == ENOSPC || host_errno == EDQUOT || host_errno == EFBIG;
}

// A size that cannot be read counts as 0; the callers use it for the free space budget.
uint64_t host_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint16_t write_error(int host_errno) {
  if (host_errno == EIO) return de::WRITE_FAULT;
  if (host_errno == EROFS || host_errno == EACCES || host_errno == EPERM) return de::ACCESS_DENIED;
  return de::GENERAL_FAILURE;
}

// Only plain files are files to DOS: no links, directories, FIFOs or device
// nodes, and opening one of those could block or act on a device.
uint16_t check_plain_file(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return dos_error_for_open(errno);
  }
  return S_ISREG(st.st_mode) ? de::NONE : de::ACCESS_DENIED;
}

// The same check on what was opened, in case the entry changed in between.
DosResult<UniqueFd> opened_plain_file(int fd) {
  // errno still belongs to the openat whose result was passed in, so it has to be read before any
  // other call.
  if (fd < 0) return {dos_error_for_open(errno), {}};
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {de::ACCESS_DENIED, {}};
  // Clears the O_NONBLOCK that open_existing set for the open; F_SETFL leaves the access mode as
  // it is.
  if (::fcntl(owned.get(), F_SETFL, 0) != 0) return {de::GENERAL_FAILURE, {}};
  return {de::NONE, std::move(owned)};
}

}  // namespace

// Packs local time into the two DOS words, clamping years outside 1980 to 2107. For 4 July 1996,
// 13:45:31, the date is 16<<9 | 7<<5 | 4 = 0x20E4 and the time is 13<<11 | 45<<5 | 15 = 0x6DAF;
// the odd second is lost.
DosFileStamp dos_stamp_from_host_time(std::time_t host_time) {
  std::tm local{};
  if (::localtime_r(&host_time, &local) == nullptr) return EARLIEST_STAMP;
  const int year = local.tm_year + 1900;
  if (year < DOS_EPOCH_YEAR) return EARLIEST_STAMP;
  if (year > DOS_LAST_YEAR) return LATEST_STAMP;
  const int second = std::min(local.tm_sec, 59);  // a leap second
  return {
      .date = static_cast<uint16_t>(bits(year - DOS_EPOCH_YEAR, 9) | bits(local.tm_mon + 1, 5) |
                                    bits(local.tm_mday, 0)),
      .time = static_cast<uint16_t>(bits(local.tm_hour, 11) | bits(local.tm_min, 5) |
                                    bits(second / 2, 0)),
  };
}

// Unpacks the fields as local time; 0x20E4 gives tm_year 16 + 1980 - 1900 = 96. Fields out of
// range are not refused, since mktime normalizes them: a date of 0 (month 0, day 0) becomes 30
// November 1979.
std::time_t host_time_from_dos_stamp(DosFileStamp stamp) {
  std::tm local{};
  local.tm_year = (stamp.date >> 9) + DOS_EPOCH_YEAR - 1900;
  local.tm_mon = ((stamp.date >> 5) & 0x0F) - 1;
  local.tm_mday = stamp.date & 0x1F;
  local.tm_hour = stamp.time >> 11;
  local.tm_min = (stamp.time >> 5) & 0x3F;
  local.tm_sec = (stamp.time & 0x1F) * 2;
  // A stamp does not say whether summer time applied, so mktime works it out for that date.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// Goes through close rather than just dropping the descriptors, so files still open get their
// stamp and created ones their real name. Errors have nobody to go to here and are dropped.
DosFiles::~DosFiles() {
  for (uint16_t slot = 0; slot < MAX_OPEN_FILES; ++slot) {
    if (files_[slot]) close(static_cast<uint16_t>(FIRST_FILE_HANDLE + slot));
  }
}

Result<void> DosFiles::mount(char letter, const std::filesystem::path& dir) {
  const std::optional<uint8_t> drive = drive_index(letter);
  if (!drive) {
    return Error{ErrorKind::usage, "'" + std::string(1, letter) + "' is not a drive letter"};
  }
  // The directory is held open for as long as the drive is mounted, and paths are resolved from
  // this descriptor, not from the host path again.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved first, because building the message may change errno.
    const int error = errno;
    const std::string where = std::string(1, static_cast<char>('A' + *drive)) + ": " + dir.string();
    if (error == ENOENT) return Error{ErrorKind::usage, where + ": no such folder", error};
    if (error == ENOTDIR) return Error{ErrorKind::usage, where + ": not a folder", error};
    return Error{ErrorKind::usage,
                 where + ": " + std::error_code(error, std::generic_category()).message(), error};
  }
  drives_[*drive] = std::move(fd);
  // The first drive mounted becomes the current one; later mounts leave the choice alone.
  if (!any_mounted_) current_drive_ = *drive;
  any_mounted_ = true;
  return {};
}

bool DosFiles::mounted(char letter) const {
  const std::optional<uint8_t> drive = drive_index(letter);
  return drive && drives_[*drive].valid();
}

Result<void> DosFiles::set_current(char letter) {
  if (!mounted(letter)) {
    return Error{ErrorKind::usage, "drive " + std::string(1, letter) + ": is not mounted"};
  }
  // mounted has already shown that the letter gives an index, so the optional holds a value.
  current_drive_ = *drive_index(letter);
  return {};
}

// Handles are FIRST_FILE_HANDLE plus the slot number. The pointer leads into files_ and is good
// until close resets that slot. Null means the handle is out of range or not open.
DosFiles::OpenFile* DosFiles::file(uint16_t handle) {
  if (handle < FIRST_FILE_HANDLE || handle >= FIRST_FILE_HANDLE + MAX_OPEN_FILES) return nullptr;
  std::optional<OpenFile>& slot = files_[handle - FIRST_FILE_HANDLE];
  return slot ? &*slot : nullptr;
}

// Takes the lowest free slot, so a closed handle's number is soon used again.
DosResult<uint16_t> DosFiles::add_handle(OpenFile opened) {
  for (uint16_t slot = 0; slot < MAX_OPEN_FILES; ++slot) {
    if (!files_[slot]) {
      files_[slot] = std::move(opened);
      return {de::NONE, static_cast<uint16_t>(FIRST_FILE_HANDLE + slot)};
    }
  }
  return {de::TOO_MANY_OPEN_FILES, 0};
}

// Leaves the last component in `name` and the drive index in `drive`, and returns the directory
// that holds it. Both outputs are meaningful only when the result is ok, as a path that fails to
// parse leaves them unset.
DosResult<UniqueFd> DosFiles::open_parent(std::string_view path, PathIntent intent,
                                          std::string& name, uint8_t& drive) const {
  DosResult<DosPath> parsed = parse_dos_path(path, current_drive_, intent);
  if (!parsed.ok()) return {parsed.error, {}};
  const UniqueFd& root = drives_[parsed.value.drive];
  if (!root.valid()) return {de::PATH_NOT_FOUND, {}};
  name = std::move(parsed.value.name);
  drive = parsed.value.drive;
  return open_directory(root.get(), parsed.value.directories);
}

// Makes the temporary file beside the entry it may replace, which keeps the later rename within
// one directory. The entry itself is only inspected here: it must be a plain file with at least
// one write bit, and its mode is carried over.
DosResult<UniqueFd> DosFiles::create_in(int dir_fd, const std::string& name,
                                        std::string& temporary) {
  mode_t mode = NEW_FILE_MODE;
  struct stat old {};
  const bool exists = ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // Only a missing entry means a new file; another failure could hide a file that must not be
  // replaced.
  if (!exists && errno != ENOENT) return {dos_error_for_open(errno), {}};
  if (exists) {
    if (const uint16_t error = check_plain_file(dir_fd, name); error != de::NONE) return {error, {}};
    // The process may run as root, which could replace read-only files.
    if ((old.st_mode & WRITE_BITS) == 0) return {de::ACCESS_DENIED, {}};
    mode = old.st_mode & 07777;
  }
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For A.TXT in process 1234 the first name is .A.TXT.new-1234-0. The counter is shared by all
    // instances, so two creates of one name get different temporaries.
    temporary = "." + name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::openat(dir_fd, temporary.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, NEW_FILE_MODE);
    // O_EXCL refuses a name already taken, perhaps left by an earlier run, and the next counter
    // value is tried.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return {dos_error_for_open(errno), {}};
    UniqueFd owned(fd);
    // The umask must not make a new file read-only to DOS; a replaced file
    // keeps its mode and, where allowed, its owner.
    if (::fchmod(owned.get(), mode) != 0) {
      ::unlinkat(dir_fd, temporary.c_str(), 0);
      return {de::ACCESS_DENIED, {}};
    }
    if (exists && ::fchown(owned.get(), old.st_uid, old.st_gid) != 0) {
      // Only root may give a file to another owner: for anyone else the
      // new file stays the caller's.
    }
    return {de::NONE, std::move(owned)};
  }
  return {de::ACCESS_DENIED, {}};
}

DosResult<uint16_t> DosFiles::create(std::string_view path, uint8_t attribute) {
  // add_handle would also refuse when full, but by then a temporary file would exist with no
  // handle whose close could rename or remove it.
  if (std::none_of(files_.begin(), files_.end(), [](const auto& f) { return !f; })) {
    return {de::TOO_MANY_OPEN_FILES, 0};  // before anything is made
  }
  std::string name;
  uint8_t drive = 0;
  DosResult<UniqueFd> dir = open_parent(path, PathIntent::create, name, drive);
  if (!dir.ok()) return {dir.error, 0};
  // Uses the matching entry's own host spelling, so that the rename at close replaces that entry
  // instead of adding a second one.
  const std::string host_name = find_entry(dir.value.get(), name).value_or(name);
  OpenFile opened;
  DosResult<UniqueFd> fd = create_in(dir.value.get(), host_name, opened.temporary);
  if (!fd.ok()) return {fd.error, 0};
  opened.fd = std::move(fd.value);
  opened.drive = drive;
  // Kept open until close, which renames relative to it.
  opened.dir = std::move(dir.value);
  opened.name = host_name;
  opened.writable = true;
  opened.read_only_at_close = (attribute & platform::file_attribute::READ_ONLY) != 0;
  return add_handle(std::move(opened));
}

// Finds the host entry, checks it, opens it and checks again what was opened. `access` is O_RDONLY
// or O_WRONLY.
DosResult<UniqueFd> DosFiles::open_existing(std::string_view path, int access, uint8_t& drive) {
  std::string name;
  DosResult<UniqueFd> dir = open_parent(path, PathIntent::open, name, drive);
  if (!dir.ok()) return {dir.error, {}};
  const std::optional<std::string> host_name = find_entry(dir.value.get(), name);
  if (!host_name) return {de::FILE_NOT_FOUND, {}};
  if (const uint16_t error = check_plain_file(dir.value.get(), *host_name); error != de::NONE) {
    return {error, {}};
  }
  // O_NONBLOCK keeps the open from waiting if a FIFO took the name after the check; O_NOFOLLOW
  // refuses a link that did.
  return opened_plain_file(
      ::openat(dir.value.get(), host_name->c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

DosResult<uint16_t> DosFiles::open_read(std::string_view path) {
  uint8_t drive = 0;
  DosResult<UniqueFd> fd = open_existing(path, O_RDONLY, drive);
  if (!fd.ok()) return {fd.error, 0};
  OpenFile opened;
  opened.fd = std::move(fd.value);
  return add_handle(std::move(opened));
}

DosResult<uint16_t> DosFiles::open_write(std::string_view path) {
  uint8_t drive = 0;
  DosResult<UniqueFd> fd = open_existing(path, O_WRONLY, drive);
  if (!fd.ok()) return {fd.error, 0};
  // The process may run as root, which could write into read-only files.
  struct stat st {};
  if (::fstat(fd.value.get(), &st) != 0 || (st.st_mode & WRITE_BITS) == 0) {
    return {de::ACCESS_DENIED, 0};
  }
  OpenFile opened;
  opened.fd = std::move(fd.value);
  opened.drive = drive;
  opened.readable = false;
  opened.writable = true;
  // No temporary here: writes reach the file at once, and close syncs it instead of renaming.
  opened.in_place = true;
  return add_handle(std::move(opened));
}

DosResult<uint16_t> DosFiles::read(uint16_t handle, std::span<uint8_t> buffer) {
  OpenFile* f = file(handle);
  if (f == nullptr) return {de::INVALID_HANDLE, 0};
  if (!f->readable) return {de::ACCESS_DENIED, 0};
  // At position 0xFFFFFFF0, at most 15 bytes are read; at the very end of the range, 0 bytes and
  // no error.
  const size_t wanted =
      std::min<size_t>({buffer.size(), MAX_TRANSFER_BYTES, MAX_POINTER - f->position});
  size_t done = 0;
  while (done < wanted) {
    const ssize_t n = ::pread(f->fd.get(), buffer.data() + done, wanted - done,
                              static_cast<off_t>(f->position) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {read_error(errno), 0};
    // End of file gives a short count, not an error. The position moves only after the loop, so a
    // failed read leaves it where it was.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  f->position += static_cast<uint32_t>(done);
  return {de::NONE, static_cast<uint16_t>(done)};
}

DosResult<uint16_t> DosFiles::write(uint16_t handle, std::span<const uint8_t> data) {
  OpenFile* f = file(handle);
  if (f == nullptr) return {de::INVALID_HANDLE, 0};
  if (!f->writable) return {de::ACCESS_DENIED, 0};
  const uint64_t size = host_size(f->fd.get());
  // A write of no bytes sets the file's length to the position. With 1000 bytes and position 400,
  // the file is cut and 600 bytes return to the budget; a position past the end lengthens it.
  if (data.empty()) {
    if (::ftruncate(f->fd.get(), static_cast<off_t>(f->position)) != 0) {
      return {write_error(errno), 0};
    }
    resize_used(f->drive, size, f->position);
    return {de::NONE, 0};
  }
  const size_t wanted =
      std::min<size_t>({data.size(), MAX_TRANSFER_BYTES, MAX_POINTER - f->position});
  // Cuts the request to the drive's budget before the host is asked, so an exhausted budget looks
  // just like a full host disk: a short count without an error.
  const size_t fits = fitting(*f, size, wanted);
  size_t done = 0;
  while (done < fits) {
    const ssize_t n = ::pwrite(f->fd.get(), data.data() + done, fits - done,
                               static_cast<off_t>(f->position) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && disk_full(errno)) break;
    if (n < 0) {
      f->fell_short = true;
      return {write_error(errno), 0};
    }
    done += static_cast<size_t>(n);
  }
  // Remembered until close, where put_in_place then discards a created file rather than replace
  // the old one with incomplete data.
  if (done < wanted) f->fell_short = true;
  // Only growth is charged: 200 bytes written at 900 in a file of 1000 take 100 from the budget. A
  // gap left by seeking past the end counts as growth too.
  resize_used(f->drive, size, std::max<uint64_t>(size, uint64_t{f->position} + done));
  f->position += static_cast<uint32_t>(done);
  return {de::NONE, static_cast<uint16_t>(done)};
}

// Works in 64 bits, so base plus offset cannot wrap before the range check. With a size of 100, an
// offset of -30 from the end gives 70. A target past the end is allowed and does not change the
// file; a refused one leaves the position alone.
DosResult<uint32_t> DosFiles::seek(uint16_t handle, platform::SeekOrigin origin, int32_t offset) {
  OpenFile* f = file(handle);
  if (f == nullptr) return {de::INVALID_HANDLE, 0};
  int64_t base = 0;
  switch (origin) {
    case platform::SeekOrigin::start:
      break;
    case platform::SeekOrigin::current:
      base = f->position;
      break;
    case platform::SeekOrigin::end: {
      struct stat st {};
      if (::fstat(f->fd.get(), &st) != 0) return {de::GENERAL_FAILURE, 0};
      base = st.st_size;
      break;
    }
    default:
      return {de::INVALID_FUNCTION, 0};
  }
  const int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(MAX_POINTER)) return {de::INVALID_FUNCTION, 0};
  f->position = static_cast<uint32_t>(target);
  return {de::NONE, f->position};
}

// Applies what was put off while the file was open, and reports the first error. Later steps still
// run after a failure, and the slot is freed whatever happens, so the handle cannot be closed a
// second time.
uint16_t DosFiles::close(uint16_t handle) {
  OpenFile* f = file(handle);
  if (f == nullptr) return de::INVALID_HANDLE;
  uint16_t error = de::NONE;
  // Set after the last write, which would have changed the time again, and before the rename, so a
  // created file appears under its name already stamped. The access time is left alone.
  if (f->stamp) {
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                               {.tv_sec = host_time_from_dos_stamp(*f->stamp), .tv_nsec = 0}};
    if (::futimens(f->fd.get(), times) != 0) error = de::ACCESS_DENIED;
  }
  if (f->read_only_at_close) {
    struct stat st {};
    if (::fstat(f->fd.get(), &st) != 0 ||
        ::fchmod(f->fd.get(), st.st_mode & 07777 & ~WRITE_BITS) != 0) {
      error = de::ACCESS_DENIED;
    }
  }
  if (!f->temporary.empty()) {
    const uint16_t placed = put_in_place(*f);
    if (error == de::NONE) error = placed;
  }
  if (f->in_place && ::fsync(f->fd.get()) != 0 && error == de::NONE) error = de::WRITE_FAULT;
  // put_in_place has already closed a created file's descriptor, hence the test for a valid one.
  if (f->fd.valid() && f->fd.close() != 0 && error == de::NONE) error = de::WRITE_FAULT;
  files_[handle - FIRST_FILE_HANDLE].reset();
  return error;
}

// Gives the finished temporary its real name, or removes it and leaves the old file as it was. The
// data is synced before the rename, so that the name does not come to stand for contents that are
// not yet on disk.
uint16_t DosFiles::put_in_place(OpenFile& f) {
  const int dir = f.dir.get();
  const uint64_t size = host_size(f.fd.get());
  // The old file's room is free again once it is replaced, unless another
  // link keeps it.
  struct stat old {};
  const uint64_t old_size = ::fstatat(dir, f.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    old.st_nlink == 1
                                ? static_cast<uint64_t>(old.st_size)
                                : 0;
  const bool whole = !f.fell_short && ::fsync(f.fd.get()) == 0;
  // A statement of its own, so that the descriptor is closed even when the file fell short or the
  // sync failed.
  const bool closed = f.fd.close() == 0;
  if (whole && closed && ::renameat(dir, f.temporary.c_str(), dir, f.name.c_str()) == 0) {
    (void)::fsync(dir);
    // The new file's bytes were charged as they were written, so only the old ones are returned.
    // Replacing 300 bytes with 500 took 500 and gives back 300, a net 200.
    resize_used(f.drive, old_size, 0);
    return de::NONE;
  }
  ::unlinkat(dir, f.temporary.c_str(), 0);
  // The temporary is gone, so everything charged for it is returned.
  resize_used(f.drive, size, 0);
  return de::WRITE_FAULT;
}

// Sets the budget outright, replacing an earlier one. The drive need not be mounted; a drive never
// given a budget is bounded by the host alone.
bool DosFiles::limit_free_space(char letter, uint64_t bytes) {
  const std::optional<uint8_t> drive = drive_index(letter);
  if (!drive) return false;
  free_bytes_[*drive] = bytes;
  return true;
}

// How many of `wanted` bytes the budget allows. Room reaches to size + free: with size 1000, 50
// free and position 980, a write of 100 would end at 1080, 30 too far, so 70 fit. A position at or
// past that limit gets 0.
size_t DosFiles::fitting(const OpenFile& f, uint64_t size, size_t wanted) const {
  const std::optional<uint64_t>& free = free_bytes_[f.drive];
  const uint64_t end = uint64_t{f.position} + wanted;
  if (!free || end <= size + *free) return wanted;
  const uint64_t over = end - (size + *free);
  return over >= wanted ? 0 : wanted - static_cast<size_t>(over);
}

// Moves the budget by the change in one file's size, stopping at 0 when growth exceeds what is
// left.
void DosFiles::resize_used(uint8_t drive, uint64_t before, uint64_t after) {
  std::optional<uint64_t>& free = free_bytes_[drive];
  if (!free) return;
  *free = after > before ? *free - std::min(*free, after - before) : *free + (before - after);
}

DosResult<DosFileStamp> DosFiles::file_stamp(uint16_t handle) {
  OpenFile* f = file(handle);
  if (f == nullptr) return {de::INVALID_HANDLE, {}};
  // A stamp that was set but waits for close is what the caller must read back, not the host's
  // time.
  if (f->stamp) return {de::NONE, *f->stamp};
  struct stat st {};
  if (::fstat(f->fd.get(), &st) != 0) return {de::GENERAL_FAILURE, {}};
  return {de::NONE, dos_stamp_from_host_time(st.st_mtim.tv_sec)};
}

// Only recorded here, and a second call replaces the first; close puts it on the file.
uint16_t DosFiles::set_file_stamp(uint16_t handle, DosFileStamp stamp) {
  OpenFile* f = file(handle);
  if (f == nullptr) return de::INVALID_HANDLE;
  f->stamp = stamp;
  return de::NONE;
}

}  // namespace kbox::machine
