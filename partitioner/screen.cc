// The screen and keyboard layer: positioned texts through the BIOS, the
// message frame and its prompts, the menu choice and the number entry.
#include "partitioner/carve.h"
#include "text/dos_text.h"
#include "text/format.h"

namespace kbox::partitioner {

template <Edition E>
void print_dos(const Carve<E>& c, std::string_view text) {
  c.pc.dos_print(text::as_bytes(text));
}

// Walks the chain record by record: a column byte, a row byte, then characters up to a byte not
// above RECORD_NEXT, which either links the next record or ends the chain. Returns the position
// just after the last character drawn, which the entry fields use to place their cursor.
template <Edition E>
ScreenPosition show_text(const Carve<E>& c, const RecordChain& chain, uint8_t attribute) {
  // Without bright attributes every text comes out normal, also one asked for in reverse.
  if constexpr (!E.bright_attributes) attribute = ATTR_NORMAL;
  ScreenPosition at;
  size_t i = 0;
  while (i + 1 < chain.size()) {
    at.column = chain[i];
    at.row = chain[i + 1];
    i += 2;
    c.pc.bios_set_cursor(at.row, at.column);
    for (; i < chain.size() && chain[i] > RECORD_NEXT; ++i) {
      c.pc.bios_write_char(chain[i], attribute);
      ++at.column;
      // The BIOS call that writes a character leaves the cursor where it is, so each step has to
      // move it.
      c.pc.bios_set_cursor(at.row, at.column);
    }
    if (i >= chain.size() || chain[i] == RECORD_END) break;
    ++i;
  }
  return at;
}

template <Edition E>
void clear_work_area(const Carve<E>& c) {
  c.pc.bios_set_cursor(E.work_top, 0);
  // A scroll count of 0 blanks the whole window. Its corners are inclusive, hence the last column
  // is one less than the width.
  c.pc.bios_scroll_up(0, ATTR_NORMAL, E.work_top, 0, E.work_bottom,
                      static_cast<uint8_t>(E.screen_columns - 1));
}

template <Edition E>
void show_message(const Carve<E>& c, const RecordChain& message) {
  show_text(c, c.screens.frame, ATTR_NORMAL);
  show_text(c, message, ATTR_BRIGHT);
  c.pc.bios_set_cursor(E.rest_row, 0);
}

template <Edition E>
void wait_enter_or_esc(const Carve<E>& c) {
  for (;;) {
    // Flushing first keeps keys typed ahead from dismissing a message before it has been read.
    const uint8_t key = c.pc.dos_flush_and_read_key(read_mode::NO_ECHO);
    if (key == KEY_ENTER || key == KEY_ESCAPE) return;
  }
}

template <Edition E>
void show_message_wait(const Carve<E>& c, const RecordChain& message) {
  show_text(c, c.screens.frame, ATTR_NORMAL);
  show_text(c, c.screens.wait_extension, ATTR_NORMAL);
  show_text(c, message, ATTR_BRIGHT);
  wait_enter_or_esc(c);
}

// Waits for Y, N or Escape in either case of letter; other keys, Enter among them, are ignored.
template <Edition E>
Answer read_yes_no(const Carve<E>& c) {
  for (;;) {
    const uint8_t key = c.pc.dos_flush_and_read_key(read_mode::NO_ECHO);
    if (key == KEY_ESCAPE) return Answer::ESCAPE;
    const uint8_t folded = fold_upper(key);
    if (folded == 'Y') return Answer::YES;
    if (folded == 'N') return Answer::NO;
  }
}

template <Edition E>
bool ask_yes_no(const Carve<E>& c, const RecordChain& question) {
  show_text(c, c.screens.frame, ATTR_NORMAL);
  show_text(c, c.screens.question_extension, ATTR_NORMAL);
  show_text(c, question, ATTR_BRIGHT);
  // Escape counts as no here; a caller that must tell the two apart needs read_yes_no.
  return read_yes_no(c) == Answer::YES;
}

// A digit only moves the selection and redraws it; Enter confirms it. Choices are single
// characters, so `highest` can be at most 9.
template <Edition E>
int menu_choice(Carve<E>& c, int highest, int initial) {
  int current = initial;
  for (;;) {
    fill(c.screens.choice_field, c.screens.choice, std::string(1, static_cast<char>('0' + current)));
    const ScreenPosition at = show_text(c, c.screens.choice_field, ATTR_NORMAL);
    // show_text returns the column after the text: a digit drawn in column 40 gives 41, and the
    // cursor goes back onto 40.
    c.pc.bios_set_cursor(at.row, static_cast<uint8_t>(at.column - 1));
    for (bool redraw = false; !redraw;) {
      const uint8_t key = c.pc.dos_flush_and_read_key(read_mode::NO_ECHO);
      if (key == KEY_EXTENDED) {
        // An extended key arrives as two bytes. The second is read without a flush, which would
        // throw the scan code away.
        const uint8_t scan = c.pc.dos_read_key();
        if constexpr (E.port_table) {
          if (scan == SCAN_F1 && c.ports.port_count > 1) return CHOICE_CHANGE_PORT;
        }
        continue;
      }
      if (key == KEY_ENTER) return current;
      if (key == KEY_ESCAPE) return CHOICE_ESCAPE;
      if (key >= '1' && key <= '0' + highest) {
        current = key - '0';
        redraw = true;
      }
    }
  }
}

// Edits `value` in place, so after Escape (false) it holds whatever was typed so far, not the
// number passed in.
template <Edition E>
bool number_entry(Carve<E>& c, uint16_t& value, uint16_t limit) {
  for (;;) {
    fill(c.screens.number_field, c.screens.number, text::decimal_field(value, 1000));
    const ScreenPosition at = show_text(c, c.screens.number_field, ATTR_BRIGHT);
    c.pc.bios_set_cursor(at.row, static_cast<uint8_t>(at.column - 1));
    for (bool redraw = false; !redraw;) {
      const uint8_t key = c.pc.dos_read_key();
      if (key == KEY_ESCAPE) return false;
      if (key == KEY_ENTER) return true;
      if (key >= '0' && key <= '9') {
        // A field that stands at its limit starts afresh with the next digit. With a limit of 305
        // and 305 offered, typing 1, 2, 0 gives 1, 12, 120; a further 5 makes 1205, which is held
        // at 305. The product is taken in 32 bits so that it cannot wrap before the comparison.
        if (value == limit) value = 0;
        const uint32_t next = uint32_t{value} * 10 + static_cast<uint32_t>(key - '0');
        value = next >= limit ? limit : static_cast<uint16_t>(next);
        redraw = true;
      }
    }
  }
}

template <Edition E>
void draw_submenu(const Carve<E>& c, const RecordChain& texts) {
  // Drawn before the clearing, so this line must lie outside the rows from work_top to work_bottom
  // to stay visible.
  show_text(c, c.screens.key_line_main_menu, ATTR_REVERSE);
  clear_work_area(c);
  show_text(c, texts, ATTR_NORMAL);
  show_text(c, c.screens.choose_one, ATTR_NORMAL);
  show_text(c, c.screens.item_numbers, ATTR_BRIGHT);
  show_text(c, c.screens.enter_choice, ATTR_BRIGHT);
}

#define KBOX_SCREEN_INSTANCES(E)                                                   \
  template void print_dos(const Carve<E>&, std::string_view);                      \
  template void draw_submenu(const Carve<E>&, const RecordChain&);                 \
  template ScreenPosition show_text(const Carve<E>&, const RecordChain&, uint8_t); \
  template void clear_work_area(const Carve<E>&);                                  \
  template void show_message(const Carve<E>&, const RecordChain&);                 \
  template void wait_enter_or_esc(const Carve<E>&);                                \
  template void show_message_wait(const Carve<E>&, const RecordChain&);            \
  template Answer read_yes_no(const Carve<E>&);                                    \
  template bool ask_yes_no(const Carve<E>&, const RecordChain&);                   \
  template int menu_choice(Carve<E>&, int, int);                                   \
  template bool number_entry(Carve<E>&, uint16_t&, uint16_t);
// The template bodies are visible only in this source file, so a function called from others needs
// its line in the list above, or the link fails.
KBOX_FOR_EACH_EDITION(KBOX_SCREEN_INSTANCES)
#undef KBOX_SCREEN_INSTANCES

}  // namespace kbox::partitioner
