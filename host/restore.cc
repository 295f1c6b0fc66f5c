/*
 * Undoes the sector changes of an earlier run from its backup file. Control passes through gates
 * in a fixed order: the options, the backup's bytes, their parsed verdict, the image's size and
 * lock, then the present content of the saved sectors. Each gate hands back an Error that ends the
 * restore, so the write loop is reached only after all of them pass. The parsed header links the
 * two halves, since it gives the size the image must have.
 */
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

using machine::Error;
using machine::ErrorKind;
using machine::Result;

// Needs `o.restore_file` to be set, as it is dereferenced here; `run_program` takes this path only
// then. The names in `given` are checked first, so a stray option is named before a missing file
// or drive is complained of.
Result<void> options_fit(const Options& o) {
  auto refused = [](std::string message) { return Error{ErrorKind::usage, std::move(message)}; };
  for (const std::string& name : o.given) {
    if (name != "--restore" && name != "--drive") {
      return refused("--restore takes --drive IMAGE and no other option (not " + name + ")");
    }
  }
  if (o.restore_file->empty()) return refused("--restore needs the name of a backup file");
  if (o.drives.size() != 1) {
    return refused("--restore puts one image back: name it with --drive IMAGE");
  }
  // The geometry, port and identity of a drive mean nothing here, as no PC is built.
  if (o.drives[0].has_settings) {
    return refused("--restore takes the image alone (--drive " + o.drives[0].image +
                   "), no drive settings");
  }
  if (!o.command_tail.empty()) return refused("--restore takes no DOS command tail");
  return {};
}

std::string sectors(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " sector" : " sectors");
}

/// A backup file's bytes, read whole.
Result<std::vector<uint8_t>> read_backup_file(const std::string& path) {
  const std::string named = "backup file " + path;
  auto unusable = [&named](std::string why, int error = 0) {
    return Error{ErrorKind::no_image, named + why, error};
  };
  // Saves errno before the strings are built, as their allocation may change it.
  auto failed_call = [&unusable] {
    const int error = errno;
    return unusable(std::string(": ") + std::strerror(error), error);
  };
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    return unusable(error == ENOENT ? " does not exist" : ": " + std::string(std::strerror(error)),
                    error);
  }
  // The checks record a refusal instead of returning, so that every outcome after the open reaches
  // the one close below.
  struct stat st {};
  std::optional<Error> refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = failed_call();
  } else if (!S_ISREG(st.st_mode)) {
    refusal = unusable(" is not a regular file");
  } else if (const machine::LockOutcome locked =
                 machine::lock_image(fd, machine::ImageAccess::read_only);
             locked.refusal == machine::LockRefusal::failed) {
    refusal =
        unusable(std::string(" cannot be locked: ") + std::strerror(locked.error), locked.error);
  } else if (machine::held_by_another(locked)) {
    // Its run holds it while the run writes it.
    refusal =
        Error{ErrorKind::in_use, named + " is in use: the run it belongs to is still writing it"};
  }
  // A refusal gives an empty buffer, and `st_size` is used only once the file is known to be a
  // regular one.
  std::vector<uint8_t> bytes(refusal ? 0 : static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (!refusal && done < bytes.size()) {
    // A read may return less than was asked: of 1000 bytes, a first read of 600 leaves `done` at
    // 600, and the next asks for 400 at offset 600.
    const ssize_t got =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refusal = failed_call();
    // Shrinking the buffer to `done` also ends the loop.
    if (got == 0) bytes.resize(done);  // cut short meanwhile: the parser says so
    if (got > 0) done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (refusal) return *std::move(refusal);
  return bytes;
}

// Turns the parser's verdict into an Error of kind bad_backup, which `run_program` ends with
// status 65.
Result<void> backup_whole(const std::string& path, const machine::ParsedBackup& parsed) {
  const std::string nothing = "; nothing restored";
  auto bad = [](std::string message) { return Error{ErrorKind::bad_backup, std::move(message)}; };
  switch (parsed.problem) {
    case machine::BackupProblem::none: return {};
    case machine::BackupProblem::not_a_backup:
      return bad(path + " is not a backup file (" + parsed.detail + ")" + nothing);
    case machine::BackupProblem::damaged:
      return bad("backup file " + path + " is damaged: " + parsed.detail + nothing);
    case machine::BackupProblem::cut_short:
      return bad("backup file " + path + " is cut short: " + parsed.detail + nothing);
  }
  return {};
}

/// The image the backup belongs to, opened for writing (and so locked as a
/// writer locks it).
Result<std::unique_ptr<machine::DiskImage>> open_image(const std::string& image,
                                                       const std::string& file,
                                                       const machine::BackupHeader& header) {
  struct stat st {};
  const bool found = ::stat(image.c_str(), &st) == 0;
  // A block device's size is its own, not its node's.
  const std::optional<uint64_t> device =
      found && S_ISBLK(st.st_mode) ? machine::block_device_bytes(image) : std::nullopt;
  // When the stat failed this is 0 from the cleared struct and goes unused: a missing image skips
  // the checks below, and DiskImage::open reports it.
  const uint64_t size = device ? *device : static_cast<uint64_t>(st.st_size);
  if (found && (S_ISREG(st.st_mode) || device)) {
    if (size != header.image_bytes) {
      return Error{ErrorKind::no_image,
                   "image " + image + " is " + std::to_string(size) + " bytes, but backup file " +
                       file + " is of an image of " + std::to_string(header.image_bytes) +
                       " bytes (" + header.image_path + "); nothing restored"};
    }
    // Refuses only when no write bit is set for anyone, such as mode 0444, so a user whom the
    // permission bits do not bind, such as root, is stopped too.
    if ((st.st_mode & 0222) == 0) {
      return Error{ErrorKind::no_image,
                   "image " + image + " has no write permission; nothing restored"};
    }
  }
  Result<machine::OpenedImage> opened = machine::DiskImage::open(
      image, header.image_bytes / machine::SECTOR_BYTES, machine::ImageAccess::read_write);
  if (!opened) {
    // in_use keeps its own exit status, 75; the other kinds become no_image, 66.
    Error refused = std::move(opened).error();
    // What stopped it is told as it is; only being in use says why.
    if (refused.kind != ErrorKind::in_use) refused.kind = ErrorKind::no_image;
    refused.message += "; nothing restored";
    return refused;
  }
  return std::move(opened->image);
}

/// Why an access of the image failed, for the message.
std::string cause(const Error& failed) {
  return failed.host_error != 0 ? std::strerror(failed.host_error) : "the file is cut short";
}

}  // namespace

// The order matters: the backup must be parsed before the image is opened, because its header
// supplies the expected size. `opened` owns the image until the return, and `backup` refers into
// `parsed`, so both must outlive the loops.
Result<std::string> restore_backup(const Options& o) {
  if (Result<void> fit = options_fit(o); !fit) return std::move(fit).error();
  const std::string& file = *o.restore_file;
  const std::string& image_path = o.drives[0].image;
  Result<std::vector<uint8_t>> read = read_backup_file(file);
  if (!read) return std::move(read).error();
  const machine::ParsedBackup parsed = machine::parse_backup(*read);
  if (Result<void> whole = backup_whole(file, parsed); !whole) return std::move(whole).error();
  const machine::BackupContents& backup = parsed.contents;

  Result<std::unique_ptr<machine::DiskImage>> opened = open_image(image_path, file, backup.header);
  if (!opened) return std::move(opened).error();
  machine::DiskImage& image = **opened;
  // Every sector is checked before the first is written.
  for (const machine::SavedSector& saved : backup.sectors) {
    machine::SectorBytes now{};
    if (const Result<void> got = image.read_sector(saved.lba, now); !got) {
      return Error{ErrorKind::io_error,
                   "cannot read image " + image_path + ": " + cause(got.error())};
    }
    // The first sector that fails ends the restore with the image still untouched.
    if (!machine::left_by_run(saved, backup.complete, now)) {
      return Error{ErrorKind::no_image, "sector " + std::to_string(saved.lba) + " of image " +
                                            image_path + " has changed since backup file " + file +
                                            " was written; nothing restored"};
    }
  }
  std::size_t restored = 0;
  // Starts as success, so a backup without sectors skips the loop, still flushes and reports 0
  // sectors.
  Result<void> written;
  for (const machine::SavedSector& saved : backup.sectors) {
    written = image.write_sector(saved.lba, saved.before);
    if (!written) break;
    ++restored;
  }
  // Success is reported only after the flush. If that fails, the message below can say 3 of 3
  // sectors put back and still be an error.
  if (written) written = image.flush();
  if (!written) {
    return Error{ErrorKind::io_error, "cannot write image " + image_path + ": " +
                                          cause(written.error()) + "; " + std::to_string(restored) +
                                          " of " + sectors(backup.sectors.size()) +
                                          " put back (the restore can be run again)"};
  }
  // A backup whose run did not end is restored as well; the line only adds a note.
  return "restored " + sectors(restored) + " of " + image_path + " from " + file +
         (backup.complete ? "" : " (the run it was taken of did not end)");
}

}  // namespace kbox::host
