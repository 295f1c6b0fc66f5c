#include "machine/backup_format.h"

#include <algorithm>
#include <map>

#include "platform/bytes.h"

namespace kbox::machine {

namespace {

using platform::get_le32;
using platform::put_le32;

uint64_t get_le64(std::span<const uint8_t> bytes, std::size_t offset) {
  return get_le32(bytes, offset) | (uint64_t{get_le32(bytes, offset + 4)} << 32);
}

void put_le64(std::span<uint8_t> bytes, std::size_t offset, uint64_t value) {
  put_le32(bytes, offset, static_cast<uint32_t>(value));
  put_le32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

// Header offsets.
constexpr std::size_t kHeaderBytesAt = 8;
constexpr std::size_t kSectorBytesAt = 12;
constexpr std::size_t kImageBytesAt = 16;
constexpr std::size_t kCreatedAt = 24;
constexpr std::size_t kPathBytesAt = 32;
// Record offsets.
constexpr std::size_t kSequenceAt = 4;
constexpr std::size_t kLbaAt = 8;
constexpr std::size_t kSectorAt = 16;
constexpr std::size_t kRecordCrcAt = kSectorAt + kSectorBytes;
static_assert(kRecordCrcAt + 4 == kBackupRecordBytes);

std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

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

uint32_t crc32(std::span<const uint8_t> bytes) {
  static const std::array<uint32_t, 256> table = crc_table();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> encode_backup_header(const BackupHeader& header) {
  const std::size_t path_bytes = std::min(header.image_path.size(), kBackupMaxPathBytes);
  std::vector<uint8_t> bytes(kBackupHeaderFixedBytes + path_bytes + 4);
  std::copy(kBackupMagic.begin(), kBackupMagic.end(), bytes.begin());
  put_le32(bytes, kHeaderBytesAt, static_cast<uint32_t>(bytes.size()));
  put_le32(bytes, kSectorBytesAt, kSectorBytes);
  put_le64(bytes, kImageBytesAt, header.image_bytes);
  put_le64(bytes, kCreatedAt, static_cast<uint64_t>(header.created));
  put_le32(bytes, kPathBytesAt, static_cast<uint32_t>(path_bytes));
  std::copy_n(header.image_path.begin(), path_bytes, bytes.begin() + kBackupHeaderFixedBytes);
  const std::size_t crc_at = bytes.size() - 4;
  put_le32(bytes, crc_at, crc32(std::span(bytes).first(crc_at)));
  return bytes;
}

std::array<uint8_t, kBackupRecordBytes> encode_backup_record(
    BackupRecord kind, uint32_t sequence, uint64_t lba,
    std::span<const uint8_t, kSectorBytes> sector) {
  std::array<uint8_t, kBackupRecordBytes> record{};
  put_le32(record, 0, static_cast<uint32_t>(kind));
  put_le32(record, kSequenceAt, sequence);
  put_le64(record, kLbaAt, lba);
  std::copy(sector.begin(), sector.end(), record.begin() + kSectorAt);
  put_le32(record, kRecordCrcAt, crc32(std::span(record).first(kRecordCrcAt)));
  return record;
}

namespace {

// The header, or what is wrong with it; `header_bytes` is where the
// records start.
ParsedBackup parse_header(std::span<const uint8_t> bytes, std::size_t& header_bytes) {
  if (bytes.size() < kBackupMagic.size() ||
      !std::equal(kBackupMagic.begin(), kBackupMagic.end(), bytes.begin())) {
    return problem(BackupProblem::not_a_backup, "it does not start as a backup file does");
  }
  if (bytes.size() < kBackupHeaderFixedBytes)
    return problem(BackupProblem::cut_short, "in its header");
  header_bytes = get_le32(bytes, kHeaderBytesAt);
  const uint32_t path_bytes = get_le32(bytes, kPathBytesAt);
  if (path_bytes > kBackupMaxPathBytes ||
      header_bytes != kBackupHeaderFixedBytes + path_bytes + 4) {
    return problem(BackupProblem::damaged, "its header does not hold together");
  }
  if (bytes.size() < header_bytes) return problem(BackupProblem::cut_short, "in its header");
  if (get_le32(bytes, header_bytes - 4) != crc32(bytes.first(header_bytes - 4))) {
    return problem(BackupProblem::damaged, "its header fails its check");
  }
  if (get_le32(bytes, kSectorBytesAt) != kSectorBytes) {
    return problem(BackupProblem::damaged, "its sectors are not of 512 bytes");
  }
  ParsedBackup parsed;
  BackupHeader& h = parsed.contents.header;
  h.image_bytes = get_le64(bytes, kImageBytesAt);
  h.created = static_cast<int64_t>(get_le64(bytes, kCreatedAt));
  h.image_path.assign(bytes.begin() + kBackupHeaderFixedBytes,
                      bytes.begin() + kBackupHeaderFixedBytes + path_bytes);
  return parsed;
}

// A kill stops a write only between pages of the file, each a multiple of
// 4096 bytes long.
constexpr uint64_t kPageBytes = 4096;

// The records at the end of `records` (`offset` bytes into the file) that an
// append stopped by a kill left: at most one append's worth, failing their
// checks, with nothing but zeros from where the append began, or from a page
// boundary, to the end of the file. Any other record that fails is damage.
std::size_t unfinished_records(std::span<const uint8_t> records, uint64_t offset) {
  std::size_t count = 0;
  std::size_t start = records.size();
  while (count < kBackupRecordsPerAppend && start >= kBackupRecordBytes) {
    const std::span<const uint8_t> record =
        records.subspan(start - kBackupRecordBytes, kBackupRecordBytes);
    if (get_le32(record, kRecordCrcAt) == crc32(record.first(kRecordCrcAt))) break;
    start -= kBackupRecordBytes;
    ++count;
  }
  if (count == 0) return 0;
  std::size_t zeros_from = records.size();
  while (zeros_from > start && records[zeros_from - 1] == 0) --zeros_from;
  const uint64_t page_after = (offset + zeros_from + kPageBytes - 1) / kPageBytes * kPageBytes;
  const bool stopped = zeros_from == start || page_after < offset + records.size();
  return stopped ? count : 0;
}

}  // namespace

ParsedBackup parse_backup(std::span<const uint8_t> bytes) {
  std::size_t at = 0;
  ParsedBackup parsed = parse_header(bytes, at);
  if (parsed.problem != BackupProblem::none) return parsed;
  if ((bytes.size() - at) % kBackupRecordBytes != 0) {
    return problem(BackupProblem::cut_short, "its last record is incomplete");
  }
  const uint64_t image_sectors = parsed.contents.header.image_bytes / kSectorBytes;
  const std::size_t records = (bytes.size() - at) / kBackupRecordBytes;
  const std::size_t whole = records - unfinished_records(bytes.subspan(at), at);
  std::map<uint64_t, SavedSector> sectors;
  bool ended = false;
  for (std::size_t index = 0; index < whole; ++index, at += kBackupRecordBytes) {
    const std::span<const uint8_t> record = bytes.subspan(at, kBackupRecordBytes);
    const std::string where = record_at(index, at);
    if (get_le32(record, kRecordCrcAt) != crc32(record.first(kRecordCrcAt))) {
      return problem(BackupProblem::damaged, where + " fails its check");
    }
    if (get_le32(record, kSequenceAt) != index) {
      return problem(BackupProblem::damaged, where + " is out of sequence: records are missing");
    }
    if (ended) return problem(BackupProblem::damaged, where + " follows the end record");
    const uint32_t kind = get_le32(record, 0);
    const uint64_t lba = get_le64(record, kLbaAt);
    SectorBytes sector{};
    std::copy_n(record.begin() + kSectorAt, kSectorBytes, sector.begin());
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
      it->second.written.push_back(sector);
    } else {
      return problem(BackupProblem::damaged, where + " is of no known kind");
    }
  }
  if (ended && whole < records) {
    return problem(BackupProblem::damaged, "records are left unfinished after its end record");
  }
  parsed.contents.complete = ended;
  parsed.contents.unfinished_append = whole < records;
  for (auto& [lba, sector] : sectors) parsed.contents.sectors.push_back(std::move(sector));
  return parsed;
}

bool left_by_run(const SavedSector& sector, bool complete,
                 std::span<const uint8_t, kSectorBytes> now) {
  auto is = [&now](const SectorBytes& state) {
    return std::equal(now.begin(), now.end(), state.begin());
  };
  if (is(sector.before)) return true;  // putting it back changes nothing
  if (complete) return !sector.written.empty() && is(sector.written.back());
  return std::any_of(sector.written.begin(), sector.written.end(), is);
}

}  // namespace kbox::machine
