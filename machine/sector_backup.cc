#include "machine/sector_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

CreatedBackup SectorBackup::create(const std::string& path, const BackupHeader& header) {
  CreatedBackup result;
  // Readable too: a shared byte-range lock needs a descriptor that reads.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    result.host_error = errno;
    return result;
  }
  // Locked as an image is, so no other program attaches it, and a restore
  // does not read it, while the run writes it.
  (void)lock_image(fd, ImageAccess::read_write);
  const std::vector<uint8_t> bytes = encode_backup_header(header);
  int error = 0;
  if (!write_all(fd, bytes, 0, error) || ::fdatasync(fd) != 0) {
    result.host_error = error != 0 ? error : errno;
    ::close(fd);
    ::unlink(path.c_str());
    return result;
  }
  sync_folder_of(path);
  result.backup.reset(new SectorBackup(fd, path, bytes.size()));
  return result;
}

SectorBackup::SectorBackup(int fd, std::string path, uint64_t size)
    : fd_(fd), path_(std::move(path)), size_(size) {}

SectorBackup::~SectorBackup() { close(); }

bool SectorBackup::append(std::span<const uint8_t> bytes) {
  host_error_ = 0;
  if (fd_ < 0) {
    host_error_ = EBADF;
    return false;
  }
  // The file is made long enough first: a write that a kill cuts short
  // (the kernel stops a write between pages for a fatal signal) then leaves
  // its records' room zero-filled to the end, an append that never finished,
  // which a restore tells from a file cut short.
  const auto end = static_cast<off_t>(size_ + bytes.size());
  if (::ftruncate(fd_, end) != 0 || !write_all(fd_, bytes, size_, host_error_) ||
      ::fdatasync(fd_) != 0) {
    if (host_error_ == 0) host_error_ = errno;
    broken_ = true;
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      // No half record stays where the cut works; where it fails the
      // backup is already marked broken and takes no more records.
    }
    return false;
  }
  size_ += bytes.size();
  return true;
}

bool SectorBackup::before_write(uint64_t lba, std::span<const uint8_t, kSectorBytes> now,
                                std::span<const uint8_t, kSectorBytes> next) {
  const bool first = !saved_.contains(lba);
  std::vector<uint8_t> records;
  uint32_t sequence = sequence_;
  auto add = [&](BackupRecord kind, std::span<const uint8_t, kSectorBytes> sector) {
    const auto record = encode_backup_record(kind, sequence++, lba, sector);
    records.insert(records.end(), record.begin(), record.end());
  };
  // The first change saves the sector as it was before the run, in the same
  // synced append as what is written over it.
  if (first) add(BackupRecord::saved, now);
  add(BackupRecord::written, next);
  if (!append(records)) return false;
  sequence_ = sequence;
  saved_.insert(lba);
  return true;
}

bool SectorBackup::finish(bool images_durable) {
  bool ended = true;
  if (fd_ >= 0 && images_durable && !broken_ && !saved_.empty()) {
    const SectorBytes nothing{};
    ended = append(encode_backup_record(BackupRecord::end, sequence_, saved_.size(), nothing));
    if (ended) ++sequence_;
  }
  close();
  return ended;
}

void SectorBackup::close() {
  if (fd_ < 0) return;
  if (saved_.empty()) ::unlink(path_.c_str());  // while it is still locked
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kbox::machine
