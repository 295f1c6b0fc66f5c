// Formatting: a boot sector with a parameter block sized from the partition,
// two FATs and an empty root directory. The data area is not touched.
#include "text/format.h"
#include "partitioner/boot_record.h"
#include "partitioner/carve.h"
#include "partitioner/templates/templates.h"

namespace kbox::partitioner {

namespace {

using drive_link::Status;

constexpr int ATTEMPTS = 10;
constexpr uint16_t LARGEST_CLUSTER = 64;
constexpr uint16_t LARGEST_BOOT_CLUSTER = 128;
constexpr uint32_t ROOT_DIRECTORY_SECTORS = 32;

/// One sector with up to ten attempts; after the last failure formatting
/// goes on with the next sector, and the partition's end reports it.
template <Edition E>
bool write_with_retries(Carve<E>& c, uint32_t lba, const Sector& sector) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    if (c.drive.drive_write_sectors(lba, 1, sector) == Status::OK) return true;
  }
  return false;
}

/// Where the file system of one partition goes and how it is laid.
struct FormatPlan {
  FatLayout layout;
  uint32_t size = 0;   ///< sectors, from the size field
  uint32_t start = 0;  ///< the boot sector, from the CHS start
  /// The root directory's last sector: the file system's structures lie in
  /// `start` to `last`.
  [[nodiscard]] uint32_t last() const {
    return start + 2u * layout.sectors_per_fat + ROOT_DIRECTORY_SECTORS;
  }
};

/// The layout for an entry's size field; none when no boot sector can
/// describe it (clusters above 128 sectors).
template <Edition E>
std::optional<FormatPlan> plan_format(const Carve<E>& c, const PartitionEntry& entry) {
  FormatPlan plan;
  plan.size = entry_size(entry);
  plan.start = entry_start_sector(entry, c.geometry());
  // The 40-column edition lays its forced 12-bit rule on the partitions it
  // marks as such (type 01h), and the standard rule on every other type.
  // A type 01h partition too large for that rule within 64 sectors per
  // cluster gets the standard rule rather than clusters DOS cannot handle.
  plan.layout = fat_layout(plan.size, FatRule::standard);
  if (E.always_fat12 && entry_type(entry) == TYPE_FAT12) {
    const FatLayout forced = fat_layout(plan.size, FatRule::forced_fat12);
    if (forced.sectors_per_cluster <= LARGEST_CLUSTER) plan.layout = forced;
  }
  const uint16_t spc = plan.layout.sectors_per_cluster;
  if (spc == 0 || spc > LARGEST_BOOT_CLUSTER) return std::nullopt;
  return plan;
}

/// Whether the plan writes only what the entry owns and lays a file system
/// no larger than it, in sectors no other entry claims. A table made by
/// another tool may have an entry off the geometry, too small for its FATs
/// and root directory, with a size field beyond its CHS extent or the
/// drive's end, or lying over a boot record of a chain or over another
/// entry. (The geometry in use may be smaller than the drive: the drive's
/// own size is the limit. A partition wholly past it the drive refuses
/// sector by sector.)
template <Edition E>
bool plan_fits(const Carve<E>& c, size_t slot, const FormatPlan& plan) {
  const Geometry g = c.geometry();
  const PartitionTable& t = c.partition_table;
  const PartitionEntry& entry = t.slots[slot];
  const uint32_t last = plan.last();
  const uint64_t size_end = uint64_t{plan.start} + plan.size - 1;
  // The boot sector goes to the CHS start, the rest counts from it: both
  // views must name the same first sector.
  if (!start_on_geometry(entry, g) || !start_fields_agree(t, g, slot) ||
      plan.size <= last - plan.start ||
      size_end > entry_end_sector(entry, g) ||
      (plan.start < c.drive_capacity && size_end >= c.drive_capacity) ||
      holds_boot_record(t, g, plan.start, static_cast<uint32_t>(size_end))) {
    return false;
  }
  const auto records = slot_records(t, g);
  const uint32_t extended = extended_start(t, g);
  for (size_t other = 0; other < TABLE_SLOTS && t.used(other); ++other) {
    const PartitionEntry& e = t.slots[other];
    // The extended partition and its links hold the logical drives; an entry
    // read twice (a chain that loops) is the entry itself.
    if (other == slot || entry_type(e) == TYPE_EXTENDED || e == entry) continue;
    const SectorExtent fields = entry_field_extent(e, records[other], extended);
    if (sectors_overlap(plan.start, size_end, entry_start_sector(e, g), entry_end_sector(e, g)) ||
        sectors_overlap(plan.start, size_end, fields.first, fields.last)) {
      return false;
    }
  }
  // Nor over an entry only other readers find, or its boot record.
  for (const SurveyedEntry& u : c.survey.entries) {
    if (u.held) continue;
    if (sectors_overlap(plan.start, size_end, u.extent.first, u.extent.last) ||
        sectors_overlap(plan.start, size_end, u.record, u.record)) {
      return false;
    }
  }
  return true;
}

/// Boot sector, both FATs and the root directory; the port is held
/// throughout. False when a sector could not be written.
template <Edition E>
bool write_file_system(Carve<E>& c, const PartitionEntry& entry, const FormatPlan& plan) {
  const Sector boot =
      boot_sector(BOOT_SECTOR_TEMPLATE, plan.layout, plan.size, plan.start, c.geometry());
  const Sector fat_start = first_fat_sector(plan.layout);
  const Sector zero{};
  c.link.link_acquire();
  bool boot_written = false;
  for (int attempt = 0; attempt < ATTEMPTS && !boot_written; ++attempt) {
    boot_written = write_entry_sector(c, entry, boot) == Status::OK;
  }
  if (!boot_written) {
    c.link.link_release();
    return false;
  }
  bool all_written = true;
  const uint32_t fat_sectors = plan.layout.sectors_per_fat;
  for (uint32_t i = 0; i < fat_sectors; ++i) {
    const Sector& fat = i == 0 ? fat_start : zero;
    all_written &= write_with_retries(c, plan.start + 1 + i, fat);
    all_written &= write_with_retries(c, plan.start + 1 + fat_sectors + i, fat);
  }
  for (uint32_t i = 0; i < ROOT_DIRECTORY_SECTORS; ++i) {
    all_written &= write_with_retries(c, plan.start + 1 + 2 * fat_sectors + i, zero);
  }
  c.link.link_release();
  return all_written;
}

}  // namespace

template <Edition E>
void format_partition(Carve<E>& c, uint8_t number) {
  clear_work_area(c);
  fill(c.screens.busy_formatting, c.screens.formatting_number, text::decimal_field(number, 10));
  show_message(c, c.screens.busy_formatting);
  const std::optional<size_t> slot = find_partition(c.partition_table, number);
  if (!slot) return show_message_wait(c, c.screens.partition_not_found);

  const PartitionEntry& entry = c.partition_table.slots[*slot];
  const std::optional<FormatPlan> plan = plan_format(c, entry);
  // A refusal, like a sector that could not be written, waits for a key: a
  // partition left unformatted must not pass for formatted.
  if (!plan || !plan_fits(c, *slot, *plan)) return show_message_wait(c, c.screens.format_refused);
  if (!write_file_system(c, entry, *plan)) show_message_wait(c, c.screens.format_write_error);
}

template <Edition E>
void format_menu(Carve<E>& c) {
  draw_submenu(c, c.screens.format_menu);
  int choice = menu_choice(c, 3, 3);
  while (choice == CHOICE_CHANGE_PORT) choice = menu_choice(c, 3, 3);
  if (choice == CHOICE_ESCAPE || choice == 3) return;
  if (c.survey.gpt) return show_message_wait(c, c.screens.gpt_disk);
  if (c.changes_pending && write_partition_data(c) != WriteResult::WRITE_DONE) return;
  clear_work_area(c);
  const uint8_t count = partition_count(c.partition_table);
  if (choice == 1) {
    show_text(c, c.screens.key_line_main_menu, ATTR_REVERSE);
    show_text(c, c.screens.format_prompt, ATTR_NORMAL);
    uint16_t number = count;
    if (!number_entry(c, number, count)) return;
    return format_partition(c, static_cast<uint8_t>(number));
  }
  if (!ask_yes_no(c, c.screens.erase_disk_question)) return;
  for (uint8_t k = 1; k <= count; ++k) format_partition(c, k);
}

#define KBOX_FORMAT_INSTANCES(E)                      \
  template void format_partition(Carve<E>&, uint8_t); \
  template void format_menu(Carve<E>&);
KBOX_FOR_EACH_EDITION(KBOX_FORMAT_INSTANCES)
#undef KBOX_FORMAT_INSTANCES

}  // namespace kbox::partitioner
