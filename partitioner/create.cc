// Creating primary DOS partitions, the extended partition and logical drives
// in it. Only the table in memory changes here.
#include <algorithm>

#include "partitioner/carve.h"
#include "text/format.h"

namespace kbox::partitioner {

namespace {

/// The size dialog: offers `available` cylinders and returns the count the
/// user accepted, or 0 for ESC (a count of 0 is refused the same way: an
/// entry of no cylinders would end before it starts).
template <Edition E>
uint16_t size_dialog(Carve<E>& c, const RecordChain& title, uint16_t available) {
  clear_work_area(c);
  show_text(c, title, ATTR_NORMAL);
  show_text(c, c.screens.cylinders_available, ATTR_NORMAL);
  fill(c.screens.cylinders_available_field, c.screens.available,
       text::decimal_field(available > 9999 ? 9999 : available, 1000));
  show_text(c, c.screens.cylinders_available_field, ATTR_BRIGHT);
  show_text(c, c.screens.allocate_prompt, ATTR_NORMAL);
  uint16_t chosen = available;
  if (!number_entry(c, chosen, available)) return 0;
  return chosen;
}

// The largest partition the forced 12-bit rule can lay with clusters of at
// most 64 sectors (32 KB, the largest DOS handles): 4087 x 64 - 1 sectors.
constexpr uint32_t FAT12_LARGEST_SECTORS = 4087u * 64 - 1;

template <Edition E>
constexpr FatRule creation_rule() {
  return E.always_fat12 ? FatRule::forced_fat12 : FatRule::standard;
}

/// The provisional type for `offered` cylinders, and how many of them a DOS
/// partition or logical drive may take. Every DOS version from 4.0 on counts
/// as 4.0.
template <Edition E>
uint8_t dos_type_for(const Carve<E>& c, uint16_t offered, uint16_t& usable) {
  const Geometry g = c.geometry();
  const DosType t = choose_dos_type(offered, g, c.dos_version >= 4, E.always_fat12);
  usable = t.usable_cylinders;
  if constexpr (E.always_fat12) {
    const uint32_t largest = FAT12_LARGEST_SECTORS / (uint32_t{g.heads} * g.sectors);
    if (usable > largest) usable = static_cast<uint16_t>(largest);
  }
  return t.type;
}

template <Edition E>
size_t add(Carve<E>& c, uint8_t type, uint16_t cylinders) {
  const size_t slot = add_entry(c.partition_table, type, cylinders, c.geometry(), creation_rule<E>());
  if (slot < TABLE_SLOTS) {
    c.changes_pending = 1;
    c.created[slot] = true;
  }
  return slot;
}

/// Cylinders from the start cylinder of the link in `link_slot` on that a
/// new logical drive may take: inside that link and the extended partition
/// by both their views (CHS fields, start and size fields), on the disk, and
/// short of every other entry by both views, of every entry the table does
/// not hold and of every boot record. A table made elsewhere may have a link
/// that points back into a logical drive, or a size field that runs past the
/// CHS end over a primary partition.
template <Edition E>
uint16_t logical_room(const Carve<E>& c, size_t link_slot) {
  const Geometry g = c.geometry();
  const PartitionTable& t = c.partition_table;
  const uint64_t per_cylinder = uint64_t{g.heads} * g.sectors;
  const uint16_t start_cylinder = entry_start(t.slots[link_slot]).cylinder;
  const uint64_t first = start_cylinder * per_cylinder;
  uint64_t limit = g.cylinders * per_cylinder;  // the first sector it may not take
  const auto records = slot_records(t, g);
  const uint32_t extended = extended_start(t, g);
  // A container that starts after the cylinder's first sector (a table made
  // elsewhere, aligned otherwise) cannot take its boot record there.
  const auto contain = [&](size_t slot) {
    const PartitionEntry& e = t.slots[slot];
    const SectorExtent fields = entry_field_extent(e, records[slot], extended);
    limit = std::min<uint64_t>(limit, uint64_t{entry_end_sector(e, g)} + 1);
    limit = fields.last < fields.first ? 0 : std::min(limit, fields.last + 1);
    if (entry_start_sector(e, g) > first || fields.first > first) limit = 0;
  };
  const auto avoid = [&](uint64_t a, uint64_t b) {
    if (b < a || b < first) return;
    limit = std::min(limit, a <= first ? first : a);
  };
  contain(link_slot);
  for (size_t slot = 0; slot < TABLE_SLOTS && t.used(slot); ++slot) {
    const PartitionEntry& e = t.slots[slot];
    if (entry_type(e) == TYPE_EXTENDED) {
      if (records[slot] == 0) contain(slot);
      // The extended partition and the links before this one hold the room;
      // of them only their boot records are in the way.
      if (slot != link_slot) avoid(entry_start_sector(e, g), entry_start_sector(e, g));
      continue;
    }
    const SectorExtent fields = entry_field_extent(e, records[slot], extended);
    avoid(entry_start_sector(e, g), entry_end_sector(e, g));
    avoid(fields.first, fields.last);
  }
  for (const SurveyedEntry& u : c.survey.entries) {
    if (u.held) continue;
    avoid(u.extent.first, u.extent.last);
    avoid(u.record, u.record);
  }
  if (limit <= first) return 0;
  return static_cast<uint16_t>(std::min<uint64_t>(limit / per_cylinder - start_cylinder, 0xFFFF));
}

/// Whether the master boot record holds an extended partition of another
/// system (0Fh, 85h): a second one beside it would hold a chain no system
/// reads.
bool other_extended(const PartitionTable& t) {
  for (size_t slot = 0; slot < primary_count(t); ++slot) {
    if (is_any_extended(entry_type(t.slots[slot]))) return true;
  }
  return false;
}

/// The last used slot, if any.
std::optional<size_t> last_used(const PartitionTable& t) {
  const size_t used = t.used_count();
  if (used == 0) return std::nullopt;
  return used - 1;
}

}  // namespace

template <Edition E>
void create_dos_partition(Carve<E>& c) {
  const FreeCylinders free = free_cylinders(c.partition_table, c.geometry());
  if (free.extended_exists) return show_message_wait(c, c.screens.not_after_extended);
  if (free.free < 2) return show_message_wait(c, c.screens.not_enough_space);
  uint16_t available = 0;
  const uint8_t type = dos_type_for(c, static_cast<uint16_t>(free.free), available);
  if (primary_count(c.partition_table) == 4) return show_message_wait(c, c.screens.not_enough_space);
  const uint16_t chosen = size_dialog(c, c.screens.title_dos, available);
  if (chosen == 0) return;
  add(c, type, chosen);
}

template <Edition E>
void create_extended_partition(Carve<E>& c) {
  const FreeCylinders free = free_cylinders(c.partition_table, c.geometry());
  if (free.extended_exists || other_extended(c.partition_table)) {
    return show_message_wait(c, c.screens.only_one_extended);
  }
  if (free.free < 2) return show_message_wait(c, c.screens.not_enough_space);
  const uint8_t primaries = primary_count(c.partition_table);
  if (primaries == 0) return show_message_wait(c, c.screens.first_not_extended);
  if (primaries == 4) return show_message_wait(c, c.screens.not_enough_space);
  const uint16_t chosen =
      size_dialog(c, c.screens.title_extended, static_cast<uint16_t>(free.free));
  if (chosen == 0) return;
  add(c, TYPE_EXTENDED, chosen);
}

template <Edition E>
void create_logical_drive(Carve<E>& c) {
  for (;;) {
    const std::optional<size_t> last = last_used(c.partition_table);
    if (!last || entry_type(c.partition_table.slots[*last]) != TYPE_EXTENDED) {
      return show_message_wait(c, c.screens.extended_full);
    }
    if (*last == TABLE_SLOTS - 1) return show_message_wait(c, c.screens.partitions_limit);
    const Geometry g = c.geometry();
    const PartitionEntry& link = c.partition_table.slots[*last];
    // A link made elsewhere whose CHS start is off this geometry or names
    // another sector than its start field: the records and logical drives
    // behind it were not read, and its room may be theirs.
    if (!start_on_geometry(link, g) || !start_fields_agree(c.partition_table, g, *last)) {
      return show_message_wait(c, c.screens.not_enough_space);
    }
    const uint16_t container = logical_room(c, *last);
    if (container <= 2) return show_message_wait(c, c.screens.not_enough_space);
    uint16_t available = 0;
    const uint8_t type = dos_type_for(c, container, available);
    const uint16_t chosen = size_dialog(c, c.screens.title_logical, available);
    if (chosen == 0) return;
    const auto remaining = static_cast<uint16_t>(container - chosen);
    const size_t slot = add(c, type, chosen);
    if (remaining < 2 || slot >= TABLE_SLOTS - 1) return;
    add(c, TYPE_EXTENDED, remaining);
  }
}

#define KBOX_CREATE_INSTANCES(E)                      \
  template void create_dos_partition(Carve<E>&);      \
  template void create_extended_partition(Carve<E>&); \
  template void create_logical_drive(Carve<E>&);
KBOX_FOR_EACH_EDITION(KBOX_CREATE_INSTANCES)
#undef KBOX_CREATE_INSTANCES

}  // namespace kbox::partitioner
