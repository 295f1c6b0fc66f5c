// Deleting partitions: the last entry of the table, or all of them. Only the
// table in memory changes here.
#include "partitioner/carve.h"

namespace kbox::partitioner {

// Removes only the last used slot, whatever its type, so the used slots stay contiguous; loops
// elsewhere stop at the first unused slot.
template <Edition E>
void delete_highest_partition(Carve<E>& c) {
  // Ends one past the last used slot, or at 0 for an empty table: with slots 0 to 2 used it stops
  // at 3, and slot 2 is cleared.
  size_t slot = TABLE_SLOTS;
  while (slot > 0 && !c.partition_table.used(slot - 1)) --slot;
  if (slot == 0) return show_message_wait(c, c.screens.all_erased);
  if (!ask_yes_no(c, c.screens.delete_highest_question)) return;
  c.partition_table.slots[slot - 1] = {};
  c.created[slot - 1] = false;
  c.changes_pending = 1;
}

template <Edition E>
void delete_all_partitions(Carve<E>& c) {
  // Declining leaves the table and `changes_pending` as they were.
  if (!ask_yes_no(c, c.screens.erase_disk_question)) return;
  c.partition_table.clear();
  c.created = {};
  c.changes_pending = 1;
  show_message_wait(c, c.screens.all_erased);
}

template <Edition E>
void delete_menu(Carve<E>& c) {
  for (;;) {
    draw_submenu(c, c.screens.delete_menu);
    // A change-port choice has no effect here: the menu just asks again, without redrawing.
    int choice = menu_choice(c, 3, 3);
    while (choice == CHOICE_CHANGE_PORT) choice = menu_choice(c, 3, 3);
    if (choice == CHOICE_ESCAPE || choice == 3) return;
    if (choice == 2) return delete_all_partitions(c);
    // Falls through to another round, so entries can be removed one after another.
    delete_highest_partition(c);
    clear_work_area(c);
  }
}

#define KBOX_DELETE_INSTANCES(E)                     \
  template void delete_highest_partition(Carve<E>&); \
  template void delete_all_partitions(Carve<E>&);    \
  template void delete_menu(Carve<E>&);
KBOX_FOR_EACH_EDITION(KBOX_DELETE_INSTANCES)
#undef KBOX_DELETE_INSTANCES

}  // namespace kbox::partitioner
