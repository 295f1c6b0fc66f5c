// The partition display: one row per entry, one screen per extended level.
#include "partitioner/carve.h"
#include "partitioner/listing.h"
#include "text/format.h"

namespace kbox::partitioner {

namespace {

using drive_link::Status;

constexpr uint16_t PLACE2 = 10, PLACE3 = 100, PLACE4 = 1000;

void put_decimal(std::string& row, size_t column, uint32_t value, uint16_t place) {
  const auto shown = static_cast<uint16_t>(value > 0xFFFF ? 0xFFFF : value);
  const std::string digits = text::decimal_field(shown, place);
  row.replace(column, digits.size(), digits);
}

/// What the name column shows for a non-extended entry, read from its first
/// sector. An unreadable first sector says so rather than pass for an empty
/// one.
template <Edition E>
std::string read_system_name(Carve<E>& c, const PartitionEntry& e) {
  c.link.link_acquire();
  const Status st = read_entry_sector(c, e);
  c.link.link_release();
  return st == Status::OK ? system_name(c.sector_buffer) : "Read error";
}

/// What a row shows besides the entry itself.
struct RowData {
  uint8_t number = 0;           ///< partition number; not shown for an extended entry
  bool show_active = false;     ///< the edition shows the active mark
  std::string system_name;      ///< empty: no name column
};

/// One row of the display, formatted from the table alone.
std::string format_entry_row(const PartitionTable& t, size_t slot, const Geometry& g,
                             const DisplayLayout& at, const RowData& data) {
  const PartitionEntry& e = t.slots[slot];
  std::string row(at.width, ' ');
  const uint16_t start = entry_start(e).cylinder;
  const uint16_t end = entry_end(e).cylinder;
  const auto size = static_cast<uint16_t>(end - start + 1);
  const uint32_t sectors = uint32_t{size} * g.heads * g.sectors;
  const uint32_t megabytes = sectors / 2048 + (sectors % 2048 != 0 ? 1 : 0);
  const bool extended = entry_type(e) == TYPE_EXTENDED;
  if (!extended) put_decimal(row, at.number, data.number, PLACE2);
  put_decimal(row, at.start, start, PLACE4);
  put_decimal(row, at.end, end, PLACE4);
  put_decimal(row, at.size, size, PLACE4);
  row.replace(at.megabytes, 1, "(");
  put_decimal(row, at.megabytes + 1, megabytes, PLACE3);
  row.replace(at.megabytes + 4, 4, " Mb)");
  row.replace(at.type, 3, type_label(entry_type(e)));
  // The mark goes with the boot flag on every entry, extended ones too.
  if (data.show_active && entry_boot_flag(e) == BOOT_FLAG_ACTIVE) row[at.active] = 'A';
  if (extended) {
    uint32_t logical = 0;
    for (size_t s = slot + 1; s < TABLE_SLOTS && t.used(s); ++s) {
      if (entry_type(t.slots[s]) != TYPE_EXTENDED) ++logical;
    }
    put_decimal(row, at.count, logical, PLACE2);
    row.replace(at.suffix, std::string_view(at.suffix_text).size(), at.suffix_text);
  } else if (!data.system_name.empty()) {
    row.replace(at.system_name, data.system_name.size(), data.system_name);
  }
  return row + "\r\n";
}

template <Edition E>
std::string entry_row(Carve<E>& c, size_t slot, uint8_t number) {
  const PartitionEntry& e = c.partition_table.slots[slot];
  RowData data{.number = number, .show_active = E.system_names};
  if constexpr (E.system_names) {
    if (entry_type(e) != TYPE_EXTENDED) data.system_name = read_system_name(c, e);
  }
  return format_entry_row(c.partition_table, slot, c.geometry(), c.screens.display, data);
}

template <Edition E>
void start_screen(const Carve<E>& c) {
  clear_work_area(c);
  show_text(c, c.screens.key_line_main_menu, ATTR_REVERSE);
  c.pc.bios_set_cursor(E.display_top, 0);
  std::string total = c.screens.total_cylinders;
  total.replace(
      c.screens.total_cylinders_field, 4,
      text::decimal_field(c.drive.cylinder_count > 9999 ? 9999 : c.drive.cylinder_count, PLACE4));
  print_dos(c, total);
  print_dos(c, c.screens.display_heading);
}

}  // namespace

const char* type_label(uint8_t type) {
  switch (type) {
    case TYPE_EXTENDED: return "EXT";
    case TYPE_FAT12:
    case TYPE_FAT16:
    case TYPE_BIG_DOS: return "DOS";
    default: return "R/W";
  }
}

std::string system_name(std::span<const uint8_t> sector) {
  std::string name;
  for (size_t i = 3; i <= 10; ++i) {
    const uint8_t b = sector[i];
    if (b < 0x20 || b > 0x7F) return "No system";
    name += b == '$' ? ' ' : static_cast<char>(b);
  }
  return name;
}

template <Edition E>
void display_partitions(Carve<E>& c) {
  uint8_t next_number = 1;
  size_t slot = 0;
  for (;;) {
    start_screen(c);
    int rows = 0;
    for (;;) {
      if (slot >= TABLE_SLOTS || !c.partition_table.used(slot)) {
        if (rows == 0) {
          show_message_wait(c, c.screens.no_partition_data);
        } else {
          wait_enter_or_esc(c);
        }
        return;
      }
      const bool extended = entry_type(c.partition_table.slots[slot]) == TYPE_EXTENDED;
      print_dos(c, entry_row(c, slot, next_number) + "$");
      ++rows;
      ++slot;
      if (!extended) {
        ++next_number;
        continue;
      }
      show_text(c, c.screens.show_extended_question, ATTR_BRIGHT);
      if (read_yes_no(c) != Answer::YES) return;
      break;  // a new screen for the next level
    }
  }
}

#define KBOX_DISPLAY_INSTANCES(E) template void display_partitions(Carve<E>&);
KBOX_FOR_EACH_EDITION(KBOX_DISPLAY_INSTANCES)
#undef KBOX_DISPLAY_INSTANCES

}  // namespace kbox::partitioner
