// The journal that writes a backup file (machine/backup_format.h) as a run
// goes: each record is synced to disk before the write it tells of reaches
// the image, so a run killed at any point leaves a file that restores every
// sector it changed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "machine/backup_format.h"
#include "machine/disk_image.h"

namespace kbox::machine {

class SectorBackup final : public SectorJournal {
 public:
  /// Makes the file at `path`, which must not exist, with the header of
  /// `header`, synced and held locked like an image a run writes. Refused
  /// with ErrorKind::cant_create, its host_error EEXIST when the file is
  /// there already.
  static Result<std::unique_ptr<SectorBackup>> create(const std::string& path,
                                                      const BackupHeader& header);

  /// Closes the file without an end record; a file that saved nothing is
  /// removed.
  ~SectorBackup() override;
  SectorBackup(const SectorBackup&) = delete;
  SectorBackup& operator=(const SectorBackup&) = delete;

  Result<void> before_write(uint64_t lba, std::span<const uint8_t, SECTOR_BYTES> now,
                            std::span<const uint8_t, SECTOR_BYTES> next) override;
  [[nodiscard]] const std::string& path() const override { return path_; }

  /// The run is over. With `images_durable` (every image synced, no write
  /// failed) the end record says that the last state written of each sector
  /// is what the run left; without it the file stays that of an interrupted
  /// run. Closes the file, removing it when nothing was saved. An io_error
  /// when the end record could not be written (the file still restores).
  Result<void> finish(bool images_durable);
  [[nodiscard]] std::size_t sectors_saved() const { return saved_.size(); }

 private:
  SectorBackup(int fd, std::string path, uint64_t size);
  /// Appends `bytes` and syncs them; on a failure (ErrorKind::backup_failed)
  /// the file is cut back to its records before.
  Result<void> append(std::span<const uint8_t> bytes);
  void close();

  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;      ///< bytes of whole records in the file
  uint32_t sequence_ = 0;  ///< of the next record
  bool broken_ = false;    ///< a record failed: the file cannot vouch for the run's end
  std::set<uint64_t> saved_;
};

}  // namespace kbox::machine
