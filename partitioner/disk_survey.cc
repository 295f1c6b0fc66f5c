#include "partitioner/disk_survey.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/bytes.h"

namespace kbox::partitioner {

namespace {

constexpr size_t ENTRIES_PER_RECORD = 4;
/// More extended boot records than any disk of 2^32 sectors holds sensibly:
/// a chain longer than this is cut, as other readers cut it.
constexpr size_t MOST_CHAIN_RECORDS = 1024;

bool has_signature(std::span<const uint8_t, BOOT_RECORD_BYTES> sector) {
  return sector[SIGNATURE_OFFSET] == 0x55 && sector[SIGNATURE_OFFSET + 1] == 0xAA;
}

constexpr size_t BPB_BYTES_PER_SECTOR_OFFSET = 0x0B;
constexpr size_t BPB_SECTORS_PER_CLUSTER_OFFSET = 0x0D;
constexpr size_t BPB_RESERVED_SECTORS_OFFSET = 0x0E;
constexpr size_t BPB_FAT_COUNT_OFFSET = 0x10;
constexpr size_t BPB_MEDIA_OFFSET = 0x15;

/// The boot record in a sector; none when the sector cannot be read or has
/// no signature.
using TableReader = std::function<std::optional<SurveyedRecord>(uint32_t sector)>;

/// Follows the chain of the extended partition starting at `start`: in each
/// record, the first entry of an extended type links on (counted from
/// `start`), every other entry counts from its record.
void survey_chain(DiskSurvey& s, uint32_t start, const TableReader& read,
                  std::vector<uint32_t>& visited) {
  uint64_t record = start;
  for (size_t n = 0; n < MOST_CHAIN_RECORDS && record <= UINT32_MAX; ++n) {
    const auto sector = static_cast<uint32_t>(record);
    if (sector == 0 || std::ranges::find(visited, sector) != visited.end()) return;
    visited.push_back(sector);
    const std::optional<SurveyedRecord> record_read = read(sector);
    if (!record_read) return;
    s.records.push_back(*record_read);
    const TableArea& table = record_read->table;
    std::optional<uint64_t> next;
    for (size_t i = 0; i < ENTRIES_PER_RECORD; ++i) {
      const PartitionEntry& e = table[i];
      if (entry_type(e) == TYPE_EMPTY) continue;
      SurveyedEntry se{.record = sector, .index = static_cast<uint8_t>(i), .entry = e};
      se.chain = start;
      se.link = is_any_extended(entry_type(e)) && !next;
      se.extent = entry_field_extent(e, sector, start);
      if (se.link) next = se.extent.first;
      s.entries.push_back(se);
    }
    if (!next) return;
    record = *next;
  }
}

DiskSurvey survey_tables(const TableReader& read) {
  DiskSurvey s;
  const std::optional<SurveyedRecord> mbr_read = read(0);
  if (!mbr_read) return s;
  s.records.push_back(*mbr_read);
  const TableArea& mbr = mbr_read->table;
  std::vector<uint32_t> chains;
  for (size_t i = 0; i < ENTRIES_PER_RECORD; ++i) {
    const PartitionEntry& e = mbr[i];
    const uint8_t type = entry_type(e);
    if (type == TYPE_EMPTY) continue;
    if (type == TYPE_GPT_PROTECTIVE) s.gpt = true;
    SurveyedEntry se{.record = 0, .index = static_cast<uint8_t>(i), .entry = e};
    se.extent = entry_field_extent(e, 0, 0);
    s.entries.push_back(se);
    if (is_any_extended(type)) chains.push_back(entry_relative_start(e));
  }
  std::vector<uint32_t> visited;
  for (const uint32_t start : chains) survey_chain(s, start, read, visited);
  return s;
}

}  // namespace

bool is_fat_boot_sector(std::span<const uint8_t, BOOT_RECORD_BYTES> sector) {
  if (!has_signature(sector)) return false;
  const bool jump = (sector[0] == 0xEB && sector[2] == 0x90) || sector[0] == 0xE9;
  const uint8_t cluster = sector[BPB_SECTORS_PER_CLUSTER_OFFSET];
  const uint8_t fats = sector[BPB_FAT_COUNT_OFFSET];
  const uint8_t media = sector[BPB_MEDIA_OFFSET];
  return jump &&
         size_t{platform::get_le16(sector, BPB_BYTES_PER_SECTOR_OFFSET)} == BOOT_RECORD_BYTES &&
         cluster != 0 && (cluster & (cluster - 1)) == 0 &&
         platform::get_le16(sector, BPB_RESERVED_SECTORS_OFFSET) >= 1 && (fats == 1 || fats == 2) &&
         (media == 0xF0 || media >= 0xF8);
}

bool DiskSurvey::has_unheld() const {
  return std::ranges::any_of(entries, [](const SurveyedEntry& e) { return !e.held; });
}

DiskSurvey survey_disk(const SectorReader& read, std::span<uint8_t, BOOT_RECORD_BYTES> buffer) {
  bool identifier_read = false;
  bool fat_boot_sector = false;
  std::array<uint8_t, DISK_IDENTIFIER_BYTES> identifier{};
  DiskSurvey s = survey_tables([&](uint32_t sector) -> std::optional<SurveyedRecord> {
    if (read(sector, buffer) != 0 || !has_signature(buffer)) return std::nullopt;
    if (sector == 0 && !identifier_read) {
      std::copy_n(buffer.begin() + DISK_IDENTIFIER_OFFSET, DISK_IDENTIFIER_BYTES, identifier.begin());
      identifier_read = true;
      fat_boot_sector = is_fat_boot_sector(buffer);
    }
    SurveyedRecord r{.sector = sector};
    for (size_t i = 0; i < ENTRIES_PER_RECORD; ++i) {
      std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(TABLE_AREA_OFFSET + i * ENTRY_BYTES),
                  ENTRY_BYTES, r.table[i].begin());
    }
    std::copy_n(buffer.begin(), TABLE_AREA_OFFSET, r.program.begin());
    return r;
  });
  s.disk_identifier = identifier;
  // Entries in the table area make it a master boot record, whatever its
  // first bytes look like.
  s.whole_disk_fat = fat_boot_sector && s.entries.empty();
  return s;
}

void mark_held(DiskSurvey& survey, const PartitionTable& t, const Geometry& g) {
  const auto records = slot_records(t, g);
  const size_t used = t.used_count();
  for (SurveyedEntry& se : survey.entries) {
    se.held = false;
    for (size_t slot = 0; slot < used && !se.held; ++slot) {
      se.held = records[slot] == se.record && t.slots[slot] == se.entry;
    }
  }
}

std::vector<PlannedRecord> plan_boot_records(const PartitionTable& t, const Geometry& g) {
  std::vector<PlannedRecord> plan;
  PlannedRecord r;
  for (;;) {
    r.end = record_end(t, r.first);
    const bool linked = r.end > r.first && entry_type(t.slots[r.end - 1]) == TYPE_EXTENDED;
    plan.push_back(r);
    if (!linked) return plan;
    const uint32_t next = entry_start_sector(t.slots[r.end - 1], g);
    if (std::ranges::any_of(plan, [next](const PlannedRecord& p) { return p.sector == next; })) {
      return plan;
    }
    r = PlannedRecord{next, r.end, r.end};
  }
}

WriteCheck check_write(const DiskSurvey& survey, const PartitionTable& t, const Geometry& g,
                       std::span<const bool, TABLE_SLOTS + 1> created) {
  if (survey.gpt) return WriteCheck::GPT_DISK;
  const std::vector<PlannedRecord> plan = plan_boot_records(t, g);
  // The disk as it would read once written: the planned records, and every
  // other record as it stands.
  const DiskSurvey after = survey_tables([&](uint32_t sector) -> std::optional<SurveyedRecord> {
    for (const PlannedRecord& p : plan) {
      if (p.sector != sector) continue;
      SurveyedRecord r{.sector = sector};
      std::copy(t.slots.begin() + static_cast<std::ptrdiff_t>(p.first),
                t.slots.begin() + static_cast<std::ptrdiff_t>(p.end), r.table.begin());
      return r;
    }
    for (const SurveyedRecord& r : survey.records) {
      if (r.sector == sector) return r;
    }
    return std::nullopt;  // never read: a chain that reaches it ends there
  });
  const auto records = slot_records(t, g);
  const uint32_t extended = extended_start(t, g);
  // No extended boot record inside a partition of the table: a link read
  // by a CHS start of another geometry names a sector of some partition's
  // data (maybe its boot sector, which has a signature too).
  for (const PlannedRecord& p : plan) {
    if (p.sector == 0) continue;
    for (size_t slot = 0; slot < TABLE_SLOTS && t.used(slot); ++slot) {
      const PartitionEntry& e = t.slots[slot];
      if (is_any_extended(entry_type(e))) continue;
      const SectorExtent fields = entry_field_extent(e, records[slot], extended);
      if (sectors_overlap(p.sector, p.sector, entry_start_sector(e, g), entry_end_sector(e, g)) ||
          sectors_overlap(p.sector, p.sector, fields.first, fields.last)) {
        return WriteCheck::OVERLAPS;
      }
    }
  }
  for (const SurveyedEntry& u : survey.entries) {
    if (u.held) continue;
    // It must still stand in its record, and its record still be reached.
    const bool kept = std::ranges::any_of(after.entries, [&](const SurveyedEntry& a) {
      return a.record == u.record && a.index == u.index && a.entry == u.entry;
    });
    if (!kept) return WriteCheck::DROPS_UNSHOWN;
    // No boot record of the chain over it...
    for (const PlannedRecord& p : plan) {
      if (p.sector != 0 && p.sector != u.record &&
          sectors_overlap(p.sector, p.sector, u.extent.first, u.extent.last)) {
        return WriteCheck::OVERLAPS;
      }
    }
    // ...and no new entry over it or over its record.
    for (size_t slot = 0; slot < TABLE_SLOTS && t.used(slot); ++slot) {
      if (!created[slot]) continue;
      const PartitionEntry& e = t.slots[slot];
      const SectorExtent fields = entry_field_extent(e, records[slot], extended);
      const uint32_t first = entry_start_sector(e, g), last = entry_end_sector(e, g);
      // A new link covers the room of the logical drives to come, which
      // the checks of the next creation keep clear; only its record counts.
      const bool link = entry_type(e) == TYPE_EXTENDED;
      const std::pair<uint64_t, uint64_t> views[] = {{first, link ? first : last},
                                                     {fields.first, link ? fields.first : fields.last}};
      for (const auto& [a, b] : views) {
        if (sectors_overlap(a, b, u.extent.first, u.extent.last) || sectors_overlap(a, b, u.record, u.record)) {
          return WriteCheck::OVERLAPS;
        }
      }
    }
  }
  return WriteCheck::SAFE;
}

}  // namespace kbox::partitioner
