// The main menu and the create menu.
#include "partitioner/carve.h"

namespace kbox::partitioner {

namespace {

template <Edition E>
void draw_main_menu(Carve<E>& c) {
  // menu_choice tests the same condition before it accepts F1, so this key line shows just when
  // the key works.
  const bool f1 = E.port_table && c.ports.port_count > 1;
  show_text(c, f1 ? c.screens.key_line_dos_f1 : c.screens.key_line_dos, ATTR_REVERSE);
  show_text(c, c.screens.main_menu, ATTR_NORMAL);
  show_text(c, c.screens.choose_one, ATTR_NORMAL);
  show_text(c, c.screens.enter_choice, ATTR_BRIGHT);
  // The fourth item number lies behind the chain of three: link it for this
  // drawing only.
  RecordChain& numbers = c.screens.item_numbers;
  numbers[c.screens.item_three_terminator] = RECORD_NEXT;
  show_text(c, numbers, ATTR_BRIGHT);
  // draw_submenu shows this same chain for its three items, so a link left in place would print a
  // fourth number there too.
  numbers[c.screens.item_three_terminator] = RECORD_END;
}

}  // namespace

template <Edition E>
bool main_menu(Carve<E>& c) {
  for (;;) {
    draw_main_menu(c);
    // Item 4 is preset, so Enter alone displays the partitions.
    const int choice = menu_choice(c, 4, 4);
    if (choice == CHOICE_ESCAPE) {
      // Escape with changes pending goes through the write first. A cancelled write keeps the user
      // in the menu; any other result ends it with true.
      if (c.changes_pending && write_partition_data(c) == WriteResult::WRITE_CANCELLED) {
        clear_work_area(c);
        continue;
      }
      c.pc.bios_set_cursor(E.rest_row, 0);
      return true;
    }
    if constexpr (E.port_table) {
      if (choice == CHOICE_CHANGE_PORT) {
        if (c.changes_pending) write_partition_data(c);
        c.ports.port_next(c.link.port_base);
        if (!drive_startup(c)) return false;
        continue;
      }
    }
    switch (choice) {
      case 1: create_menu(c); break;
      case 2: delete_menu(c); break;
      case 3: format_menu(c); break;
      default: display_partitions(c); break;
    }
    clear_work_area(c);
  }
}

template <Edition E>
void create_menu(Carve<E>& c) {
  for (;;) {
    draw_submenu(c, c.screens.create_menu);
    // The port can be changed only from the main menu: here F1 is swallowed and the choice starts
    // again at 1.
    int choice = menu_choice(c, 3, 1);
    while (choice == CHOICE_CHANGE_PORT) choice = menu_choice(c, 3, 1);
    switch (choice) {
      case CHOICE_ESCAPE: return;
      case 1: create_dos_partition(c); break;
      case 2: create_extended_partition(c); break;
      // With Escape and F1 dealt with, menu_choice can only return 1 to 3, so this is item 3.
      default: create_logical_drive(c); break;
    }
    clear_work_area(c);
  }
}

#define KBOX_MENU_INSTANCES(E)        \
  template bool main_menu(Carve<E>&); \
  template void create_menu(Carve<E>&);
KBOX_FOR_EACH_EDITION(KBOX_MENU_INSTANCES)
#undef KBOX_MENU_INSTANCES

}  // namespace kbox::partitioner
