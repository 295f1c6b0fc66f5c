// The sectors that writing and formatting put on the drive, each built whole
// in memory from its template before it is written: the master boot record
// and the extended boot records of the chain, and a file system's boot
// sector and first FAT sector. Nothing here touches the drive or a template.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "partitioner/partition_table.h"

namespace kbox::partitioner {

using Sector = std::array<uint8_t, BOOT_RECORD_BYTES>;

/// The boot record that holds slot `first` in its table area: the template
/// with its table area holding the slots from `first` to
/// `record_end(t, first)` and zeros after them. Every other byte is the
/// template's.
Sector boot_record(const PartitionTable& t, size_t first, const Sector& record_template);

/// The master boot record's template for a disk: `mbr_template` with the
/// disk's identifier, so that writing the record again keeps it.
Sector master_boot_template(const Sector& mbr_template,
                            std::span<const uint8_t, DISK_IDENTIFIER_BYTES> disk_identifier);

/// `record`, to be written where a boot record already stands whose bytes
/// before the table area are `old` and whose table `held_entries`: a record
/// that held entries and a boot program other than none or this program's
/// own (of either edition) keeps that program and the bytes up to the table
/// area (the disk identifier with them), and takes `record`'s geometry record
/// only where the old one had zeros or a geometry record. Any other record
/// (a file system's boot sector without entries, say) gives way to `record`.
Sector keep_other_program(const Sector& record, std::span<const uint8_t, TABLE_AREA_OFFSET> old,
                          bool held_entries);

/// The boot sector of a file system of `size` sectors laid as `layout`,
/// whose boot sector is sector `start` of a drive of geometry `g`: the
/// template with the fields set for the partition, the others as they stand.
Sector boot_sector(const Sector& boot_sector_template, const FatLayout& layout, uint32_t size,
                   uint32_t start, const Geometry& g);

/// The first sector of either FAT of an empty file system: the media
/// descriptor F8h and the entries of clusters 0 and 1. Every other sector of
/// the FATs and of the root directory is zero.
Sector first_fat_sector(const FatLayout& layout);

}  // namespace kbox::partitioner
