#include "machine/sector_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kbox::machine {

namespace {

bool write_all(int fd, std::span<const uint8_t> bytes, uint64_t offset, int& error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = put < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// The folder's entry for a new file is durable only once the folder is
// synced too.
void sync_folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::unique_ptr<SectorBackup>> SectorBackup::create(const std::string& path,
                                                           const BackupHeader& header) {
  auto refused = [&path](int error) {
    return Error{ErrorKind::cant_create,
                 "cannot create backup file " + path + ": " + std::strerror(error), error};
  };
  // Readable too: a shared byte-range lock needs a descriptor that reads.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return refused(errno);
  // Locked as an image is, so no other program attaches it, and a restore
  // does not read it, while the run writes it.
  (void)lock_image(fd, ImageAccess::read_write);
  const std::vector<uint8_t> bytes = encode_backup_header(header);
  int error = 0;
  if (!write_all(fd, bytes, 0, error) || ::fdatasync(fd) != 0) {
    if (error == 0) error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return refused(error);
  }
  sync_folder_of(path);
  return std::unique_ptr<SectorBackup>(new SectorBackup(fd, path, bytes.size()));
}

SectorBackup::SectorBackup(int fd, std::string path, uint64_t size)
    : fd_(fd), path_(std::move(path)), size_(size) {}

SectorBackup::~SectorBackup() { close(); }

Result<void> SectorBackup::append(std::span<const uint8_t> bytes) {
  int error = 0;
  if (fd_ < 0) {
    error = EBADF;
  } else {
    // The file is made long enough first: a write that a kill cuts short
    // (the kernel stops a write between pages for a fatal signal) then
    // leaves its records' room zero-filled to the end, an append that never
    // finished, which a restore tells from a file cut short.
    const auto end = static_cast<off_t>(size_ + bytes.size());
    if (::ftruncate(fd_, end) != 0 || !write_all(fd_, bytes, size_, error) ||
        ::fdatasync(fd_) != 0) {
      if (error == 0) error = errno;
      broken_ = true;
      if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        // No half record stays where the cut works; where it fails the
        // backup is already marked broken and takes no more records.
      }
    }
  }
  if (error != 0) {
    return Error{ErrorKind::backup_failed, "backup file " + path_ + ": " + std::strerror(error),
                 error};
  }
  size_ += bytes.size();
  return {};
}

Result<void> SectorBackup::before_write(uint64_t lba, std::span<const uint8_t, SECTOR_BYTES> now,
                                        std::span<const uint8_t, SECTOR_BYTES> next) {
  const bool first = !saved_.contains(lba);
  std::vector<uint8_t> records;
  uint32_t sequence = sequence_;
  auto add = [&](BackupRecord kind, std::span<const uint8_t, SECTOR_BYTES> sector) {
    const auto record = encode_backup_record(kind, sequence++, lba, sector);
    records.insert(records.end(), record.begin(), record.end());
  };
  // The first change saves the sector as it was before the run, in the same
  // synced append as what is written over it.
  if (first) add(BackupRecord::saved, now);
  add(BackupRecord::written, next);
  if (Result<void> appended = append(records); !appended) return appended;
  sequence_ = sequence;
  saved_.insert(lba);
  return {};
}

Result<void> SectorBackup::finish(bool images_durable) {
  Result<void> ended;
  if (fd_ >= 0 && images_durable && !broken_ && !saved_.empty()) {
    const SectorBytes nothing{};
    ended = append(encode_backup_record(BackupRecord::end, sequence_, saved_.size(), nothing));
    if (ended) ++sequence_;
  }
  close();
  if (ended) return ended;
  const int error = ended.error().host_error;
  return Error{ErrorKind::io_error, "cannot end backup file " + path_ + ": " + std::strerror(error),
               error};
}

void SectorBackup::close() {
  if (fd_ < 0) return;
  if (saved_.empty()) ::unlink(path_.c_str());  // while it is still locked
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kbox::machine
