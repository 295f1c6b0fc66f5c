#include "host/backups.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace kbox::host {

namespace {

namespace fs = std::filesystem;
using machine::Error;
using machine::ErrorKind;
using machine::Result;

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// The name with its number: "disk.img-20260101-093000-2.bak" for 2.
std::string numbered(const std::string& name, int number) {
  if (number == 1) return name;
  const std::string stem = name.substr(0, name.size() - 4);  // without ".bak"
  return stem + "-" + std::to_string(number) + ".bak";
}

Error refused(std::string message) { return {ErrorKind::cant_create, std::move(message)}; }

Error unusable(std::string message) { return {ErrorKind::usage, std::move(message)}; }

}  // namespace

Result<void> backup_possible(const Options& o) {
  if (!o.backup) return {};
  if (!o.real_ports.empty()) {
    return unusable(
        "--backup saves sectors of disk images; it cannot save those of the real drive on "
        "--parport");
  }
  for (const DriveOption& d : o.drives) {
    if (d.drive.read_only) {
      return unusable("--backup: the drive on " + d.image +
                      " is readonly and never written; drop readonly or --backup");
    }
  }
  if (o.drives.empty() && o.has_machine_ports()) {
    return unusable("--backup: the machine has no --drive image");
  }
  if (!o.backup->empty() && o.drives.size() > 1 && !is_folder(*o.backup)) {
    return unusable("--backup=" + *o.backup + " names one file for " +
                    std::to_string(o.drives.size()) +
                    " drive images; give --backup alone, or --backup=FOLDER, for a backup of each");
  }
  return {};
}

std::string default_backup_name(const std::string& image, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return fs::path(image).filename().string() + "-" + stamp + ".bak";
}

Result<std::unique_ptr<machine::SectorBackup>> make_backup(const std::string& image,
                                                           uint64_t image_bytes,
                                                           const std::string& choice,
                                                           std::time_t when) {
  machine::BackupHeader header;
  std::error_code ec;
  header.image_path = fs::absolute(image, ec).string();
  if (ec) header.image_path = image;
  header.image_bytes = image_bytes;
  header.created = static_cast<int64_t>(when);
  if (!choice.empty() && !is_folder(choice)) {
    Result<std::unique_ptr<machine::SectorBackup>> created =
        machine::SectorBackup::create(choice, header);
    if (created || created.error().host_error != EEXIST) return created;
    return refused("backup file " + choice +
                   " exists; a backup is never written over (give "
                   "another name, or --backup alone for a new one)");
  }
  const fs::path folder = choice.empty() ? fs::path(image).parent_path() : fs::path(choice);
  const std::string name = default_backup_name(image, when);
  for (int number = 1; number <= 100; ++number) {
    const std::string path = (folder / numbered(name, number)).string();
    Result<std::unique_ptr<machine::SectorBackup>> created =
        machine::SectorBackup::create(path, header);
    if (created) return created;
    if (created.error().host_error != EEXIST) {
      return refused(created.error().message +
                     " (give --backup=FILE or --backup=FOLDER elsewhere)");
    }
  }
  return refused("cannot create a backup file for " + image + ": every name is taken in " +
                 (folder.empty() ? std::string(".") : folder.string()));
}

}  // namespace kbox::host
