/*
 * Encodes a backup's header and records, and reads a whole backup back into per-sector histories.
 * Encoders and parser share one set of little-endian offsets, and a CRC closes the header and each
 * record over all the bytes before it. parse_backup takes the start of the records from the
 * header, sets aside what a killed append left at the end, then replays the rest in order into a
 * map keyed by LBA. left_by_run compares a sector's present contents with such a history.
 */
#include "machine/backup_format.h"

#include <algorithm>
#include <map>

#include "platform/bytes.h"

namespace kbox::machine {

namespace {

using platform::get_le32;
using platform::put_le32;

uint64_t get_le64(std::span<const uint8_t> bytes, std::size_t offset) {
  // The high half is widened before the shift: shifting a 32-bit value by 32 is undefined.
  return get_le32(bytes, offset) | (uint64_t{get_le32(bytes, offset + 4)} << 32);
}

void put_le64(std::span<uint8_t> bytes, std::size_t offset, uint64_t value) {
  put_le32(bytes, offset, static_cast<uint32_t>(value));
  put_le32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

// Header offsets.
constexpr std::size_t HEADER_BYTES_AT = 8;
constexpr std::size_t SECTOR_BYTES_AT = 12;
constexpr std::size_t IMAGE_BYTES_AT = 16;
constexpr std::size_t CREATED_AT = 24;
constexpr std::size_t PATH_BYTES_AT = 32;
// Record offsets.
constexpr std::size_t SEQUENCE_AT = 4;
constexpr std::size_t LBA_AT = 8;
constexpr std::size_t SECTOR_AT = 16;
constexpr std::size_t RECORD_CRC_AT = SECTOR_AT + SECTOR_BYTES;
// 16 + 512 + 4 = 532: changing a record field without BACKUP_RECORD_BYTES stops the build here.
static_assert(RECORD_CRC_AT + 4 == BACKUP_RECORD_BYTES);

// Entry n is the remainder of byte n after eight shifts, lowest bit first. For n = 128, seven
// shifts bring the set bit down to 1 and the eighth leaves 0xEDB88320.
std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

// The contents stay at their defaults, so a caller has to look at `problem` before using them.
ParsedBackup problem(BackupProblem kind, std::string detail) {
  ParsedBackup parsed;
  parsed.problem = kind;
  parsed.detail = std::move(detail);
  return parsed;
}

std::string record_at(std::size_t index, std::size_t offset) {
  return "record " + std::to_string(index) + " (at byte " + std::to_string(offset) + ")";
}

}  // namespace

// Starting from all ones makes leading zero bytes change the result. The table is built on the
// first call and kept.
uint32_t crc32(std::span<const uint8_t> bytes) {
  static const std::array<uint32_t, 256> table = crc_table();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// A path over BACKUP_MAX_PATH_BYTES is cut to that length, since parse_header refuses a longer
// one. The stored header length includes the path and the CRC: a 10-byte path gives 36 + 10 + 4 =
// 50.
std::vector<uint8_t> encode_backup_header(const BackupHeader& header) {
  const std::size_t path_bytes = std::min(header.image_path.size(), BACKUP_MAX_PATH_BYTES);
  std::vector<uint8_t> bytes(BACKUP_HEADER_FIXED_BYTES + path_bytes + 4);
  std::copy(BACKUP_MAGIC.begin(), BACKUP_MAGIC.end(), bytes.begin());
  put_le32(bytes, HEADER_BYTES_AT, static_cast<uint32_t>(bytes.size()));
  put_le32(bytes, SECTOR_BYTES_AT, SECTOR_BYTES);
  put_le64(bytes, IMAGE_BYTES_AT, header.image_bytes);
  put_le64(bytes, CREATED_AT, static_cast<uint64_t>(header.created));
  put_le32(bytes, PATH_BYTES_AT, static_cast<uint32_t>(path_bytes));
  std::copy_n(header.image_path.begin(), path_bytes, bytes.begin() + BACKUP_HEADER_FIXED_BYTES);
  const std::size_t crc_at = bytes.size() - 4;
  put_le32(bytes, crc_at, crc32(std::span(bytes).first(crc_at)));
  return bytes;
}

// The caller numbers the records without gaps from 0, as parse_backup compares each sequence with
// the record's position.
std::array<uint8_t, BACKUP_RECORD_BYTES> encode_backup_record(
    BackupRecord kind, uint32_t sequence, uint64_t lba,
    std::span<const uint8_t, SECTOR_BYTES> sector) {
  std::array<uint8_t, BACKUP_RECORD_BYTES> record{};
  put_le32(record, 0, static_cast<uint32_t>(kind));
  put_le32(record, SEQUENCE_AT, sequence);
  put_le64(record, LBA_AT, lba);
  std::copy(sector.begin(), sector.end(), record.begin() + SECTOR_AT);
  put_le32(record, RECORD_CRC_AT, crc32(std::span(record).first(RECORD_CRC_AT)));
  return record;
}

namespace {

// The header, or what is wrong with it; `header_bytes` is where the
// records start.
ParsedBackup parse_header(std::span<const uint8_t> bytes, std::size_t& header_bytes) {
  if (bytes.size() < BACKUP_MAGIC.size() ||
      !std::equal(BACKUP_MAGIC.begin(), BACKUP_MAGIC.end(), bytes.begin())) {
    return problem(BackupProblem::not_a_backup, "it does not start as a backup file does");
  }
  if (bytes.size() < BACKUP_HEADER_FIXED_BYTES)
    return problem(BackupProblem::cut_short, "in its header");
  header_bytes = get_le32(bytes, HEADER_BYTES_AT);
  const uint32_t path_bytes = get_le32(bytes, PATH_BYTES_AT);
  // Both lengths are checked against each other before either is used to find the CRC. This also
  // keeps header_bytes at 40 or more, so the subtractions of 4 below cannot wrap.
  if (path_bytes > BACKUP_MAX_PATH_BYTES ||
      header_bytes != BACKUP_HEADER_FIXED_BYTES + path_bytes + 4) {
    return problem(BackupProblem::damaged, "its header does not hold together");
  }
  if (bytes.size() < header_bytes) return problem(BackupProblem::cut_short, "in its header");
  if (get_le32(bytes, header_bytes - 4) != crc32(bytes.first(header_bytes - 4))) {
    return problem(BackupProblem::damaged, "its header fails its check");
  }
  if (get_le32(bytes, SECTOR_BYTES_AT) != SECTOR_BYTES) {
    return problem(BackupProblem::damaged, "its sectors are not of 512 bytes");
  }
  ParsedBackup parsed;
  BackupHeader& h = parsed.contents.header;
  h.image_bytes = get_le64(bytes, IMAGE_BYTES_AT);
  h.created = static_cast<int64_t>(get_le64(bytes, CREATED_AT));
  h.image_path.assign(bytes.begin() + BACKUP_HEADER_FIXED_BYTES,
                      bytes.begin() + BACKUP_HEADER_FIXED_BYTES + path_bytes);
  return parsed;
}

// A kill stops a write only between pages of the file, each a multiple of
// 4096 bytes long.
constexpr uint64_t PAGE_BYTES = 4096;

// The records at the end of `records` (`offset` bytes into the file) that an
// append stopped by a kill left: at most one append's worth, failing their
// checks, with nothing but zeros from where the append began, or from a page
// boundary, to the end of the file. Any other record that fails is damage.
std::size_t unfinished_records(std::span<const uint8_t> records, uint64_t offset) {
  std::size_t count = 0;
  std::size_t start = records.size();
  while (count < BACKUP_RECORDS_PER_APPEND && start >= BACKUP_RECORD_BYTES) {
    const std::span<const uint8_t> record =
        records.subspan(start - BACKUP_RECORD_BYTES, BACKUP_RECORD_BYTES);
    if (get_le32(record, RECORD_CRC_AT) == crc32(record.first(RECORD_CRC_AT))) break;
    start -= BACKUP_RECORD_BYTES;
    ++count;
  }
  if (count == 0) return 0;
  std::size_t zeros_from = records.size();
  while (zeros_from > start && records[zeros_from - 1] == 0) --zeros_from;
  // Rounded up to a page because the data before the boundary may itself end in zeros. If the
  // boundary is not inside the file, the zeros prove nothing and the failing record is left for
  // parse_backup to report.
  const uint64_t page_after = (offset + zeros_from + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
  const bool stopped = zeros_from == start || page_after < offset + records.size();
  return stopped ? count : 0;
}

}  // namespace

ParsedBackup parse_backup(std::span<const uint8_t> bytes) {
  std::size_t at = 0;
  ParsedBackup parsed = parse_header(bytes, at);
  if (parsed.problem != BackupProblem::none) return parsed;
  // parse_header has made sure the file holds its whole header, so this difference cannot wrap.
  if ((bytes.size() - at) % BACKUP_RECORD_BYTES != 0) {
    return problem(BackupProblem::cut_short, "its last record is incomplete");
  }
  // Rounds down: an image of 1000 bytes has one whole sector, and only LBA 0 is accepted.
  const uint64_t image_sectors = parsed.contents.header.image_bytes / SECTOR_BYTES;
  const std::size_t records = (bytes.size() - at) / BACKUP_RECORD_BYTES;
  // The loop below stops before the unfinished tail, whose records would otherwise be reported as
  // damage.
  const std::size_t whole = records - unfinished_records(bytes.subspan(at), at);
  std::map<uint64_t, SavedSector> sectors;
  bool ended = false;
  for (std::size_t index = 0; index < whole; ++index, at += BACKUP_RECORD_BYTES) {
    const std::span<const uint8_t> record = bytes.subspan(at, BACKUP_RECORD_BYTES);
    const std::string where = record_at(index, at);
    if (get_le32(record, RECORD_CRC_AT) != crc32(record.first(RECORD_CRC_AT))) {
      return problem(BackupProblem::damaged, where + " fails its check");
    }
    // A record lost whole leaves its neighbours' CRCs intact; only the numbering shows the gap.
    if (get_le32(record, SEQUENCE_AT) != index) {
      return problem(BackupProblem::damaged, where + " is out of sequence: records are missing");
    }
    if (ended) return problem(BackupProblem::damaged, where + " follows the end record");
    const uint32_t kind = get_le32(record, 0);
    const uint64_t lba = get_le64(record, LBA_AT);
    SectorBytes sector{};
    std::copy_n(record.begin() + SECTOR_AT, SECTOR_BYTES, sector.begin());
    // Handled before the range check, because here the LBA field is a count: with every sector of
    // the image saved it equals image_sectors and would be refused as past the end.
    if (kind == static_cast<uint32_t>(BackupRecord::end)) {
      if (lba != sectors.size()) {
        return problem(BackupProblem::damaged, where + " counts other sectors than the file holds");
      }
      ended = true;
      continue;
    }
    if (lba >= image_sectors) {
      return problem(BackupProblem::damaged,
                     where + " names sector " + std::to_string(lba) + ", past the image's end");
    }
    if (kind == static_cast<uint32_t>(BackupRecord::saved)) {
      // A second `saved` would replace the contents from before the run with a later state.
      if (sectors.contains(lba)) {
        return problem(BackupProblem::damaged,
                       where + " saves sector " + std::to_string(lba) + " again");
      }
      sectors[lba] = SavedSector{lba, sector, {}};
    } else if (kind == static_cast<uint32_t>(BackupRecord::written)) {
      const auto it = sectors.find(lba);
      if (it == sectors.end()) {
        return problem(BackupProblem::damaged,
                       where + " writes sector " + std::to_string(lba) + " that was not saved");
      }
      // Order matters: left_by_run takes the last element as the final write.
      it->second.written.push_back(sector);
    } else {
      return problem(BackupProblem::damaged, where + " is of no known kind");
    }
  }
  // Nothing is appended after `end`, so an unfinished tail behind it contradicts the file's own
  // claim to be complete.
  if (ended && whole < records) {
    return problem(BackupProblem::damaged, "records are left unfinished after its end record");
  }
  parsed.contents.complete = ended;
  parsed.contents.unfinished_append = whole < records;
  // The map iterates by ascending key, which gives the LBA order that BackupContents promises.
  for (auto& [lba, sector] : sectors) parsed.contents.sectors.push_back(std::move(sector));
  return parsed;
}

// With X before the run and A then B written, a complete backup accepts X or B, an interrupted one
// X, A or B.
bool left_by_run(const SavedSector& sector, bool complete,
                 std::span<const uint8_t, SECTOR_BYTES> now) {
  auto is = [&now](const SectorBytes& state) {
    return std::equal(now.begin(), now.end(), state.begin());
  };
  if (is(sector.before)) return true;  // putting it back changes nothing
  // A sector saved but never written has no last write, and calling back() on the empty vector
  // would be undefined.
  if (complete) return !sector.written.empty() && is(sector.written.back());
  return std::any_of(sector.written.begin(), sector.written.end(), is);
}

}  // namespace kbox::machine
