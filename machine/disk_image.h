// A raw disk image file: the drive's sectors, 512 bytes each, in LBA order.
//
// Sectors are read and written in place with pread/pwrite, never loaded
// whole. A sparse image stays sparse: a sector of zeros written where the
// file has a hole (and nothing was written since) already reads as zeros,
// and is not written again. The file is locked while a DiskImage holds it
// (image_lock.h), so a second program, an emulator or a second drive in the
// same run gets a clear refusal instead of a disk that two writers corrupt: a
// read-write image for itself alone, read-only images shared by any number
// of readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "machine/error.h"
#include "machine/image_lock.h"

namespace kbox::machine {

inline constexpr std::size_t SECTOR_BYTES = 512;

class DiskImage;

/// Told of every write that changes a sector, before the write: a backup
/// of what the run writes over.
class SectorJournal {
 public:
  virtual ~SectorJournal() = default;
  /// `lba` holds `now` and is to hold `next` (they differ). The write goes
  /// ahead only when this succeeds, and what it keeps of them must be
  /// durable by then; a failure is ErrorKind::backup_failed.
  [[nodiscard]] virtual Result<void> before_write(uint64_t lba,
                                                  std::span<const uint8_t, SECTOR_BYTES> now,
                                                  std::span<const uint8_t, SECTOR_BYTES> next) = 0;
  [[nodiscard]] virtual const std::string& path() const = 0;
};

/// An image attached.
struct OpenedImage {
  std::unique_ptr<DiskImage> image;  ///< never null
  bool created = false;              ///< the file did not exist and was made
};

/// The size of the block device at `path`, or nothing when it is not one or
/// cannot be asked; the device is not held.
[[nodiscard]] std::optional<uint64_t> block_device_bytes(const std::string& path);

/// Whether `path` is one of the kernel's files (/sys, /proc and their kin),
/// which DiskImage refuses: its size says nothing of a disk.
[[nodiscard]] bool is_kernel_file(const std::string& path);

/// The container format of an emulator's image file at `path` (qcow2, VMDK,
/// VDI, VHD, VHDX), which DiskImage refuses: it is no raw disk, and a
/// partition table written over its header loses the whole disk it holds.
/// Nothing for a raw file, or one that cannot be read.
[[nodiscard]] std::optional<std::string> container_format(const std::string& path);

class DiskImage {
 public:
  /// Opens an existing file, or block device of 512-byte sectors (opened
  /// exclusively: refused while mounted or held), of at least `sector_count`
  /// sectors. Anything else, and any file of /sys or /proc, is refused:
  /// ErrorKind::in_use while another program holds it, else no_image.
  static Result<OpenedImage> open(const std::string& path, uint64_t sector_count,
                                  ImageAccess access = ImageAccess::read_write);
  /// As `open`; a file that does not exist is made as a sparse file of
  /// exactly `sector_count` sectors, whole or not at all: it is sized under a
  /// temporary name beside it and then put in place (cant_create when it
  /// cannot be). An existing file is never truncated or changed.
  static Result<OpenedImage> create(const std::string& path, uint64_t sector_count,
                                    ImageAccess access = ImageAccess::read_write);

  ~DiskImage();  ///< flushes, then closes (which drops the lock)
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // A sector access fails with
  // - ErrorKind::usage for an LBA past the geometry, or a write to a
  //   read-only image;
  // - io_error when the file is at fault: a host error (host_error says
  //   which), or the file cut short since it was attached (host_error 0);
  //   the message says why, for a person: "No space left on device";
  // - backup_failed when the journal refused the write (nothing written).
  // A sector past the file's end is not written: the file is not made
  // longer again.
  [[nodiscard]] Result<void> read_sector(uint64_t lba, std::span<uint8_t, SECTOR_BYTES> sector);
  [[nodiscard]] Result<void> write_sector(uint64_t lba,
                                          std::span<const uint8_t, SECTOR_BYTES> sector);
  /// Makes the sectors written since the last flush durable (fdatasync);
  /// does nothing when none was written. An io_error when the sync failed.
  Result<void> flush();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] uint64_t sector_count() const { return sector_count_; }
  /// The file's or device's size when it was attached.
  [[nodiscard]] uint64_t size_bytes() const { return size_bytes_; }
  [[nodiscard]] bool block_device() const { return block_device_; }
  [[nodiscard]] bool read_only() const { return access_ == ImageAccess::read_only; }
  /// Something was written since the last flush.
  [[nodiscard]] bool dirty() const { return dirty_; }
  /// Every write that changes a sector is first told to `journal` (null:
  /// none), which must outlive its use here.
  void set_journal(SectorJournal* journal) { journal_ = journal; }
  [[nodiscard]] std::string journal_path() const { return journal_ ? journal_->path() : ""; }

 private:
  DiskImage(int fd, std::string path, uint64_t sector_count, ImageAccess access,
            uint64_t size_bytes, bool block_device, bool holes_possible);
  [[nodiscard]] bool known_zero(uint64_t lba) const;
  /// `lba` lies in one of the file's holes (and reads as zeros); asks the
  /// file when it is not known.
  [[nodiscard]] bool in_hole(uint64_t lba);
  /// [first, end) is found to be a hole.
  void remember_zero(uint64_t first, uint64_t end);
  /// `lba` may no longer read as zeros.
  void forget_zero(uint64_t lba);
  /// Tells the journal of a write of `sector` at `lba`.
  [[nodiscard]] Result<void> journal_write(uint64_t lba,
                                           std::span<const uint8_t, SECTOR_BYTES> sector);
  static Result<OpenedImage> attach(int fd, const std::string& path, uint64_t sector_count,
                                    ImageAccess access);
  /// Whether the file still holds `lba` whole; why not when it does not.
  [[nodiscard]] Result<void> file_holds(uint64_t lba);
  /// The file ended before a sector it must hold.
  [[nodiscard]] Error cut_short();
  /// The file is `bytes` long, shorter than the geometry.
  [[nodiscard]] Error cut_to(int64_t bytes) const;
  [[nodiscard]] Error past_the_end(uint64_t lba) const;
  /// A failure of the host's call that set `error`.
  [[nodiscard]] static Error host_failure(int error);

  int fd_ = -1;
  std::string path_;
  uint64_t sector_count_ = 0;
  ImageAccess access_ = ImageAccess::read_write;
  uint64_t size_bytes_ = 0;
  bool block_device_ = false;  ///< its size is fixed, and it has no holes to find
  /// The file may have holes not yet found (a read-write file with fewer
  /// blocks than bytes, on a file system that tells where they are).
  bool holes_possible_ = false;
  bool dirty_ = false;
  SectorJournal* journal_ = nullptr;
  /// Sectors known to read as zeros, [first, end) ranges in order: the
  /// holes found so far, less every sector written since with data.
  std::vector<std::pair<uint64_t, uint64_t>> zero_ranges_;
};

}  // namespace kbox::machine
