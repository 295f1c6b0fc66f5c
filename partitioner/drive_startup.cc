// Bringing up the drive on the current port: reset, diagnostic, the geometry
// record, identification, the choice of geometry, the drive box and the
// reading of the partition data.
#include "drive_link/identify.h"
#include "partitioner/carve.h"
#include "partitioner/templates/templates.h"
#include "platform/bytes.h"
#include "text/format.h"

#include <cstdio>

namespace kbox::partitioner {

namespace {

using drive_link::Status;

// Partitions start at head 1 of their first cylinder, so one head is too few.
constexpr uint16_t MIN_HEADS = 2;
constexpr uint16_t MAX_HEADS = 16;
constexpr uint16_t MAX_CYLINDERS = 1023;
constexpr uint16_t CYLINDER_REGISTER_CAP = 0x3FF;

using text::decimal;
using text::fit;

template <Edition E>
bool fail_startup(Carve<E>& c, const RecordChain& message) {
  show_message(c, message);
  c.startup_failure = chain_text(message);
  if constexpr (E.port_table) c.ports.port_table[c.ports.port_cursor] = 0;
  c.link.link_release();
  return false;
}

template <Edition E>
const RecordChain& diagnostic_message(const Carve<E>& c, uint8_t code) {
  switch (code) {
    case 0x02: return c.screens.diag_controller;
    case 0x03: return c.screens.diag_buffer;
    case 0x05: return c.screens.diag_processor;
    default: return c.screens.diag_unknown;
  }
}

/// Reads sector 0 with the drive's power-on geometry and takes the geometry
/// record from it, if there is one. A failed read is not reported.
template <Edition E>
void read_geometry_record(Carve<E>& c) {
  c.link.reg_write(drive_link::REG_DRIVE_HEAD, 0);
  c.link.reg_write(drive_link::REG_CYLINDER_LOW, 0);
  c.link.reg_write(drive_link::REG_CYLINDER_HIGH, 0);
  c.link.reg_write(drive_link::REG_SECTOR_NUMBER, 1);
  c.link.reg_write(drive_link::REG_SECTOR_COUNT, 1);
  if (c.drive.drive_read_loaded(1, c.sector_buffer) != Status::OK) return;
  if (platform::get_le16(c.sector_buffer, GEOMETRY_RECORD_OFFSET) != GEOMETRY_RECORD_MARK) return;
  for (size_t i = 0; i < 3; ++i) {
    c.saved_geometry[i] = platform::get_le16(c.sector_buffer, GEOMETRY_RECORD_OFFSET + 2 + 2 * i);
  }
}

/// Option, else saved record, else identification; each out-of-range value
/// sets `geometry_invalid` but stays in use.
template <Edition E>
void choose_geometry(Carve<E>& c) {
  const std::array<uint16_t, 3> options{c.options.option_heads, c.options.option_sectors,
                                        c.options.option_cylinders};
  const std::array<uint16_t, 3> identified{
      drive_link::id_word(c.sector_buffer, drive_link::ID_WORD_HEADS),
      drive_link::id_word(c.sector_buffer, drive_link::ID_WORD_SECTORS),
      drive_link::id_word(c.sector_buffer, drive_link::ID_WORD_CYLINDERS)};
  std::array<uint16_t, 3> chosen{};
  int from_identification = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (options[i] != 0) {
      chosen[i] = options[i];
    } else if (c.saved_geometry[i] != 0) {
      chosen[i] = c.saved_geometry[i];
    } else {
      chosen[i] = identified[i];
      ++from_identification;
    }
  }
  c.drive.head_count = chosen[0];
  c.drive.sectors_per_track = chosen[1];
  c.drive.cylinder_count = chosen[2];
  // A partition entry holds at most 63 sectors per track; a zero value of any
  // kind cannot address the disk at all.
  if (chosen[0] < MIN_HEADS || chosen[0] > MAX_HEADS) c.geometry_invalid = true;
  if (chosen[1] == 0 || chosen[1] > MAX_ENTRY_SECTORS) c.geometry_invalid = true;
  if (chosen[2] == 0 || chosen[2] > MAX_CYLINDERS) c.geometry_invalid = true;
  // A geometry that addresses more sectors than the drive holds would lay
  // partitions off its end.
  const uint64_t addressed = uint64_t{chosen[0]} * chosen[1] * chosen[2];
  c.drive_capacity = drive_link::id_capacity(c.sector_buffer);
  if (addressed > c.drive_capacity) c.geometry_invalid = true;
  if (from_identification < 3) {
    for (size_t i = 0; i < 3; ++i)
      platform::put_le16(c.mbr_template, GEOMETRY_RECORD_OFFSET + 2 + 2 * i, chosen[i]);
  }
}

template <Edition E>
void initialize_drive_parameters(Carve<E>& c) {
  const uint16_t cylinders =
      c.drive.cylinder_count > MAX_CYLINDERS ? CYLINDER_REGISTER_CAP : c.drive.cylinder_count;
  c.link.reg_write(drive_link::REG_DRIVE_HEAD, static_cast<uint16_t>((c.drive.head_count - 1) & 0x0F));
  c.link.reg_write(drive_link::REG_SECTOR_COUNT, c.drive.sectors_per_track);
  c.link.reg_write(drive_link::REG_CYLINDER_LOW, cylinders);
  c.link.reg_write(drive_link::REG_CYLINDER_HIGH, static_cast<uint16_t>(cylinders >> 8));
  c.link.reg_write(drive_link::REG_STATUS_COMMAND, drive_link::CMD_INITIALIZE_DRIVE_PARAMETERS);
  // The status is dropped on purpose: a failed INITIALIZE DRIVE PARAMETERS
  // is not reported here. Every transfer sends the geometry again and
  // reports its own status.
  (void)c.drive.drive_wait_ready();
}

template <Edition E>
void fill_drive_box(Carve<E>& c) {
  Screens& s = c.screens;
  const auto heads_told = static_cast<uint16_t>(((c.drive.head_count - 1) & 0x0F) + 1);
  fill(s.drive_box, s.box_cylinders_cell,
       fit(decimal(c.drive.cylinder_count, 4) + " Cylinders", s.box_cylinders_cell.width));
  fill(s.drive_box, s.box_geometry_cell,
       fit(" " + decimal(c.drive.sectors_per_track, 3) + " Sectors per track " +
               decimal(heads_told, 2) + " Heads",
           s.box_geometry_cell.width));
  std::array<uint8_t, 2 * drive_link::ID_SERIAL_WORDS> serial{};
  std::array<uint8_t, 2 * drive_link::ID_MODEL_WORDS> model{};
  drive_link::copy_id_strings(c.sector_buffer, c.drive.id_byte_order, serial, model);
  fill(s.drive_box, s.box_serial, std::string(serial.begin(), serial.end()));
  fill(s.drive_box, s.box_model, std::string(model.begin(), model.end()));
  fill(s.drive_box, s.box_port, text::hex4(c.link.port_base));
}

template <Edition E>
void show_geometry_notice(Carve<E>& c) {
  Screens& s = c.screens;
  const TableGeometry& t = c.table_geometry;
  char line1[64];
  char line2[64];
  if (t.made_for) {
    std::snprintf(line1, sizeof line1, s.geometry_made_for, unsigned{t.made_for->heads},
                  unsigned{t.made_for->sectors});
  } else {
    std::snprintf(line1, sizeof line1, "%s", s.geometry_unknown);
  }
  if (t.suggestion) {
    std::snprintf(line2, sizeof line2, s.geometry_fix, unsigned{t.suggestion->heads},
                  unsigned{t.suggestion->sectors}, unsigned{t.suggestion->cylinders});
  } else {
    std::snprintf(line2, sizeof line2, "%s", s.geometry_no_fix);
  }
  fill(s.table_geometry, s.geometry_line1, fit(line1, s.geometry_line1.width));
  fill(s.table_geometry, s.geometry_line2, fit(line2, s.geometry_line2.width));
  show_message_wait(c, s.table_geometry);
}

/// What the user must know of the partition data before the first menu,
/// each message waiting for a key.
template <Edition E>
void show_startup_notices(Carve<E>& c) {
  const auto notice = [&c](const RecordChain& message) {
    show_message_wait(c, message);
    clear_work_area(c);
  };
  if (c.survey.gpt) return notice(c.screens.gpt_disk);
  if (c.survey.whole_disk_fat) notice(c.screens.whole_disk_fat);
  if (c.chain_cut_short) {
    notice(c.screens.table_cut_short);
  } else if (c.survey.has_unheld()) {
    notice(c.screens.unshown_partitions);
  }
  if (c.table_geometry.disagrees) {
    show_geometry_notice(c);
    clear_work_area(c);
  }
}

}  // namespace

template <Edition E>
SectorReader sector_reader(Carve<E>& c) {
  return [&c](uint32_t lba, std::span<uint8_t, BOOT_RECORD_BYTES> buffer) {
    return static_cast<uint16_t>(c.drive.drive_read_sectors(lba, 1, buffer));
  };
}

template <Edition E>
void survey_partition_data(Carve<E>& c) {
  c.survey = survey_disk(sector_reader(c), c.sector_buffer);
  mark_held(c.survey, c.partition_table, c.geometry());
  c.table_geometry = check_table_geometry(c.survey, c.geometry(), c.drive_capacity);
}

template <Edition E>
bool drive_startup(Carve<E>& c) {
  c.geometry_invalid = false;
  // A new run starts from nothing the previous drive left behind.
  c.saved_geometry = {};
  for (size_t i = 0; i < 3; ++i)
    platform::put_le16(c.mbr_template, GEOMETRY_RECORD_OFFSET + 2 + 2 * i, 0);
  c.link.link_acquire();

  c.drive.drive_reset();
  if (c.drive.drive_wait_ready() != Status::OK) return fail_startup(c, c.screens.disk_error);
  uint8_t code = 0;
  if (c.drive.drive_diagnose(code) != Status::OK) return fail_startup(c, c.screens.disk_error);
  if (code != drive_link::DIAGNOSTIC_PASSED) return fail_startup(c, diagnostic_message(c, code));

  read_geometry_record(c);
  if (c.drive.drive_identify(c.sector_buffer) != Status::OK) {
    return fail_startup(c, c.screens.disk_error);
  }
  if (drive_link::id_word(c.sector_buffer, 0) == drive_link::ID_WORD0_LOW_BYTE_FIRST) {
    c.drive.id_byte_order = 1;
  }
  choose_geometry(c);
  initialize_drive_parameters(c);
  fill_drive_box(c);
  if constexpr (E.drive_box) {
    show_text(c, c.screens.drive_box, ATTR_NORMAL);
    clear_work_area(c);
  } else {
    // The drive data get a screen of their own, once; a key typed ahead
    // answers it. Ctrl-C there ends the program through DOS, so the port is
    // the printer's while the key is awaited, as in every poll's pause.
    clear_work_area(c);
    show_text(c, c.screens.drive_box, ATTR_NORMAL);
    if (!c.unattended) {
      c.link.link_release();
      c.pc.dos_read_key();
      c.link.link_acquire();
    }
    clear_work_area(c);
  }

  if (c.drive.drive_recalibrate() != Status::OK) return fail_startup(c, c.screens.disk_error);
  const ReadResult read =
      read_partition_data(c.partition_table, c.geometry(), sector_reader(c), c.sector_buffer);
  c.changes_pending = 0;
  c.created = {};
  c.chain_cut_short = read.cut_short;
  if (read.status != 0) return fail_startup(c, c.screens.disk_error);
  survey_partition_data(c);
  c.link.link_release();

  if (c.geometry_invalid) {
    c.startup_failure = chain_text(c.screens.illegal_parameters);
    if (c.unattended) return false;
    show_message_wait(c, c.screens.illegal_parameters);
    c.pc.bios_set_cursor(E.rest_row, 0);
    return false;
  }
  if (!c.unattended) show_startup_notices(c);
  return true;
}

#define KBOX_DRIVE_STARTUP_INSTANCES(E)           \
  template SectorReader sector_reader(Carve<E>&); \
  template void survey_partition_data(Carve<E>&); \
  template bool drive_startup(Carve<E>&);
KBOX_FOR_EACH_EDITION(KBOX_DRIVE_STARTUP_INSTANCES)
#undef KBOX_DRIVE_STARTUP_INSTANCES

}  // namespace kbox::partitioner
