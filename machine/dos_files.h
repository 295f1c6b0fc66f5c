// The DOS file services of the simulated PC: drive letters mapped to host
// folders, handles, and the date and time stamps of DOS directory entries.
//
// Files are reached only inside their drive's folder (see host_path.h). The
// DOS read-only attribute is a host file without any write permission bit;
// the archive attribute has no host counterpart.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "machine/error.h"
#include "machine/host_path.h"
#include "platform/platform.h"

namespace kbox::machine {

/// Files a program may hold open at once; handles 0-4 are DOS's own devices.
inline constexpr uint16_t MAX_OPEN_FILES = 20;
inline constexpr uint16_t FIRST_FILE_HANDLE = 5;
/// Drives A to Z.
inline constexpr uint8_t DRIVE_COUNT = 26;

/// A host time (seconds since the epoch) as a DOS stamp in local time, in
/// 2-second units; before 1980 it is 1980-01-01 00:00:00, after 2107 the
/// last second DOS can write.
platform::DosFileStamp dos_stamp_from_host_time(std::time_t host_time);
/// The host time of a DOS stamp read as local time.
std::time_t host_time_from_dos_stamp(platform::DosFileStamp stamp);

class DosFiles {
 public:
  DosFiles() = default;
  DosFiles(const DosFiles&) = delete;
  DosFiles& operator=(const DosFiles&) = delete;
  /// Closes every open file, applying the stamps and attributes set on it.
  ~DosFiles();

  /// Maps drive `letter` (A-Z, either case) to the host folder `dir`. The
  /// first drive mounted becomes the current drive. ErrorKind::usage when
  /// the letter or the folder will not do.
  Result<void> mount(char letter, const std::filesystem::path& dir);
  [[nodiscard]] bool mounted(char letter) const;
  /// Makes a mounted drive current; ErrorKind::usage when it is not mounted.
  Result<void> set_current(char letter);
  /// Function 19h: 0 = A.
  [[nodiscard]] uint8_t current() const { return current_drive_; }
  /// From now on the files of drive `letter` may grow by `bytes` in all, as
  /// on a disk with that much free beside the host folder's own room: a
  /// write past it falls short as on a full disk. What a file gives back
  /// (cut short, replaced, a new copy dropped) is free again. Counts bytes
  /// of content, not clusters. False when the letter is no drive.
  bool limit_free_space(char letter, uint64_t bytes);

  /// 3Ch: creates or truncates `path` for reading and writing. An unmounted
  /// drive gives PATH_NOT_FOUND, as DOS answers 3Ch and 3Dh. The new content
  /// goes to a temporary file beside it that `close` syncs and renames over
  /// the old file; after a write that fell short (a full disk) or failed,
  /// `close` drops it and the old file stays as it was. The old file is
  /// replaced, not written through: a hard link to it keeps the old content.
  platform::DosResult<uint16_t> create(std::string_view path, uint8_t attribute);
  /// 3D00h: opens an existing file for reading.
  platform::DosResult<uint16_t> open_read(std::string_view path);
  /// 3D01h: opens an existing file for writing, with the pointer at its
  /// start. Writes go into the file itself (and through any hard link to
  /// it); `close` syncs it. A read-only file (no host write permission bit,
  /// even for root) gives ACCESS_DENIED; reads through the handle do too.
  platform::DosResult<uint16_t> open_write(std::string_view path);
  /// 3Fh: at most 65,535 bytes; value is the count read (0 at the end).
  platform::DosResult<uint16_t> read(uint16_t handle, std::span<uint8_t> buffer);
  /// 40h: at most 65,535 bytes; value is the count written, short when the
  /// host disk is full. Zero bytes truncate (or extend) the file at the
  /// pointer.
  platform::DosResult<uint16_t> write(uint16_t handle, std::span<const uint8_t> data);
  /// 42h: value is the new pointer. A pointer before the start or past
  /// 4 GiB is refused with INVALID_FUNCTION and the pointer stays.
  platform::DosResult<uint32_t> seek(uint16_t handle, platform::SeekOrigin origin, int32_t offset);
  /// 3Eh: applies the stamp and read-only attribute set on the handle, puts
  /// a created file in place (WRITE_FAULT when it cannot be, or a write fell
  /// short), then frees the handle.
  uint16_t close(uint16_t handle);
  /// 5700h: the stamp set on the handle, or the host file's modification time.
  platform::DosResult<platform::DosFileStamp> file_stamp(uint16_t handle);
  /// 5701h: takes effect when the file is closed, so later writes keep it.
  uint16_t set_file_stamp(uint16_t handle, platform::DosFileStamp stamp);

 private:
  struct OpenFile {
    UniqueFd fd;
    uint8_t drive = 0;
    bool readable = true;
    bool writable = false;
    /// Opened with 3D01h: written in place, synced at close.
    bool in_place = false;
    bool read_only_at_close = false;
    uint32_t position = 0;
    std::optional<platform::DosFileStamp> stamp;
    /// A created file: written under `temporary` in `dir`, renamed to
    /// `name` at close unless a write `fell_short`.
    UniqueFd dir;
    std::string temporary;
    std::string name;
    bool fell_short = false;
  };

  OpenFile* file(uint16_t handle);
  platform::DosResult<uint16_t> add_handle(OpenFile opened);
  /// An existing plain file of a DOS path, opened with `access` (O_RDONLY
  /// or O_WRONLY), never through a link; `drive` gets its drive.
  platform::DosResult<UniqueFd> open_existing(std::string_view path, int access, uint8_t& drive);
  platform::DosResult<UniqueFd> open_parent(std::string_view path, PathIntent intent,
                                            std::string& name, uint8_t& drive) const;
  /// A temporary file in `dir_fd` for the new content of `name`.
  platform::DosResult<UniqueFd> create_in(int dir_fd, const std::string& name,
                                          std::string& temporary);
  /// Renames a created file over its name; a DOS error code.
  uint16_t put_in_place(OpenFile& f);
  /// How many of `wanted` bytes written at the pointer fit the drive's free
  /// space, for a file of `size` bytes.
  [[nodiscard]] size_t fitting(const OpenFile& f, uint64_t size, size_t wanted) const;
  /// Counts a file of the drive going from `before` to `after` bytes.
  void resize_used(uint8_t drive, uint64_t before, uint64_t after);

  std::array<UniqueFd, DRIVE_COUNT> drives_{};
  std::array<std::optional<OpenFile>, MAX_OPEN_FILES> files_{};
  /// Bytes the files of each drive may still grow by; none: the host's.
  std::array<std::optional<uint64_t>, DRIVE_COUNT> free_bytes_{};
  uint8_t current_drive_ = 2;
  bool any_mounted_ = false;
};

}  // namespace kbox::machine
