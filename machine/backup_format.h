// The backup file of a drive image: what a run wrote over, sector by
// sector, so that the image can be put back as it was before the run.
//
// A header names the image (its path, for messages, and its size in bytes,
// which a restore checks) and is followed by fixed-size records, numbered
// from 0, each with a CRC-32 of its own bytes:
//
//   saved    the contents of a sector before the run first changed it
//   written  what the run is about to write there (after its `saved`)
//   end      the run is over and its images are durable: the last
//            `written` of each sector is what the run left there
//
// Every record reaches the file, and is synced, before the write it tells of
// reaches the image. A file without its `end` record is the backup of a run
// that was interrupted: each of its sectors may hold any of the states the
// file records for it. The writer makes room for each append before it
// writes the records into it, so a run killed halfway through an append
// (the kernel stops a write between pages) leaves zeros from a page boundary
// to the end of the file: the unfinished records told of a write that never
// happened, and are left out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "machine/disk_image.h"

namespace kbox::machine {

using SectorBytes = std::array<uint8_t, SECTOR_BYTES>;

/// "KBOXBAK" and the format's version.
inline constexpr std::array<uint8_t, 8> BACKUP_MAGIC = {'K', 'B', 'O', 'X', 'B', 'A', 'K', '1'};
/// Fixed fields of the header: magic, header bytes, sector bytes, image
/// bytes, creation time, path bytes; the path and a CRC-32 follow.
inline constexpr std::size_t BACKUP_HEADER_FIXED_BYTES = 36;
inline constexpr std::size_t BACKUP_MAX_PATH_BYTES = 4096;
/// kind (4), sequence (4), LBA (8), sector (512), CRC-32 (4).
inline constexpr std::size_t BACKUP_RECORD_BYTES = 532;
/// The most records a run appends at once: a sector's `saved` and `written`.
inline constexpr std::size_t BACKUP_RECORDS_PER_APPEND = 2;

enum class BackupRecord : uint32_t { saved = 1, written = 2, end = 3 };

struct BackupHeader {
  std::string image_path;    ///< absolute, as the run named it
  uint64_t image_bytes = 0;  ///< the image file's size
  int64_t created = 0;       ///< seconds since the epoch
};

std::vector<uint8_t> encode_backup_header(const BackupHeader& header);
/// `sector` is the contents for `saved` and `written`; an `end` record
/// carries the number of sectors saved in place of an LBA.
std::array<uint8_t, BACKUP_RECORD_BYTES> encode_backup_record(
    BackupRecord kind, uint32_t sequence, uint64_t lba,
    std::span<const uint8_t, SECTOR_BYTES> sector);

/// One sector the run changed.
struct SavedSector {
  uint64_t lba = 0;
  SectorBytes before{};              ///< its contents before the run
  std::vector<SectorBytes> written;  ///< what the run wrote there, in order
};

struct BackupContents {
  BackupHeader header;
  std::vector<SavedSector> sectors;  ///< in LBA order
  bool complete = false;             ///< the run ended: its `end` record is there
  bool unfinished_append = false;    ///< the run was killed while it appended records
};

enum class BackupProblem : uint8_t { none, not_a_backup, damaged, cut_short };

struct ParsedBackup {
  BackupContents contents;
  BackupProblem problem = BackupProblem::none;
  std::string detail;  ///< what is wrong, for the message
};

/// Reads a whole backup file; every record is checked before any is used.
ParsedBackup parse_backup(std::span<const uint8_t> bytes);

/// Whether `now`, a sector's contents, is one the run can have left there:
/// its contents before the run, or (complete backup) the last it wrote, or
/// (interrupted run) anything it wrote. Anything else was changed since.
bool left_by_run(const SavedSector& sector, bool complete,
                 std::span<const uint8_t, SECTOR_BYTES> now);

/// CRC-32 (the polynomial of zlib and Ethernet).
uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace kbox::machine
