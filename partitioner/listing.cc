// The listing: start-up as the program runs it, then the table as data.
#include "partitioner/listing.h"

namespace kbox::partitioner {

namespace {

std::string field_text(const RecordChain& chain, const Field& f) {
  std::string text(chain.begin() + static_cast<std::ptrdiff_t>(f.offset),
                   chain.begin() + static_cast<std::ptrdiff_t>(f.offset + f.width));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

template <Edition E>
ListedDrive listed_drive(const Carve<E>& c) {
  const Screens& s = c.screens;
  return {c.link.port_base, field_text(s.drive_box, s.box_model), field_text(s.drive_box, s.box_serial),
          c.geometry()};
}

template <Edition E>
ListedEntry listed_entry(Carve<E>& c, const PartitionEntry& e, uint32_t record_lba, uint32_t extended_lba) {
  const Geometry g = c.geometry();
  ListedEntry l;
  l.type = entry_type(e);
  l.active = entry_boot_flag(e) == BOOT_FLAG_ACTIVE;
  l.start_cylinder = entry_start(e).cylinder;
  l.end_cylinder = entry_end(e).cylinder;
  l.cylinders = static_cast<uint16_t>(l.end_cylinder - l.start_cylinder + 1);
  const uint32_t sectors = uint32_t{l.cylinders} * g.heads * g.sectors;
  l.mebibytes = sectors / 2048 + (sectors % 2048 != 0 ? 1 : 0);
  // A link to the next record counts from the extended partition's start;
  // every other entry from its own record.
  const bool link = l.type == TYPE_EXTENDED && record_lba != 0;
  l.start = (link ? extended_lba : record_lba) + entry_relative_start(e);
  l.sectors = entry_size(e);
  if constexpr (E.system_names) {
    if (l.type != TYPE_EXTENDED) {
      c.link.link_acquire();
      const drive_link::Status st = read_entry_sector(c, e);
      c.link.link_release();
      l.system = st == drive_link::Status::OK ? system_name(c.sector_buffer) : "Read error";
    }
  }
  return l;
}

}  // namespace

/// The drive on the current port, as its start-up left it.
template <Edition E>
ListedDisk listed_disk(Carve<E>& c) {
  ListedDisk disk;
  disk.cut_short = c.chain_cut_short;
  disk.gpt = c.survey.gpt;
  disk.whole_disk_fat = c.survey.whole_disk_fat;
  disk.table_geometry = c.table_geometry;
  for (const SurveyedEntry& se : c.survey.entries) {
    if (se.held) continue;
    disk.unshown.push_back({se.record, se.index, entry_type(se.entry), se.extent.first,
                            entry_size(se.entry)});
  }
  disk.drive = listed_drive(c);
  const Geometry g = c.geometry();
  uint8_t record = 0, number = 1, logical = 5;
  uint32_t record_lba = 0, extended_lba = 0;
  for (size_t slot = 0; slot < TABLE_SLOTS && c.partition_table.used(slot); ++slot) {
    const PartitionEntry& e = c.partition_table.slots[slot];
    ListedEntry l = listed_entry(c, e, record_lba, extended_lba);
    l.record = record;
    // Linux numbers the master boot record's entries by their slot; every
    // entry of the chain but its links is a logical drive from 5 on.
    l.link = record != 0 && l.type == TYPE_EXTENDED;
    if (record == 0) {
      l.linux_number = static_cast<uint8_t>(slot + 1);
    } else if (!l.link) {
      l.linux_number = logical++;
    }
    if (l.type != TYPE_EXTENDED) {
      l.number = number++;
    } else {
      // The reader follows the link by its cylinder, head and sector.
      if (record == 0) extended_lba = l.start;
      record_lba = entry_start_sector(e, g);
      ++record;
    }
    disk.entries.push_back(l);
  }
  return disk;
}

template <Edition E>
Listing read_listing(Carve<E>& c) {
  c.unattended = true;
  Listing listing;
  if (!program_start(c)) {
    listing.message = c.startup_failure;
    listing.return_code = c.dos_version == DOS_REFUSED ? 0 : c.dos_version;
    return listing;
  }
  listing.ok = true;
  listing.system_names = E.system_names;
  listing.disks.push_back(listed_disk(c));
  if constexpr (E.port_table) {
    for (uint8_t other = 1; other < c.ports.port_count; ++other) {
      c.ports.port_next(c.link.port_base);
      c.startup_failure.clear();
      if (drive_startup(c)) {
        listing.disks.push_back(listed_disk(c));
      } else {
        ListedDisk failed;
        failed.ok = false;
        failed.message = c.startup_failure;
        failed.drive.port = c.link.port_base;
        listing.disks.push_back(failed);
      }
    }
  }
  return listing;
}

#define KBOX_LISTING_INSTANCES(E) template Listing read_listing(Carve<E>&);
KBOX_FOR_EACH_EDITION(KBOX_LISTING_INSTANCES)
#undef KBOX_LISTING_INSTANCES

}  // namespace kbox::partitioner
