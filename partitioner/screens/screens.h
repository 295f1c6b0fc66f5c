// The text records and message texts of the partitioning utility, one set per
// edition. Records are drawn through the BIOS; the "DOS texts" are printed at
// the cursor through DOS and end in '$' where DOS needs it.
#pragma once

#include <string>

#include "partitioner/screens/records.h"

namespace kbox::partitioner {

/// Where the fields of a row of the partition display stand.
struct DisplayLayout {
  size_t width = 66;
  size_t number = 3;       ///< 2 positions
  size_t start = 12;       ///< 4 positions each: start, end, size
  size_t end = 18;
  size_t size = 24;
  size_t megabytes = 29;   ///< "(", 3 positions, " Mb)"
  size_t type = 39;
  size_t active = 44;
  size_t count = 47;       ///< 2 positions, then the suffix
  size_t suffix = 50;
  const char* suffix_text = "Logical Drives";
  size_t system_name = 47;
};

struct Screens {
  // Start-up and exit, printed through DOS.
  std::string banner;
  std::string dos_refused;
  std::string no_port;
  RecordChain restart_question, restart_reminder, changes_not_written;

  // The message frame and its extensions; the two entry fields.
  RecordChain frame, wait_extension, question_extension;
  RecordChain choice_field;
  Field choice{};
  RecordChain number_field;
  Field number{};

  // The drive box: its four rows, and the fields in them.
  RecordChain drive_box;
  Field box_port{}, box_model{}, box_serial{};
  Field box_cylinders_cell{};  ///< "xxxx Cylinders" and its padding: the right cell of row 2
  Field box_geometry_cell{};   ///< " xxx Sectors per track xx Heads ": the right cell of row 3
  RecordChain disk_error, diag_controller, diag_buffer, diag_processor, diag_unknown;
  RecordChain illegal_parameters;  ///< two lines
  RecordChain table_cut_short;     ///< two lines
  /// The disk holds entries the table cannot: shown at start-up; a write
  /// that would drop or overlap one is refused.
  RecordChain unshown_partitions, write_refused;  ///< two lines each
  RecordChain gpt_disk;                            ///< two lines
  /// Sector 0 holds a FAT file system on the whole disk: shown at start-up.
  RecordChain whole_disk_fat;  ///< two lines
  /// The table was made for another geometry: two lines of blanks whose
  /// fields take the texts below (printf formats of unsigned values).
  RecordChain table_geometry;
  Field geometry_line1{}, geometry_line2{};
  const char* geometry_made_for = "";     ///< heads, sectors per track
  const char* geometry_unknown = "";
  const char* geometry_fix = "";          ///< heads, sectors, cylinders
  const char* geometry_no_fix = "";

  // Key lines and menus.
  RecordChain key_line_dos, key_line_dos_f1, key_line_main_menu;
  RecordChain choose_one, enter_choice;
  RecordChain item_numbers;
  size_t item_three_terminator = 0;  ///< linking it draws the fourth number too
  RecordChain main_menu, create_menu, delete_menu, format_menu;

  // Partition display.
  DisplayLayout display;
  std::string total_cylinders;  ///< "Total cylinders on disk = xxxx", CR LF, LF
  size_t total_cylinders_field = 0;
  std::string display_heading;
  RecordChain no_partition_data, show_extended_question;

  // Create.
  RecordChain title_dos, title_extended, title_logical;
  RecordChain cylinders_available;
  RecordChain cylinders_available_field;
  Field available{};
  RecordChain allocate_prompt;
  RecordChain not_after_extended, only_one_extended, not_enough_space, first_not_extended,
      partitions_limit, extended_full;

  // Delete.
  RecordChain delete_highest_question, erase_disk_question, all_erased;

  // Write.
  RecordChain write_question, busy_writing, cannot_write;

  // Format.
  RecordChain format_prompt;
  RecordChain busy_formatting;
  Field formatting_number{};
  RecordChain partition_not_found, format_write_error, format_refused;
};

/// Sets the message frame, `inner` columns between its sides, at column
/// `left` on rows `top` to `top` + 2, and its two extensions over the bottom
/// rule: "Press ESC to continue" after `wait_indent` blanks, and the (Y/N)
/// question.
void set_message_frames(Screens& s, uint8_t left, uint8_t top, size_t inner, size_t wait_indent);

Screens standard_screens();
Screens forty_column_screens();

/// An edition's screens, made afresh for each run: the program writes their
/// fields in place. (An edition holds this through a pointer: g++ 12 takes no
/// function pointer inside a template argument.)
struct ScreenSet {
  Screens (*make)();
};
inline constexpr ScreenSet STANDARD_SCREENS{standard_screens};
inline constexpr ScreenSet FORTY_COLUMN_SCREENS{forty_column_screens};

}  // namespace kbox::partitioner
