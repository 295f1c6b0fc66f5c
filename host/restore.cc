#include "host/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "machine/backup_format.h"
#include "machine/disk_image.h"

namespace kbox::host {

namespace {

std::optional<std::string> option_refusal(const Options& o) {
  for (const std::string& name : o.given) {
    if (name != "--restore" && name != "--drive") {
      return "--restore takes --drive IMAGE and no other option (not " + name + ")";
    }
  }
  if (o.restore_file->empty()) return "--restore needs the name of a backup file";
  if (o.drives.size() != 1) return "--restore puts one image back: name it with --drive IMAGE";
  if (o.drives[0].has_settings) {
    return "--restore takes the image alone (--drive " + o.drives[0].image + "), no drive settings";
  }
  if (!o.command_tail.empty()) return "--restore takes no DOS command tail";
  return std::nullopt;
}

std::string sectors(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " sector" : " sectors");
}

/// A backup file that is read whole: the file's bytes, or the outcome that
/// refuses it.
struct ReadBackup {
  std::vector<uint8_t> bytes;
  std::optional<RestoreOutcome> refusal;
};

ReadBackup read_backup_file(const std::string& path) {
  ReadBackup read;
  auto refuse = [&read](int status, std::string message) {
    read.refusal = RestoreOutcome{status, std::move(message)};
    return std::move(read);
  };
  const std::string named = "backup file " + path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return refuse(
        exit_status::NO_IMAGE,
        named + (errno == ENOENT ? " does not exist" : ": " + std::string(std::strerror(errno))));
  }
  struct stat st {};
  std::optional<RestoreOutcome> refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = RestoreOutcome{exit_status::NO_IMAGE, named + ": " + std::strerror(errno)};
  } else if (!S_ISREG(st.st_mode)) {
    refusal = RestoreOutcome{exit_status::NO_IMAGE, named + " is not a regular file"};
  } else if (const machine::LockOutcome locked =
                 machine::lock_image(fd, machine::ImageAccess::read_only);
             locked.refusal == machine::LockRefusal::failed) {
    refusal = RestoreOutcome{exit_status::NO_IMAGE,
                             named + " cannot be locked: " + std::strerror(locked.error)};
  } else if (machine::held_by_another(locked)) {
    // Its run holds it while the run writes it.
    refusal = RestoreOutcome{exit_status::IMAGE_IN_USE,
                             named + " is in use: the run it belongs to is still writing it"};
  }
  read.bytes.resize(refusal ? 0 : static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (!refusal && done < read.bytes.size()) {
    const ssize_t got =
        ::pread(fd, read.bytes.data() + done, read.bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      refusal = RestoreOutcome{exit_status::NO_IMAGE, named + ": " + std::strerror(errno)};
    if (got == 0) read.bytes.resize(done);  // cut short meanwhile: the parser says so
    if (got > 0) done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (refusal) return refuse(refusal->status, refusal->message);
  return read;
}

std::optional<RestoreOutcome> backup_refusal(const std::string& path,
                                             const machine::ParsedBackup& parsed) {
  const std::string nothing = "; nothing restored";
  switch (parsed.problem) {
    case machine::BackupProblem::none: return std::nullopt;
    case machine::BackupProblem::not_a_backup:
      return RestoreOutcome{exit_status::BAD_BACKUP,
                            path + " is not a backup file (" + parsed.detail + ")" + nothing};
    case machine::BackupProblem::damaged:
      return RestoreOutcome{exit_status::BAD_BACKUP,
                            "backup file " + path + " is damaged: " + parsed.detail + nothing};
    case machine::BackupProblem::cut_short:
      return RestoreOutcome{exit_status::BAD_BACKUP,
                            "backup file " + path + " is cut short: " + parsed.detail + nothing};
  }
  return std::nullopt;
}

/// The image the backup belongs to, opened for writing (and so locked as a
/// writer locks it), or the outcome that refuses it.
std::unique_ptr<machine::DiskImage> open_image(const std::string& image, const std::string& file,
                                               const machine::BackupHeader& header,
                                               std::optional<RestoreOutcome>& refusal) {
  struct stat st {};
  const bool found = ::stat(image.c_str(), &st) == 0;
  // A block device's size is its own, not its node's.
  const std::optional<uint64_t> device =
      found && S_ISBLK(st.st_mode) ? machine::block_device_bytes(image) : std::nullopt;
  const uint64_t size = device ? *device : static_cast<uint64_t>(st.st_size);
  if (found && (S_ISREG(st.st_mode) || device)) {
    if (size != header.image_bytes) {
      refusal = RestoreOutcome{exit_status::NO_IMAGE,
                               "image " + image + " is " + std::to_string(size) +
                                   " bytes, but backup file " + file + " is of an image of " +
                                   std::to_string(header.image_bytes) + " bytes (" +
                                   header.image_path + "); nothing restored"};
      return nullptr;
    }
    if ((st.st_mode & 0222) == 0) {
      refusal = RestoreOutcome{exit_status::NO_IMAGE,
                               "image " + image + " has no write permission; nothing restored"};
      return nullptr;
    }
  }
  machine::OpenedImage opened = machine::DiskImage::open(
      image, header.image_bytes / machine::kSectorBytes, machine::ImageAccess::read_write);
  if (!opened.image) {
    const bool in_use = opened.in_use;
    refusal = RestoreOutcome{in_use ? exit_status::IMAGE_IN_USE : exit_status::NO_IMAGE,
                             opened.error + "; nothing restored"};
  }
  return std::move(opened.image);
}

std::string host_error(const machine::DiskImage& image) {
  return image.host_error() != 0 ? std::strerror(image.host_error()) : "the file is cut short";
}

}  // namespace

RestoreOutcome restore_backup(const Options& o) {
  if (auto refusal = option_refusal(o)) return {exit_status::USAGE, *refusal};
  const std::string& file = *o.restore_file;
  const std::string& image_path = o.drives[0].image;
  ReadBackup read = read_backup_file(file);
  if (read.refusal) return *read.refusal;
  const machine::ParsedBackup parsed = machine::parse_backup(read.bytes);
  if (auto refusal = backup_refusal(file, parsed)) return *refusal;
  const machine::BackupContents& backup = parsed.contents;

  std::optional<RestoreOutcome> refusal;
  const std::unique_ptr<machine::DiskImage> image =
      open_image(image_path, file, backup.header, refusal);
  if (!image) return *refusal;
  // Every sector is checked before the first is written.
  for (const machine::SavedSector& saved : backup.sectors) {
    machine::SectorBytes now{};
    if (!image->read_sector(saved.lba, now)) {
      return {exit_status::IO_ERROR, "cannot read image " + image_path + ": " + host_error(*image)};
    }
    if (!machine::left_by_run(saved, backup.complete, now)) {
      return {exit_status::NO_IMAGE, "sector " + std::to_string(saved.lba) + " of image " +
                                         image_path + " has changed since backup file " + file +
                                         " was written; nothing restored"};
    }
  }
  std::size_t restored = 0;
  for (const machine::SavedSector& saved : backup.sectors) {
    if (!image->write_sector(saved.lba, saved.before)) break;
    ++restored;
  }
  if (restored < backup.sectors.size() || !image->flush()) {
    return {exit_status::IO_ERROR, "cannot write image " + image_path + ": " + host_error(*image) +
                                       "; " + std::to_string(restored) + " of " +
                                       sectors(backup.sectors.size()) +
                                       " put back (the restore can be run again)"};
  }
  return {0, "restored " + sectors(restored) + " of " + image_path + " from " + file +
                 (backup.complete ? "" : " (the run it was taken of did not end)")};
}

}  // namespace kbox::host
