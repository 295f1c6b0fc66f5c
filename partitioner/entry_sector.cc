// One sector at a partition entry's own cylinder, head and sector, for the
// display's system names, the blank boot sectors and the format's boot sector.
#include "partitioner/carve.h"

namespace kbox::partitioner {

namespace {

/// Loads the address registers from the entry's start and the sector count
/// register with one.
template <Edition E>
void load_entry_address(Carve<E>& c, const PartitionEntry& entry) {
  const Chs start = entry_start(entry);
  c.link.reg_write(drive_link::REG_DRIVE_HEAD, static_cast<uint16_t>(start.head & 0x0F));
  c.link.reg_write(drive_link::REG_CYLINDER_LOW, start.cylinder);
  c.link.reg_write(drive_link::REG_CYLINDER_HIGH, static_cast<uint16_t>(start.cylinder >> 8));
  c.link.reg_write(drive_link::REG_SECTOR_NUMBER, start.sector);
  c.link.reg_write(drive_link::REG_SECTOR_COUNT, 1);
}

}  // namespace

template <Edition E>
drive_link::Status read_entry_sector(Carve<E>& c, const PartitionEntry& entry) {
  load_entry_address(c, entry);
  return c.drive.drive_read_loaded(1, c.sector_buffer);
}

template <Edition E>
drive_link::Status write_entry_sector(Carve<E>& c, const PartitionEntry& entry,
                                      std::span<const uint8_t> sector) {
  load_entry_address(c, entry);
  return c.drive.drive_write_loaded(1, sector);
}

bool start_on_geometry(const PartitionEntry& entry, const Geometry& g) {
  const Chs start = entry_start(entry);
  return start.head < g.heads && start.sector >= 1 && start.sector <= g.sectors;
}

bool holds_boot_record(const PartitionTable& t, const Geometry& g, uint32_t first, uint32_t last) {
  if (first == 0) return true;
  const auto records = slot_records(t, g);
  const uint32_t extended = extended_start(t, g);
  for (size_t slot = 0; slot < TABLE_SLOTS && t.used(slot); ++slot) {
    const PartitionEntry& e = t.slots[slot];
    if (!is_any_extended(entry_type(e))) continue;
    // Where this program reads the record, and where other systems do.
    const uint32_t record = entry_start_sector(e, g);
    const uint64_t by_fields = entry_field_extent(e, records[slot], extended).first;
    if (record >= first && record <= last) return true;
    if (by_fields >= first && by_fields <= last) return true;
  }
  return false;
}

bool start_fields_agree(const PartitionTable& t, const Geometry& g, size_t slot) {
  const auto records = slot_records(t, g);
  const PartitionEntry& e = t.slots[slot];
  return entry_field_extent(e, records[slot], extended_start(t, g)).first ==
         entry_start_sector(e, g);
}

#define KBOX_ENTRY_SECTOR_INSTANCES(E)                                             \
  template drive_link::Status read_entry_sector(Carve<E>&, const PartitionEntry&); \
  template drive_link::Status write_entry_sector(Carve<E>&, const PartitionEntry&, \
                                                 std::span<const uint8_t>);
KBOX_FOR_EACH_EDITION(KBOX_ENTRY_SECTOR_INSTANCES)
#undef KBOX_ENTRY_SECTOR_INSTANCES

}  // namespace kbox::partitioner
