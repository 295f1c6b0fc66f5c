// Start-up, command line and exit of the partitioning utility.
#include "partitioner/carve.h"

namespace kbox::partitioner {

namespace {

constexpr uint16_t BIOS_DATA_SEGMENT = 0x0040;
constexpr uint16_t WARM_BOOT_FLAG_OFFSET = 0x0072;
constexpr uint16_t WARM_BOOT_FLAG = 0x1234;
constexpr uint16_t COMMAND_TAIL_OFFSET = 0x80;
constexpr uint16_t PORT_WORD_OFFSET = 0x0028;
constexpr size_t COMMAND_TAIL_BYTES = 128;

enum class TailState : uint8_t { seek_slash, seek_letter, value_h, value_s, value_c };

}  // namespace

CommandOptions parse_command_tail(std::span<const uint8_t> tail) {
  CommandOptions o;
  if (tail.empty()) return o;
  const size_t length = std::min<size_t>(tail[0], tail.size() - 1);
  TailState state = TailState::seek_slash;
  for (size_t i = 1; i <= length; ++i) {
    const uint8_t ch = tail[i];
    if (ch == '\r') break;
    switch (state) {
      case TailState::seek_slash:
        if (ch == '/') state = TailState::seek_letter;
        break;
      case TailState::seek_letter: {
        if (ch < 'A') break;
        const auto letter = fold_upper(ch);
        if (letter == 'H') state = TailState::value_h;
        if (letter == 'S') state = TailState::value_s;
        if (letter == 'C') state = TailState::value_c;
        if (letter == 'N') {
          o.keep_boot_sectors = true;
          state = TailState::seek_slash;
        }
        break;
      }
      default:
        if (ch == '/') {
          state = TailState::seek_letter;
        } else if (ch >= '0' && ch <= '9') {
          const auto digit = static_cast<uint8_t>(ch - '0');
          if (state == TailState::value_h) {
            o.option_heads = static_cast<uint8_t>(o.option_heads * 10 + digit);
          } else if (state == TailState::value_s) {
            o.option_sectors = static_cast<uint8_t>(o.option_sectors * 10 + digit);
          } else {
            o.option_cylinders = static_cast<uint16_t>(o.option_cylinders * 10 + digit);
          }
        }
        break;
    }
  }
  return o;
}

template <Edition E>
Carve<E>::Carve(platform::Platform& platform)
    : pc(platform),
      link(platform),
      drive(link),
      screens(E.screens->make()),
      mbr_template(*E.mbr_template) {}

template <Edition E>
uint8_t port_search(Carve<E>& c) {
  uint8_t answered = 0;
  for (size_t slot = 0; slot < drive_link::STANDARD_PORTS.size(); ++slot) {
    c.link.port_base = drive_link::STANDARD_PORTS[slot];
    c.ports.port_table[slot] = c.link.port_probe();
    if (c.ports.port_table[slot] != 0) ++answered;
  }
  return answered;
}

/// The one port of the forty-column edition: the low-memory word, or its
/// default address when the word is 0.
template <Edition E>
bool single_port_start(Carve<E>& c) {
  const uint16_t word = c.pc.memory_word(0x0000, PORT_WORD_OFFSET);
  c.link.port_base = word == 0 ? FORTY_COLUMN_DEFAULT_PORT : word;
  if (c.link.port_probe() == 0) {
    print_dos(c, c.screens.no_port);
    c.startup_failure = dos_text(c.screens.no_port);
    return false;
  }
  return true;
}

template <Edition E>
bool port_table_start(Carve<E>& c) {
  const uint8_t answered = port_search(c);
  if (answered == 0) {
    print_dos(c, c.screens.no_port);
    c.startup_failure = dos_text(c.screens.no_port);
    return false;
  }
  c.ports.port_count = answered;
  c.ports.port_cursor = 0;
  c.ports.port_next(c.link.port_base);
  return true;
}

template <Edition E>
bool program_start(Carve<E>& c) {
  c.pc.bios_set_cursor(0, 0);
  c.pc.bios_scroll_up(0, ATTR_NORMAL, 0, 0, E.work_bottom, static_cast<uint8_t>(E.screen_columns - 1));
  print_dos(c, c.screens.banner);
  const uint8_t major = c.pc.dos_version().major;
  if (major < (E.dos_version_3_or_4 ? 3 : 2)) {
    print_dos(c, c.screens.dos_refused);
    c.startup_failure = dos_text(c.screens.dos_refused);
    c.dos_version = DOS_REFUSED;
    return false;
  }
  c.dos_version = E.dos_version_3_or_4 ? (major >= 4 ? 4 : 3) : major;
  const std::span<uint8_t> psp = c.pc.memory(c.pc.dos_psp_segment(), 0x100);
  if (psp.size() == 0x100)
    c.options = parse_command_tail(psp.subspan(COMMAND_TAIL_OFFSET, COMMAND_TAIL_BYTES));
  const bool found = E.port_table ? port_table_start(c) : single_port_start(c);
  return found && drive_startup(c);
}

template <Edition E>
void warm_restart(const Carve<E>& c) {
  c.pc.set_memory_word(BIOS_DATA_SEGMENT, WARM_BOOT_FLAG_OFFSET, WARM_BOOT_FLAG);
  if constexpr (E.bootstrap_restart) c.pc.bios_bootstrap();
  c.pc.processor_reset();
}

template <Edition E>
void program_end(const Carve<E>& c) {
  if constexpr (E.bootstrap_restart) {
    // Messages cover the key line here: blank it and the work area first.
    c.pc.bios_set_cursor(0, 0);
    for (uint8_t col = 0; col < E.screen_columns; ++col) {
      c.pc.bios_write_char(' ', ATTR_NORMAL);
      c.pc.bios_set_cursor(0, static_cast<uint8_t>(col + 1));
    }
    clear_work_area(c);
  }
  if (c.restart_needed) {
    if constexpr (!E.bootstrap_restart) clear_work_area(c);
    if (ask_yes_no(c, c.screens.restart_question)) warm_restart(c);
    clear_work_area(c);
    show_message(c, c.screens.restart_reminder);
  }
  if (c.changes_pending) {
    clear_work_area(c);
    show_message(c, c.screens.changes_not_written);
  }
}

template <Edition E>
void run_carve(Carve<E>& c) {
  if (program_start(c) && main_menu(c)) program_end(c);
  if (c.dos_version == DOS_REFUSED) c.pc.dos_terminate_plain();
  c.pc.dos_terminate(c.dos_version);
}

#define KBOX_CARVE_INSTANCES(E)                \
  template struct Carve<E>;                    \
  template uint8_t port_search(Carve<E>&);     \
  template bool program_start(Carve<E>&);      \
  template void warm_restart(const Carve<E>&); \
  template void program_end(const Carve<E>&);  \
  template void run_carve(Carve<E>&);
KBOX_FOR_EACH_EDITION(KBOX_CARVE_INSTANCES)
#undef KBOX_CARVE_INSTANCES

}  // namespace kbox::partitioner
