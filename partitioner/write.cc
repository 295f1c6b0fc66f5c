// Writing the partition data: the master boot record and the chain of
// extended boot records, all from one template, then blank boot sectors.
// Each sector is built whole before it is written.
#include <algorithm>

#include "partitioner/boot_record.h"
#include "partitioner/carve.h"
#include "partitioner/templates/templates.h"

namespace kbox::partitioner {

namespace {

using drive_link::Status;

/// Asks before anything is written.
template <Edition E>
WriteResult confirm_write(const Carve<E>& c) {
  show_message(c, c.screens.write_question);
  switch (read_yes_no(c)) {
    case Answer::YES: return WriteResult::WRITE_DONE;
    case Answer::NO: return WriteResult::WRITE_NOT_DONE;
    case Answer::ESCAPE: break;
  }
  return WriteResult::WRITE_CANCELLED;
}

template <Edition E>
Status write_sector_at(Carve<E>& c, uint32_t lba, std::span<const uint8_t> sector) {
  c.link.link_acquire();
  const Status st = c.drive.drive_write_sectors(lba, 1, sector);
  c.link.link_release();
  return st;
}

/// Writes one boot record per level of the chain; false when a write failed.
/// `written` gets the number of slots whose record reached the drive.
template <Edition E>
bool write_boot_records(Carve<E>& c, size_t& written) {
  written = 0;
  const Sector master = master_boot_template(c.mbr_template, c.survey.disk_identifier);
  for (const PlannedRecord& r : plan_boot_records(c.partition_table, c.geometry())) {
    Sector record = boot_record(c.partition_table, r.first, r.sector == 0 ? master : c.mbr_template);
    // A record that stands there keeps the boot program another system put in it.
    for (const SurveyedRecord& old : c.survey.records) {
      if (old.sector != r.sector) continue;
      const bool held_entries = std::ranges::any_of(
          old.table, [](const PartitionEntry& e) { return entry_type(e) != TYPE_EMPTY; });
      record = keep_other_program(record, old.program, held_entries);
    }
    if (write_sector_at(c, r.sector, record) != Status::OK) {
      show_message_wait(c, c.screens.cannot_write);
      return false;
    }
    written = r.end;
  }
  return true;
}

/// Whether writing a blank boot sector at the entry in `slot` is safe: not
/// an extended entry of any system (its first sector is a boot record), on
/// the geometry, with start fields that agree (else the CHS start names a
/// sector the partition may not own), and not over a boot record.
template <Edition E>
bool may_blank(const Carve<E>& c, size_t slot) {
  const Geometry g = c.geometry();
  const PartitionEntry& e = c.partition_table.slots[slot];
  if (is_any_extended(entry_type(e))) return false;
  const uint32_t first = entry_start_sector(e, g);
  return start_on_geometry(e, g) && start_fields_agree(c.partition_table, g, slot) &&
         !holds_boot_record(c.partition_table, g, first, first);
}

}  // namespace

template <Edition E>
bool refuse_write(const Carve<E>& c) {
  switch (check_write(c.survey, c.partition_table, c.geometry(), c.created)) {
    case WriteCheck::SAFE: return false;
    case WriteCheck::GPT_DISK: show_message_wait(c, c.screens.gpt_disk); break;
    case WriteCheck::DROPS_UNSHOWN:
    case WriteCheck::OVERLAPS: show_message_wait(c, c.screens.write_refused); break;
  }
  return true;
}

template <Edition E>
WriteResult write_partition_data(Carve<E>& c) {
  // Nothing is asked when nothing may be written.
  if (refuse_write(c)) return WriteResult::WRITE_NOT_DONE;
  const WriteResult answer = confirm_write(c);
  if (answer != WriteResult::WRITE_DONE) return answer;
  show_message(c, c.screens.busy_writing);
  size_t written = 0;
  if (!write_boot_records(c, written)) return WriteResult::WRITE_NOT_DONE;
  c.restart_needed = 1;
  c.changes_pending = 0;
  if (!c.options.keep_boot_sectors) {
    // Only entries created since the data were read: every other first
    // sector may hold a file system. And only those of records that were
    // written: the rest of a chain that loops repeats entries already there.
    for (size_t slot = 0; slot < written; ++slot) {
      if (!c.created[slot] || !may_blank(c, slot)) continue;
      c.link.link_acquire();
      // A blank boot sector that does not reach the drive is not worth a
      // stop: its status is dropped on purpose.
      (void)write_entry_sector(c, c.partition_table.slots[slot], BLANK_BOOT_SECTOR);
      c.link.link_release();
    }
  }
  c.created = {};
  // The next write is checked against the disk as it now stands.
  c.link.link_acquire();
  survey_partition_data(c);
  c.link.link_release();
  clear_work_area(c);
  return WriteResult::WRITE_DONE;
}

#define KBOX_WRITE_INSTANCES(E)                \
  template bool refuse_write(const Carve<E>&); \
  template WriteResult write_partition_data(Carve<E>&);
KBOX_FOR_EACH_EDITION(KBOX_WRITE_INSTANCES)
#undef KBOX_WRITE_INSTANCES

}  // namespace kbox::partitioner
