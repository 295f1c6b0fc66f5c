// One sector at a partition entry's own cylinder, head and sector, for the
// display's system names, the blank boot sectors and the format's boot sector.
#include "partitioner/carve.h"

namespace kbox::partitioner {

namespace {

/// Loads the address registers from the entry's start and a count of one.
template <Edition E>
void load_entry_address(Carve<E>& c, const PartitionEntry& entry) {
  const Chs start = entry_start(entry);
  c.link.reg_write(drive_link::REG_DRIVE_HEAD, static_cast<uint16_t>(start.head & 0x0F));
  c.link.reg_write(drive_link::REG_CYLINDER_LOW, start.cylinder);
  c.link.reg_write(drive_link::REG_CYLINDER_HIGH, static_cast<uint16_t>(start.cylinder >> 8));
  c.link.reg_write(drive_link::REG_SECTOR_NUMBER, start.sector);
  c.drive.sector_count = 1;
  c.link.reg_write(drive_link::REG_SECTOR_COUNT, 1);
}

}  // namespace

template <Edition E>
drive_link::Status read_entry_sector(Carve<E>& c, const PartitionEntry& entry) {
  load_entry_address(c, entry);
  return c.drive.drive_read_loaded(c.sector_buffer);
}

template <Edition E>
drive_link::Status write_entry_sector(Carve<E>& c, const PartitionEntry& entry,
                                      std::span<const uint8_t> sector) {
  load_entry_address(c, entry);
  return c.drive.drive_write_loaded(sector);
}

template drive_link::Status read_entry_sector(Carve<STANDARD_EDITION>&, const PartitionEntry&);
template drive_link::Status write_entry_sector(Carve<STANDARD_EDITION>&, const PartitionEntry&,
                                               std::span<const uint8_t>);
template drive_link::Status read_entry_sector(Carve<FORTY_COLUMN_EDITION>&, const PartitionEntry&);
template drive_link::Status write_entry_sector(Carve<FORTY_COLUMN_EDITION>&, const PartitionEntry&,
                                               std::span<const uint8_t>);

}  // namespace kbox::partitioner
