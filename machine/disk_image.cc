#include "machine/disk_image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kbox::machine {

namespace {

// The image as every message here names it: "image PATH", with the path as
// it was given.
std::string named_image(const std::string& path) { return "image " + path; }

std::string open_error(const std::string& path, int error) {
  switch (error) {
    case ENOENT: return named_image(path) + " does not exist";
    case EACCES:
    case EPERM: return named_image(path) + ": permission denied";
    case EISDIR: return named_image(path) + " is a directory";
    case EROFS: return named_image(path) + " is on a read-only file system";
    case ENOTDIR: return named_image(path) + " cannot be opened: a folder on its path is a file";
    default: return named_image(path) + " cannot be opened: " + std::strerror(error);
  }
}

Error unusable_image(std::string message, int host_error = 0) {
  return {ErrorKind::no_image, std::move(message), host_error};
}

// The kernel's own files (/sys, /proc and their kin): some read as a size and
// bytes, but none is a disk, and writing one changes the system.
bool kernel_file_system(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case SYSFS_MAGIC:
    case PROC_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC: return true;
    default: return false;
  }
}

}  // namespace

bool is_kernel_file(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && kernel_file_system(fs);
}

namespace {

// The container format of the file open on `fd`, by the magic at its start.
std::optional<std::string> container_format(int fd) {
  std::array<uint8_t, 72> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got < static_cast<ssize_t>(head.size())) return std::nullopt;
  const auto at = [&head](size_t offset, std::string_view magic) {
    return std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
  };
  const auto be32 = [&head](size_t offset) {
    return uint32_t{head[offset]} << 24 | uint32_t{head[offset + 1]} << 16 |
           uint32_t{head[offset + 2]} << 8 | head[offset + 3];
  };
  if (at(0, "QFI\xFB") && be32(4) >= 1 && be32(4) <= 3) return "qcow2";
  if (at(0, "KDMV")) return "VMDK";
  if (at(0x40, "\x7F\x10\xDA\xBE")) return "VDI";
  if (at(0, "conectix")) return "VHD";
  if (at(0, "vhdxfile")) return "VHDX";
  return std::nullopt;
}

std::string kernel_file_refusal(const std::string& path) {
  return named_image(path) + " is a file of the kernel's (/sys, /proc), not a disk";
}

// What a device says of itself: its size, once its sectors are known to be
// the drive's 512 bytes.
Result<uint64_t> device_size(int fd, const std::string& path) {
  int logical = 0;
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKSSZGET, &logical) != 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    const int error = errno;
    return unusable_image(named_image(path) + " cannot be measured: " + std::strerror(error),
                          error);
  }
  if (logical != static_cast<int>(SECTOR_BYTES)) {
    return unusable_image(named_image(path) + " has sectors of " + std::to_string(logical) +
                          " bytes; a drive here has sectors of 512 bytes");
  }
  return bytes;
}

// Permission to write refused, or a read-only file system, while reading is
// allowed: the image can be used read-only, and the message says how.
bool readable_only(const std::string& path, int error) {
  if (error != EACCES && error != EPERM && error != EROFS) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Error create_error(const std::string& path, int error) {
  if (error == ENOENT) {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    return {ErrorKind::cant_create,
            named_image(path) + " cannot be created: the folder " + folder + " does not exist",
            error};
  }
  return {ErrorKind::cant_create, named_image(path) + " cannot be created: " + std::strerror(error),
          error};
}

}  // namespace

DiskImage::DiskImage(int fd, std::string path, uint64_t sector_count, ImageAccess access,
                     uint64_t size_bytes, bool block_device, bool holes_possible)
    : fd_(fd),
      path_(std::move(path)),
      sector_count_(sector_count),
      access_(access),
      size_bytes_(size_bytes),
      block_device_(block_device),
      holes_possible_(holes_possible && access == ImageAccess::read_write) {}

std::optional<uint64_t> block_device_bytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  uint64_t bytes = 0;
  const bool known = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
  ::close(fd);
  return known ? std::optional(bytes) : std::nullopt;
}

std::optional<std::string> container_format(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> format = container_format(fd);
  ::close(fd);
  return format;
}

namespace {
// Enough for any image a run makes; a hole found when this many are known is
// not remembered (the file is asked again), and one split by data written
// into it then is no longer counted on.
constexpr std::size_t MAX_ZERO_RANGES = 4096;

// The first of `ranges` that ends past `lba` (it holds `lba` if it starts at
// or before it).
template <typename Ranges>
auto zero_range_of(Ranges& ranges, uint64_t lba) {
  return std::upper_bound(ranges.begin(), ranges.end(), lba,
                          [](uint64_t l, const auto& r) { return l < r.second; });
}

bool all_zero(std::span<const uint8_t, SECTOR_BYTES> sector) {
  uint8_t any = 0;
  for (uint8_t b : sector) any |= b;
  return any == 0;
}
}  // namespace

bool DiskImage::known_zero(uint64_t lba) const {
  const auto it = zero_range_of(zero_ranges_, lba);
  return it != zero_ranges_.end() && it->first <= lba;
}

// Asked of the file one sector at a time, when a sector is to be written
// where nothing is known yet, and never for the whole file: where the file
// has data, finding where that data ends means walking all of it (tmpfs
// walks its page cache, 15 ms for a full 504 MB image), while where data
// starts after a given offset is found at once. A hole found is remembered
// to its end, sector by sector from then on.
bool DiskImage::in_hole(uint64_t lba) {
  if (known_zero(lba)) return true;
  if (!holes_possible_) return false;
  const auto at = static_cast<off_t>(lba * SECTOR_BYTES);
  off_t data = ::lseek(fd_, at, SEEK_DATA);
  if (data < 0 && errno == ENXIO) data = static_cast<off_t>(sector_count_ * SECTOR_BYTES);
  if (data < 0) {  // a file system that cannot tell: no holes known
    holes_possible_ = false;
    return false;
  }
  const uint64_t end =
      std::min<uint64_t>(static_cast<uint64_t>(data) / SECTOR_BYTES, sector_count_);
  if (end <= lba) return false;  // data in the sector
  remember_zero(lba, end);
  return true;
}

void DiskImage::remember_zero(uint64_t first, uint64_t end) {
  auto it = zero_range_of(zero_ranges_, first);
  // The hole may reach ranges already known in it: they become one.
  while (it != zero_ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = zero_ranges_.erase(it);
  }
  if (zero_ranges_.size() < MAX_ZERO_RANGES) zero_ranges_.insert(it, {first, end});
}

void DiskImage::forget_zero(uint64_t lba) {
  const auto it = zero_range_of(zero_ranges_, lba);
  if (it == zero_ranges_.end() || it->first > lba) return;
  const auto [first, end] = *it;
  if (first == lba) {
    it->first = lba + 1;
    if (it->first == end) zero_ranges_.erase(it);
  } else if (lba + 1 == end) {
    it->second = lba;
  } else if (zero_ranges_.size() < MAX_ZERO_RANGES) {
    it->second = lba;
    zero_ranges_.insert(it + 1, {lba + 1, end});
  } else {
    zero_ranges_.erase(it);  // the rest of the range is no longer counted on
  }
}

DiskImage::~DiskImage() {
  (void)flush();  // a run that wants to know has flushed already
  ::close(fd_);
}

Result<OpenedImage> DiskImage::open(const std::string& path, uint64_t sector_count,
                                    ImageAccess access) {
  // Without O_NONBLOCK, opening a FIFO to read would wait for a writer that
  // never comes; a regular file ignores the flag.
  int flags =
      (access == ImageAccess::read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Refused before it is opened: opening some of them is already an act.
  if (is_kernel_file(path)) return unusable_image(kernel_file_refusal(path));
  // A block device is opened exclusively, as a file system mounts it: the
  // kernel refuses it while mounted, or held so by another program.
  struct stat st {};
  const bool device = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  if (device) flags |= O_EXCL;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    if (device && error == EBUSY) {
      return Error{ErrorKind::in_use,
                   named_image(path) + " is in use (mounted, or held by another program)", error};
    }
    if (access == ImageAccess::read_write && readable_only(path, error)) {
      return unusable_image(named_image(path) +
                                (error == EROFS ? " is on a read-only file system"
                                                : " cannot be written (permission denied)") +
                                "; add ,readonly to use it without writing (--drive " + path +
                                ",readonly)",
                            error);
    }
    return unusable_image(open_error(path, error), error);
  }
  return attach(fd, path, sector_count, access);
}

Result<OpenedImage> DiskImage::create(const std::string& path, uint64_t sector_count,
                                      ImageAccess access) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) return open(path, sector_count, access);
  // Sized under a temporary name: a size the file system or a file-size
  // limit refuses leaves nothing behind that a later run would refuse.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return create_error(path, errno);
  // Locked before it has its name, so nobody attaches it while it is empty.
  (void)lock_image(fd, ImageAccess::read_write);
  const auto size_bytes = static_cast<off_t>(sector_count * SECTOR_BYTES);
  if (::ftruncate(fd, size_bytes) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return Error{ErrorKind::cant_create,
                 named_image(path) + " cannot be created with " + std::to_string(size_bytes) +
                     " bytes: " + std::strerror(error),
                 error};
  }
  // Put in place only where no file stands: one made meanwhile is opened.
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    if (error == EEXIST) return open(path, sector_count, access);
    return create_error(path, error);
  }
  ::unlink(temporary.c_str());
  // A reader made the file, and shares it from now on.
  Result<OpenedImage> result = attach(fd, path, sector_count, access);
  if (result) result->created = true;
  return result;
}

namespace {

// The size of the open file or device, or why it cannot be a drive's disk.
Result<uint64_t> usable_size(int fd, const std::string& path, const struct stat& info) {
  struct statfs fs {};
  if (S_ISDIR(info.st_mode)) return unusable_image(named_image(path) + " is a directory");
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    return unusable_image(named_image(path) + " is not a regular file or a block device");
  }
  if (::fstatfs(fd, &fs) == 0 && kernel_file_system(fs)) {
    return unusable_image(kernel_file_refusal(path));
  }
  if (S_ISBLK(info.st_mode)) return device_size(fd, path);
  if (const std::optional<std::string> format = container_format(fd)) {
    return unusable_image(named_image(path) + " is a " + *format +
                          " image, not a raw one (qemu-img convert -O raw " + path +
                          " IMAGE makes one)");
  }
  return static_cast<uint64_t>(info.st_size);
}

Result<void> lock_for(int fd, const std::string& path, ImageAccess access) {
  const LockOutcome locked = lock_image(fd, access);
  switch (locked.refusal) {
    case LockRefusal::none: return {};
    case LockRefusal::flock_held:
      return Error{ErrorKind::in_use, named_image(path) + " is in use by another program"};
    case LockRefusal::ranges_held:
      return Error{ErrorKind::in_use,
                   named_image(path) + " is in use by another program (an emulator?)"};
    case LockRefusal::failed:
      return unusable_image(named_image(path) + " cannot be locked: " + std::strerror(locked.error),
                            locked.error);
  }
  return {};
}

// The size of the open `fd`, locked for `access`, or why it will not do as
// the image of `sector_count` sectors.
Result<uint64_t> checked_size(int fd, const std::string& path, uint64_t sector_count,
                              ImageAccess access, const struct stat& info) {
  Result<uint64_t> size_bytes = usable_size(fd, path, info);
  if (!size_bytes) return size_bytes;
  if (Result<void> locked = lock_for(fd, path, access); !locked) return std::move(locked).error();
  const uint64_t wanted_bytes = sector_count * SECTOR_BYTES;
  if (*size_bytes < wanted_bytes) {
    return unusable_image(named_image(path) + " is " + std::to_string(*size_bytes) +
                          " bytes, shorter than the " + std::to_string(wanted_bytes) +
                          " bytes of its geometry");
  }
  return size_bytes;
}

}  // namespace

Result<OpenedImage> DiskImage::attach(int fd, const std::string& path, uint64_t sector_count,
                                      ImageAccess access) {
  struct stat info {};
  const int examined = ::fstat(fd, &info) == 0 ? 0 : errno;
  Result<uint64_t> size_bytes =
      examined != 0
          ? unusable_image(named_image(path) + " cannot be examined: " + std::strerror(examined),
                           examined)
          : checked_size(fd, path, sector_count, access, info);
  if (!size_bytes) {
    ::close(fd);
    return std::move(size_bytes).error();
  }
  // A device has no holes, and what SEEK_DATA says of one is not to be
  // counted on: every sector of it is written as asked. A file with as many
  // blocks as bytes has none either.
  const bool device = S_ISBLK(info.st_mode);
  const bool holes_possible =
      !device && static_cast<uint64_t>(info.st_blocks) * 512 < static_cast<uint64_t>(info.st_size);
  OpenedImage opened;
  opened.image.reset(
      new DiskImage(fd, path, sector_count, access, *size_bytes, device, holes_possible));
  return opened;
}

Error DiskImage::host_failure(int error) {
  return {ErrorKind::io_error, std::strerror(error), error};
}

// The file was at least the geometry's size when it was attached; shorter
// now, another program cut it while we hold it.
Error DiskImage::cut_short() {
  // A device cannot shrink; it ended early all the same.
  if (block_device_) return host_failure(EIO);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return host_failure(errno);
  return cut_to(info.st_size);
}

Error DiskImage::cut_to(int64_t bytes) const {
  return {ErrorKind::io_error,
          "the file was cut short to " + std::to_string(bytes) + " bytes while in use, below the " +
              std::to_string(sector_count_ * SECTOR_BYTES) + " bytes of its geometry"};
}

Error DiskImage::past_the_end(uint64_t lba) const {
  return {ErrorKind::usage,
          "sector " + std::to_string(lba) + " is past the end of " + named_image(path_)};
}

Result<void> DiskImage::file_holds(uint64_t lba) {
  if (block_device_) return {};  // its size was measured when attached
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return host_failure(errno);
  if (static_cast<uint64_t>(info.st_size) >= (lba + 1) * SECTOR_BYTES) return {};
  return cut_to(info.st_size);
}

Result<void> DiskImage::read_sector(uint64_t lba, std::span<uint8_t, SECTOR_BYTES> sector) {
  if (lba >= sector_count_) return past_the_end(lba);
  std::size_t done = 0;
  while (done < SECTOR_BYTES) {
    const ssize_t got = ::pread(fd_, sector.data() + done, SECTOR_BYTES - done,
                                static_cast<off_t>(lba * SECTOR_BYTES + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return host_failure(errno);
    if (got == 0) return cut_short();
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<void> DiskImage::journal_write(uint64_t lba, std::span<const uint8_t, SECTOR_BYTES> sector) {
  std::array<uint8_t, SECTOR_BYTES> now{};
  if (Result<void> read = read_sector(lba, now); !read) return read;
  if (std::equal(now.begin(), now.end(), sector.begin())) return {};  // nothing changes
  Result<void> told = journal_->before_write(lba, now, sector);
  if (told) return told;
  // It was the journal that failed, whatever it says; one that knows no
  // cause failed all the same.
  Error refused = std::move(told).error();
  refused.kind = ErrorKind::backup_failed;
  if (refused.host_error == 0) refused.host_error = EIO;
  return refused;
}

Result<void> DiskImage::write_sector(uint64_t lba, std::span<const uint8_t, SECTOR_BYTES> sector) {
  if (lba >= sector_count_) return past_the_end(lba);
  if (read_only()) return Error{ErrorKind::usage, named_image(path_) + " is attached read-only"};
  // A write past the end would make the file long again around a hole where
  // the cut sectors were: the cut is reported instead, skipped zeros too.
  if (Result<void> holds = file_holds(lba); !holds) return holds;
  const bool holes_known = holes_possible_ || !zero_ranges_.empty();
  const bool zeros = holes_known && all_zero(sector);
  if (zeros && in_hole(lba)) return {};  // it reads as zeros already
  // What the sector held reaches the journal before the sector changes.
  if (journal_ != nullptr) {
    if (Result<void> told = journal_write(lba, sector); !told) return told;
  }
  if (holes_known && !zeros) {
    // The hole the sector lies in is found before data lands in it: after,
    // the file tells its holes by whole blocks, and the zeros beside the
    // sector in its block would no longer be known as such.
    if (holes_possible_ && !known_zero(lba)) (void)in_hole(lba);
    forget_zero(lba);
  }
  std::size_t done = 0;
  while (done < SECTOR_BYTES) {
    const ssize_t put = ::pwrite(fd_, sector.data() + done, SECTOR_BYTES - done,
                                 static_cast<off_t>(lba * SECTOR_BYTES + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return host_failure(put < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(put);
    dirty_ = true;
  }
  return {};
}

Result<void> DiskImage::flush() {
  if (!dirty_) return {};
  if (::fdatasync(fd_) != 0) return host_failure(errno);
  dirty_ = false;
  return {};
}

}  // namespace kbox::machine
