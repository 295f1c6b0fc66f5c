// The 40-column edition's texts: rows 0 to 8 of a 40 x 25 screen, messages
// in a frame over the key line.
#include "partitioner/screens/screens.h"

namespace kbox::partitioner {

namespace {

// With a side bar at each end the frame takes 38 + 2 = 40 columns, the full row. Text inside has
// columns 1 to 38, so a line starting at column 2 has room for 37 characters before it reaches the
// right side at column 39.
constexpr size_t INNER = 38;

// Row 1 is the inside of the bare frame, but row 2 is its bottom rule until wait_extension redraws
// that row as an empty side. The second line therefore belongs on top of the extension; drawing
// the extension afterwards would blank it.
RecordChain two_lines(uint8_t col1, std::string_view line1, uint8_t col2, std::string_view line2) {
  ChainBuilder b;
  b.add(col1, 1, line1);
  b.add(col2, 2, line2);
  return b.take();
}

// Items start at column 5, just right of the three-character numbers add_menus() puts at column 2,
// on the same rows from 3 down. Four items fill rows 3 to 6; a fifth would land on row 7, where
// enter_choice stands.
RecordChain menu(std::string_view title, std::initializer_list<std::string_view> items) {
  ChainBuilder b;
  b.add(0, 1, title);
  uint8_t row = 3;
  for (std::string_view item : items) b.add(5, row++, item);
  return b.take();
}

void add_frames(Screens& s) {
  set_message_frames(s, 0, 0, INNER, 8);
  // "Enter choice: [" takes 15 characters from column 5, so the character between the brackets is
  // at column 5 + 15 = 20.
  s.choice_field = record(20, 7, "x");
  // Offset 2 skips the record's column and row bytes.
  s.choice = {2, 1};
  // allocate_prompt and format_prompt both have 33 characters up to and including the "[", so one
  // entry field at column 33 serves either. A reworded prompt must keep that length.
  s.number_field = record(33, 5, "xxxx");
  s.number = {2, 4};
}

void add_drive_data(Screens& s) {
  ChainBuilder b;
  const size_t model = b.add(0, 0, std::string(40, 'x'));
  const size_t serial = b.add(0, 1, "Serial number: " + std::string(20, 'x') + std::string(5, ' '));
  b.add(0, 2, glyph(BOX_TOP_LEFT) + repeat(BOX_HORIZONTAL, 4) + glyph(BOX_TOP_TEE) + repeat(BOX_HORIZONTAL, 33) +
                  glyph(BOX_TOP_RIGHT));
  // The port cell with its two bars takes 6 columns, the right cell 14 + 19 = 33 and the last bar
  // 1, together 40.
  const size_t row3 = b.add(0, 3,
                            glyph(BOX_VERTICAL) + "Port" + glyph(BOX_VERTICAL) + "xxxx Cylinders" +
                                std::string(19, ' ') + glyph(BOX_VERTICAL));
  const size_t row4 = b.add(0, 4,
                            glyph(BOX_VERTICAL) + "xxxx" + glyph(BOX_VERTICAL) +
                                " xxx Sectors per track xx Heads  " + glyph(BOX_VERTICAL));
  b.add(0, 5, glyph(BOX_BOTTOM_LEFT) + repeat(BOX_HORIZONTAL, 4) + glyph(BOX_BOTTOM_TEE) + repeat(BOX_HORIZONTAL, 33) +
                  glyph(BOX_BOTTOM_RIGHT));
  b.add(0, 6, " Press any key to continue");
  s.drive_box = b.take();
  // Offsets run through the whole chain, with two position bytes before each text and a terminator
  // after it: model is 2, serial is 2 + 40 + 1 + 2 = 45, and the serial characters start at 45 +
  // 15 = 60. Changing a row's length moves the later rows, so their offsets come from add() and
  // not from constants.
  s.box_model = {model, 40};
  s.box_serial = {serial + 15, 20};
  s.box_cylinders_cell = {row3 + 6, 33};
  s.box_port = {row4 + 1, 4};
  s.box_geometry_cell = {row4 + 6, 33};

  s.disk_error = record(2, 1, "Disk error -- can't continue");
  s.diag_controller = record(2, 1, "Diag. test: CONTROLLER ERROR");
  s.diag_buffer = record(2, 1, "Diag. test: SECTOR BUFFER ERROR");
  s.diag_processor = record(2, 1, "Diag. test: CONTROL PROC. ERROR");
  s.diag_unknown = record(2, 1, "Diag. test: UNKNOWN TYPE ERROR");
  s.illegal_parameters =
      two_lines(2, "Illegal parameters; use command line", 4, "options (/H=? /S=? /C=?) to fix.");
  s.table_cut_short =
      two_lines(2, "Partition chain cut short at 31", 2, "entries; no write may drop the rest.");
  s.unshown_partitions =
      two_lines(2, "Disk holds partitions not shown here", 2, "-- no write may drop or overlap them.");
  s.write_refused =
      two_lines(2, "Writing would drop or overlap", 2, "a partition -- nothing written.");
  s.gpt_disk = two_lines(2, "GPT disk: partitions shown only;", 2, "nothing is written to this disk.");
  s.whole_disk_fat =
      two_lines(2, "Whole-disk FAT file system, no table;", 2, "writing partition data destroys it.");
  ChainBuilder geometry;
  // fill() cuts a text at 37 characters. The longest first line, with 255 heads and 63 sectors,
  // takes exactly 37, so longer wording would lose its end.
  s.geometry_line1 = {geometry.add(2, 1, std::string(37, ' ')), 37};
  s.geometry_line2 = {geometry.add(2, 2, std::string(37, ' ')), 37};
  s.table_geometry = geometry.take();
  s.geometry_made_for = "Table made for %u heads, %u sectors;";
  s.geometry_unknown = "Table does not fit this geometry;";
  s.geometry_fix = "use /H=%u /S=%u /C=%u to read it.";
  s.geometry_no_fix = "no geometry of <=16 heads reads it.";
}

void add_menus(Screens& s) {
  s.key_line_dos = record(0, 0, pad("ESC = return to DOS", 40));
  s.key_line_dos_f1 = s.key_line_dos;
  s.key_line_main_menu = record(0, 0, pad("ESC = return to main menu", 40));
  s.enter_choice = record(5, 7, "Enter choice: [x]");

  ChainBuilder numbers;
  numbers.add(2, 3, "1. ");
  numbers.add(2, 4, "2. ");
  numbers.add(2, 5, "3. ");
  // Take this before the next record is added, as it names the last terminator at the time of the
  // call. Three records of 2 + 3 + 1 bytes put it at offset 17; the fourth record starts at 18 and
  // is reached when byte 17 becomes RECORD_NEXT.
  s.item_three_terminator = numbers.last_terminator();
  numbers.add_unlinked(2, 6, "4.");
  s.item_numbers = numbers.take();

  s.main_menu = menu("Disk Options", {"Create Partition", "Delete Partition", "Format Partition",
                                      "Display Partition Data"});
  // The fourth string continues the third item, so this menu goes with three numbers, while the
  // main menu needs the fourth one linked.
  s.create_menu = menu("Create DOS Partition",
                       {"Create Standard DOS Partition", "Create Extended DOS Partition",
                        "Create Logical DOS Drive(s) in", "the Extended DOS Partition"});
  s.delete_menu = menu("Delete Partition", {"Delete single partition",
                                            "Delete ALL partitions on disk", "Return to main menu"});
  s.format_menu = menu("Format partition(s)",
                       {"Format single partition", "Format ALL partitions", "Return to main menu"});
}

void add_display_and_create(Screens& s) {
  // The columns follow display_heading: size takes 15 to 18 under "Size", and end takes 10 to 13,
  // closing under the last letter of "End".
  s.display = {.width = 39, .number = 1, .start = 5, .end = 10, .size = 15, .megabytes = 20,
               .type = 29, .active = 0, .count = 34, .suffix = 36, .suffix_text = "+",
               .system_name = 0};
  s.total_cylinders = "Total cylinders on disk = xxxx\r\n\n$";
  // This counts from the start of a plain string, without the two position bytes a record has.
  s.total_cylinders_field = 26;
  s.display_heading = "Prtn Start End Size         Type\r\n$";
  s.no_partition_data = record(11, 1, "No partition data");
  s.show_extended_question = record(0, 7, "Show contents of EXT partition? (Y/N) ");

  s.title_dos = record(0, 1, "Create DOS partition");
  s.title_extended = record(0, 1, "Create Extended DOS partition");
  s.title_logical = record(0, 1, "Make Logical partition in EXT Partition");
  s.cylinders_available = record(0, 3, "xxxx Cylinders available");
  // It shares position and leading four characters with cylinders_available, so the number can be
  // redrawn alone and the field {2, 4} fits both chains.
  s.cylinders_available_field = record(0, 3, "xxxx");
  s.available = {2, 4};
  s.allocate_prompt = record(0, 5, "Use how many for new partition? [    ]");
  s.not_after_extended = two_lines(2, "DOS partition not allowed after an", 2,
                                   "Extended partition has been defined.");
  s.only_one_extended = record(2, 1, "Only one Extd. DOS partition allowed");
  s.not_enough_space = record(2, 1, "Not enough space to create partition");
  s.first_not_extended = record(2, 1, "First part. can't be extended type");
  s.partitions_limit = record(2, 1, "Number of partitions has reached limit");
  s.extended_full = two_lines(5, "All space in the Extended DOS", 7, "partition has been used.");
}

void add_delete_write_format(Screens& s) {
  s.delete_highest_question = record(2, 1, "Delete highest numbered partition?");
  s.erase_disk_question = record(2, 1, "Do you want to erase entire disk?");
  s.all_erased = record(2, 1, "All partition data has been erased");

  s.write_question = record(2, 1, "Write new partitions to disk? (Y/N)");
  s.busy_writing = record(4, 1, "Busy... writing partition data");
  s.cannot_write = record(2, 1, "Can't write partition data !");

  s.format_prompt = record(0, 5, "Format which partition number ? [    ]");
  s.busy_formatting = record(2, 1, "Busy... formatting partition  0");
  // The field covers the blank and the 0 at the end. fill() does not pad, so a lone "5" would give
  // "50"; the number has to come as two characters.
  s.formatting_number = {2 + 29, 2};
  s.partition_not_found = record(2, 1, "Partition not found - can't format");
  s.format_write_error = record(2, 1, "Write error - unable to format disk");
  s.format_refused = record(2, 1, "Entry inconsistent - can't format");
}

}  // namespace

// The helpers set separate fields of a fresh Screens, so their order is free.
Screens forty_column_screens() {
  Screens s;
  s.banner =
      "\r\nDisk Partitioning Utility Version 2.00A\r\n"
      "For the Kestrel Box drive.\r\n"
      "Writes on your word; format at once.\r\n"
      "\n$";
  s.dos_refused = "Program requires DOS 3.0 or higher.\r\n$";
  s.no_port = "Port not responding -- no drive found.\r\n$";
  s.restart_question = record(2, 1, "Data saved.  Restart computer now?");
  s.restart_reminder = record(2, 1, "Press Ctrl-Alt-Del before using disk!");
  s.changes_not_written = record(5, 1, "Changes NOT written to disk.");
  add_frames(s);
  add_drive_data(s);
  add_menus(s);
  add_display_and_create(s);
  add_delete_write_format(s);
  return s;
}

}  // namespace kbox::partitioner
