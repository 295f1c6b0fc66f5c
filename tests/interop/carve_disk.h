// Disk images laid out by the partitioning utility from key scripts, where
// their partitions must lie, and the outside tools that read them.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "interop/qemu_pc.h"

namespace kbox::test {

using Sector = std::array<uint8_t, 512>;
inline constexpr uint32_t SECTOR_BYTES = 512;

inline uint16_t get_le16(const Sector& s, size_t at) {
  return static_cast<uint16_t>(s[at] | (s[at + 1] << 8));
}
inline uint32_t get_le32(const Sector& s, size_t at) {
  return get_le16(s, at) | (uint32_t{get_le16(s, at + 2)} << 16);
}

/// Sector `lba` of a raw image; zeros where the file ends short.
inline Sector read_sector(const std::string& image, uint32_t lba) {
  Sector s{};
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lba) * SECTOR_BYTES);
  in.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size()));
  return s;
}

inline uint32_t cylinder_sectors(DiskChs g) { return uint32_t{g.heads} * g.sectors; }
inline uint64_t image_bytes(DiskChs g) { return uint64_t{g.cylinders} * cylinder_sectors(g) * SECTOR_BYTES; }
inline std::string chs_text(DiskChs g) {
  return std::to_string(g.cylinders) + "/" + std::to_string(g.heads) + "/" + std::to_string(g.sectors);
}

/// A partition where a test expects it, numbered as Linux numbers them:
/// primary slots 1 to 4, logical drives from 5 on.
struct Placed {
  int number = 0;
  uint32_t start = 0;  ///< absolute first sector
  uint32_t size = 0;   ///< sectors
  uint8_t type = 0;    ///< 0: not known in advance
  bool active = false;
  friend bool operator==(const Placed&, const Placed&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Placed& p) {
  return out << "{" << p.number << ": start " << p.start << ", size " << p.size << ", type " << std::hex
             << int{p.type} << std::dec << (p.active ? ", active}" : "}");
}

enum class Track { first_of_record, whole };

/// `cylinders` whole cylinders from `first_cylinder`. The entry that comes
/// first in its boot record gives up the record's own track: head 0 of that
/// cylinder holds the master or extended boot record.
inline Placed place(DiskChs g, int number, uint32_t first_cylinder, uint32_t cylinders, Track track,
                    uint8_t type = 0, bool active = false) {
  const uint32_t skip = track == Track::first_of_record ? g.sectors : 0;
  return {number, first_cylinder * cylinder_sectors(g) + skip, cylinders * cylinder_sectors(g) - skip, type,
          active};
}

/// The linear sector of the boot record whose table holds a partition's
/// entry, and the entry's slot in it.
inline uint32_t record_of(DiskChs g, const Placed& p) { return p.number <= 4 ? 0 : p.start - g.sectors; }
inline size_t slot_of(const Placed& p) { return p.number <= 4 ? static_cast<size_t>(p.number - 1) : 0; }

/// A disk that the utility lays out from `keys`, and where its partitions
/// must come out.
struct Layout {
  std::string name;
  DiskChs chs;
  std::string keys;
  std::vector<std::string> options;  ///< more command-line words, e.g. the DOS version
  std::vector<Placed> parts;         ///< the partitions formatted, logical drives included
};

inline void PrintTo(const Layout& l, std::ostream* out) { *out << l.name << " on " << chs_text(l.chs); }

/// Keys that create one partition over the whole disk, write, format it and leave.
inline const std::string WHOLE_DISK_KEYS = "1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n";

/// Keys that create two primary partitions of `first` and `second`
/// cylinders, then write, format all and leave.
inline std::string two_primaries_keys(uint32_t first, uint32_t second) {
  return "1<Enter>1<Enter>" + std::to_string(first) + "<Enter>1<Enter>" + std::to_string(second) +
         "<Enter><Esc>3<Enter>2<Enter>yy<Esc>n";
}

inline Layout whole_disk(std::string name, DiskChs g, uint8_t type = 0) {
  return {std::move(name), g, WHOLE_DISK_KEYS, {}, {place(g, 1, 0, g.cylinders, Track::first_of_record, type, true)}};
}

inline Layout two_primaries(std::string name, DiskChs g, uint32_t first, uint32_t second,
                            std::vector<std::string> options = {}) {
  return {std::move(name),
          g,
          two_primaries_keys(first, second),
          std::move(options),
          {place(g, 1, 0, first, Track::first_of_record, 0, true), place(g, 2, first, second, Track::whole)}};
}

/// A program from a Debian package; a test that needs it fails, naming the
/// package, when it is not installed.
struct Tool {
  const char* program;
  const char* package;
};

inline constexpr Tool SFDISK{"sfdisk", "fdisk"};
inline constexpr Tool FDISK{"fdisk", "fdisk"};
inline constexpr Tool FSCK_FAT{"fsck.fat", "dosfstools"};
inline constexpr Tool MCOPY{"mcopy", "mtools"};
inline constexpr Tool MDIR{"mdir", "mtools"};
inline constexpr Tool DD{"dd", "coreutils"};

}  // namespace kbox::test
