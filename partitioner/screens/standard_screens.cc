// The 80-column edition's texts, at the rows and columns the screens use.
#include "partitioner/screens/screens.h"

namespace kbox::partitioner {

namespace {

// set_message_frames() puts the left side at column 16, so the right one falls at 16 + 47 + 1 = 64
// and the inside is columns 17 to 63. A text at column 18 has room for 46 characters.
constexpr size_t INNER = 47;

// Rows 15 and 16 belong to the frame whose top is row 14. Row 16 is the bare frame's bottom rule,
// so the second line needs wait_extension, which opens that row and moves the rule to row 18.
// Moving the frame means moving these rows and the one-line messages on row 15 too.
RecordChain two_lines(uint8_t col1, std::string_view line1, uint8_t col2, std::string_view line2) {
  ChainBuilder b;
  b.add(col1, 15, line1);
  b.add(col2, 16, line2);
  return b.take();
}

// The item rows must match the numbers add_menus() places at column 3 from row 10; each is three
// characters wide, which puts the item text at column 6. Four items end on row 13, above the
// message frame and the choice line.
RecordChain menu(std::string_view title, std::initializer_list<std::string_view> items) {
  ChainBuilder b;
  b.add(0, 6, title);
  uint8_t row = 10;
  for (std::string_view item : items) b.add(6, row++, item);
  return b.take();
}

void add_frames(Screens& s) {
  set_message_frames(s, 16, 14, INNER, 12);
  // The place of the x in enter_choice: column 6 plus the 15 characters of "Enter choice: [" gives
  // 21.
  s.choice_field = record(21, 15, "x");
  s.choice = {2, 1};
  // Column 38 is the first blank between the brackets of both allocate_prompt and format_prompt,
  // on row 10.
  s.number_field = record(38, 10, "xxxx");
  s.number = {2, 4};
}

void add_drive_box(Screens& s) {
  ChainBuilder b;
  b.add(0, 1,
        glyph(BOX_TOP_LEFT) + repeat(BOX_HORIZONTAL, 4) + glyph(BOX_TOP_TEE) + repeat(BOX_HORIZONTAL, 40) + glyph(BOX_TOP_TEE) +
            repeat(BOX_HORIZONTAL, 32) + glyph(BOX_TOP_RIGHT));
  // The cells take 4, 40 and 32 columns and the four bars one each, 80 in all. The rules above and
  // below use the same widths, so a cell can't change alone.
  const size_t row2 = b.add(0, 2,
                            glyph(BOX_VERTICAL) + "Port" + glyph(BOX_VERTICAL) + std::string(40, 'x') +
                                glyph(BOX_VERTICAL) + "xxxx Cylinders" + std::string(18, ' ') +
                                glyph(BOX_VERTICAL));
  const size_t row3 =
      b.add(0, 3,
            glyph(BOX_VERTICAL) + "xxxx" + glyph(BOX_VERTICAL) + "Serial Number: " + std::string(20, 'x') +
                std::string(5, ' ') + glyph(BOX_VERTICAL) + " xxx Sectors per track xx Heads " +
                glyph(BOX_VERTICAL));
  b.add(0, 4,
        glyph(BOX_BOTTOM_LEFT) + repeat(BOX_HORIZONTAL, 4) + glyph(BOX_BOTTOM_TEE) + repeat(BOX_HORIZONTAL, 40) +
            glyph(BOX_BOTTOM_TEE) + repeat(BOX_HORIZONTAL, 32) + glyph(BOX_BOTTOM_RIGHT));
  s.drive_box = b.take();
  // Each constant is the count of characters before the field in its row: 1 + 4 + 1 = 6 for the
  // model, and 6 + 40 + 1 = 47 for the right cell. The first row takes 2 + 80 + 1 bytes, so row2
  // is 83 + 2 = 85 and the model starts at 91.
  s.box_model = {row2 + 6, 40};
  s.box_cylinders_cell = {row2 + 47, 32};
  s.box_port = {row3 + 1, 4};
  // The serial number stands behind the 6 columns of the port cell and the 15 characters of
  // "Serial Number: ".
  s.box_serial = {row3 + 21, 20};
  s.box_geometry_cell = {row3 + 47, 32};

  s.disk_error = record(18, 15, "Disk error -- can't continue");
  s.diag_controller = record(18, 15, "Diagnostic test: CONTROLLER ERROR");
  s.diag_buffer = record(18, 15, "Diagnostic test: SECTOR BUFFER ERROR");
  s.diag_processor = record(18, 15, "Diagnostic test: CONTROL PROCESSOR ERROR");
  s.diag_unknown = record(18, 15, "Diagnostic test: UNKNOWN TYPE ERROR");
  s.illegal_parameters = two_lines(18, "Illegal drive parameters -- use command line", 18,
                                   "options (/H= ? /S= ? /C= ?) to reconfigure.");
  s.table_cut_short = two_lines(19, "Partition chain cut short at 31 entries", 19,
                                "-- no write may drop the rest of it.");
  s.unshown_partitions = two_lines(18, "Disk holds partitions this program can't show", 18,
                                   "-- no write may drop or overlap them.");
  s.write_refused = two_lines(18, "Writing would drop or overlap a partition", 18,
                              "-- nothing was written.");
  s.gpt_disk = two_lines(18, "GPT disk -- partitions are shown only;", 18,
                         "nothing is ever written to this disk.");
  s.whole_disk_fat = two_lines(18, "FAT file system on the whole disk, no table;", 18,
                               "writing partition data will destroy it.");
  ChainBuilder geometry;
  // The blanks reserve room for text written later by fill(), which cuts at 45 characters. With
  // 255 heads and 63 sectors the first line takes 43. The second field's offset is 2 + 45 + 1 + 2
  // = 50.
  s.geometry_line1 = {geometry.add(18, 15, std::string(45, ' ')), 45};
  s.geometry_line2 = {geometry.add(18, 16, std::string(45, ' ')), 45};
  s.table_geometry = geometry.take();
  // The conversions must keep their number and order, heads before sectors, because the arguments
  // are matched by position and the compiler can't check a format held in a field.
  s.geometry_made_for = "Table made for %u heads, %u sectors/track;";
  s.geometry_unknown = "Table does not fit the geometry in use;";
  s.geometry_fix = "start with /H=%u /S=%u /C=%u to read it.";
  s.geometry_no_fix = "no geometry of up to 16 heads reads it.";
}

void add_menus(Screens& s) {
  // Padding to 80 makes each key line cover the whole row, so a shorter one leaves nothing of a
  // longer one behind.
  s.key_line_dos = record(0, 0, pad(" ESC = return to DOS", 80));
  s.key_line_dos_f1 = record(0, 0, pad(" ESC = return to DOS  |  F1 = change port", 80));
  s.key_line_main_menu = record(0, 0, pad(" ESC = return to main menu", 80));
  s.choose_one = record(0, 8, "Choose one of the following:");
  s.enter_choice = record(6, 15, "Enter choice: [x]");

  ChainBuilder numbers;
  numbers.add(3, 10, "1. ");
  numbers.add(3, 11, "2. ");
  numbers.add(3, 12, "3. ");
  // The offset must be read between the third and fourth records. add_unlinked() leaves the third
  // terminator at RECORD_END, so drawing stops after "3. " until that byte is set to RECORD_NEXT;
  // add() would show the fourth number in menus with three choices.
  s.item_three_terminator = numbers.last_terminator();
  numbers.add_unlinked(3, 13, "4.");
  s.item_numbers = numbers.take();

  s.main_menu = menu("Disk Options", {"Create DOS Partition or Logical DOS drive",
                                      "Delete DOS Partition or Logical DOS drive",
                                      "Format DOS Partition or Logical DOS drive",
                                      "Display Partition Data"});
  // Three choices on four rows: the last string is the rest of the third choice and gets no
  // number.
  s.create_menu = menu("Create DOS Partition",
                       {"Create Standard DOS Partition", "Create Extended DOS Partition",
                        "Create Logical DOS Drive(s) in", "the Extended DOS Partition"});
  // Built by hand because menu() places items on consecutive rows from 10 and has no way to add
  // the line on row 18. The title and items repeat menu()'s positions and must change with them.
  ChainBuilder del;
  del.add(0, 6, "Delete Partition");
  del.add(6, 10, "Delete single partition");
  del.add(6, 11, "Delete ALL partitions on disk");
  del.add(6, 12, "Return to main menu");
  del.add(0, 18, "Press ESC to return to main menu");
  s.delete_menu = del.take();
  s.format_menu =
      menu("Format partition(s)",
           {"Format single partition", "Format ALL partitions", "Return to main menu"});
}

void add_display_and_create(Screens& s) {
  s.total_cylinders = "Total cylinders on disk = xxxx\r\n\n$";
  // "Total cylinders on disk = " is 26 characters long, and this string has no position bytes to
  // skip.
  s.total_cylinders_field = 26;
  // The headings fit the default DisplayLayout, which this edition leaves as it is. The
  // four-position numbers end under the last letter of their heading: start at 15, end at 21, size
  // at 27.
  s.display_heading = "Partition  Start   End  Size          Type\r\n$";
  s.no_partition_data = record(31, 15, "No partition data");
  s.show_extended_question = record(0, 21, "Display contents of extended partition? (Y/N) ");

  s.title_dos = record(0, 6, "Create DOS partition");
  s.title_extended = record(0, 6, "Create Extended DOS partition");
  s.title_logical = record(0, 6, "Create Logical DOS partition in Extended DOS Partition");
  s.cylinders_available = record(0, 8, "xxxx Cylinders available");
  // Drawn over the first four characters of cylinders_available, it changes the number without
  // redrawing the words. Both records must keep the same position.
  s.cylinders_available_field = record(0, 8, "xxxx");
  s.available = {2, 4};
  s.allocate_prompt = record(0, 10, "Allocate how many to new partition ? [    ]");
  // The lines have separate columns so that each can be centred: 34 characters from column 24 and
  // 40 from column 21 leave nearly equal margins within columns 17 to 63.
  s.not_after_extended = two_lines(24, "DOS partition not allowed after an", 21,
                                   "Extended DOS partition has been defined.");
  s.only_one_extended = record(21, 15, "Only one Extended DOS partition allowed");
  s.not_enough_space = record(18, 15, "Not enough free space to create partitions");
  s.first_not_extended = record(21, 15, "First partition can't be extended type");
  s.partitions_limit = record(21, 15, "Number of partitions has reached limit");
  s.extended_full = two_lines(21, "All available space in the Extended DOS", 21,
                              "partition is assigned to logical drives.");
}

void add_delete_write_format(Screens& s) {
  s.delete_highest_question = record(18, 15, "Delete highest numbered partition?");
  s.erase_disk_question = record(19, 15, "Do you really want to erase entire disk?");
  s.all_erased = record(24, 15, "All partition data has been erased");

  s.write_question = record(18, 15, "Write new partition data to disk? (Y/N)");
  s.busy_writing = record(24, 15, "Busy... writing partition data");
  s.cannot_write = record(18, 15, "Can't write partition data !");

  // The six blanks before the bracket bring it to column 37, the same as in allocate_prompt, so
  // that number_field fits here too.
  s.format_prompt = record(0, 10, "Format which partition number ?      [    ]");
  s.busy_formatting = record(18, 15, "Busy... formatting partition xx");
  // 2 position bytes and the 29 characters of "Busy... formatting partition " come before the xx.
  // Both places have to be filled, or an x stays on the screen.
  s.formatting_number = {2 + 29, 2};
  s.partition_not_found = record(18, 15, "Partition not found - can't format");
  s.format_write_error = record(18, 15, "Write error - unable to format disk");
  s.format_refused = record(18, 15, "Partition entry inconsistent - can't format");
}

}  // namespace

Screens standard_screens() {
  Screens s;
  // The '$' ends the text for DOS and for dos_text(), which both stop at the first one, so the
  // wording itself can't contain a '$'.
  s.banner =
      "\r\nKestrel Box Disk Partitioning Utility  Version 2.00\r\n"
      "Creates, deletes, shows and formats DOS partitions on the Kestrel Box drive.\r\n"
      "Partition data reach the drive when you write them; a format writes at once.\r\n"
      "\n$";
  s.dos_refused = "Program requires DOS 3.0 or higher.\r\n$";
  s.no_port = "Printer port not responding -- no drive found.\r\n$";
  s.restart_question = record(18, 15, "Data has been saved.  Restart computer now?");
  s.restart_reminder = record(18, 15, "System must be restarted before using disk!");
  s.changes_not_written = record(21, 15, "Changes have not been written to disk.");
  // Each call builds its own chains, so fields filled in one Screens don't show up in the next.
  add_frames(s);
  add_drive_box(s);
  add_menus(s);
  add_display_and_create(s);
  add_delete_write_format(s);
  return s;
}

}  // namespace kbox::partitioner
