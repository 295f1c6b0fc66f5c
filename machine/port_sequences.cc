#include "machine/port_sequences.h"

#include <utility>

#include "machine/simulated_pc.h"
#include "platform/bytes.h"

namespace kbox::machine {

namespace {

using platform::Access;
using platform::Operands;
using platform::Sequence;
using platform::SettlePauses;
using platform::Step;

constexpr PortLayout port_layout(platform::PortLayout layout) {
  return layout == platform::PortLayout::standard ? PortLayout::standard : PortLayout::alternate;
}

// A status read gives the adapter's return lines as they are: the link's
// reading of the status register undoes the port's wiring.
constexpr bool status_carries_nibble(platform::PortLayout layout) {
  for (uint8_t nibble = 0; nibble < 16; ++nibble) {
    const uint8_t status = status_for_nibble(port_layout(layout), nibble);
    if (platform::status_nibble(layout, status) != nibble) return false;
  }
  return true;
}
static_assert(status_carries_nibble(platform::PortLayout::standard));
static_assert(status_carries_nibble(platform::PortLayout::alternate));

// The events of a dry run: nothing behind the adapter, only whether the
// lines breach the protocol. The adapter's choices never depend on a value
// read, so a register that reads 0 here leads the same way.
struct DryRun {
  bool breached = false;

  static uint16_t drive_read(AtaRegister /*reg*/) { return 0; }
  static void drive_write(AtaRegister /*reg*/, uint16_t /*value*/) {}
  static void enable_changed(const AdapterState& /*s*/) {}
  void breach(const AdapterState& /*s*/, Breach /*breach*/) { breached = true; }
  static void selected(const AdapterState& /*s*/) {}
  static void was_read(const AdapterState& /*s*/) {}
  static void storing(const AdapterState& /*s*/) {}
  template <class R>
  static void window(R& /*replay*/) {}
};

}  // namespace

// One replay of steps over a copy of an adapter's state, with the port's
// latches and the accesses as the steps leave them.
template <platform::PortLayout L, class Events>
struct PortSequences::Replay {
  AdapterState s;
  uint8_t data = 0;
  uint8_t control = 0;
  uint8_t saved_control = 0;
  Events& events;
  uint32_t accesses = 0;
  uint16_t value = 0;  ///< the nibbles read
  bool past_window = false;

  template <Sequence S>
  [[gnu::always_inline]] void sequence(const Operands& operands) {
    steps<S>(operands, std::make_index_sequence<platform::SEQUENCE_STEPS<S>.size()>{});
  }
  template <Sequence S, std::size_t... I>
  [[gnu::always_inline]] void steps(const Operands& operands, std::index_sequence<I...> /*steps*/) {
    (step<platform::SEQUENCE_STEPS<S>[I]>(operands), ...);
  }

  template <Step St>
  [[gnu::always_inline]] void step(const Operands& operands) {
    if constexpr (St.access == Access::data) {
      ++accesses;
      data = platform::data_value(St, operands);
      adapter_lines::data_lines(s, data, events);
    } else if constexpr (St.access == Access::control) {
      ++accesses;
      control = platform::control_value(St, L, saved_control);
      constexpr uint8_t INVERSION = control_inversion(port_layout(L));
      adapter_lines::control_lines(s, static_cast<uint8_t>((control ^ INVERSION) & 0x07), events);
    } else if constexpr (St.access == Access::status) {
      ++accesses;
      const uint32_t nibble = s.enabled() ? s.shift >> 12 : PrinterPort::IDLE_NIBBLE;
      value = static_cast<uint16_t>(value | (nibble << St.shift));
    } else if constexpr (St.access == Access::control_read) {
      ++accesses;
      saved_control = control;
    } else if constexpr (St.access == Access::window) {
      events.window(*this);
      past_window = true;
    } else if constexpr (St.access == Access::sequence) {
      sequence<St.sequence>(operands);
    }
  }
};

// The events of the replay that counts: the drive's, and the interrupt
// window.
struct PortSequences::Applied {
  PortSequences& sequences;
  Adapter& adapter;
  SettlePauses pauses;
  DriveEvents drive{adapter.drive()};
  /// What reached the drive since `reset`: for a run of words, whether a
  /// word did nothing but move one value through the data register.
  struct Reached {
    uint32_t data_reads = 0;
    uint32_t data_writes = 0;
    uint32_t others = 0;  ///< other registers, either way
    uint16_t value = 0;   ///< the data register's value last read or written
  } reached;

  [[gnu::always_inline]] uint16_t drive_read(AtaRegister reg) {
    const uint16_t value = drive.drive_read(reg);
    if (reg == AtaRegister::data) {
      ++reached.data_reads;
      reached.value = value;
    } else {
      ++reached.others;
    }
    return value;
  }
  [[gnu::always_inline]] void drive_write(AtaRegister reg, uint16_t value) {
    if (reg == AtaRegister::data) {
      ++reached.data_writes;
      reached.value = value;
    } else {
      ++reached.others;
    }
    drive.drive_write(reg, value);
  }
  [[gnu::always_inline]] void enable_changed(const AdapterState& s) const {
    drive.enable_changed(s);
  }
  // The dry run of the same steps from the same state found none. Telling
  // the compiler so lets it drop every path that would lead to one (a
  // sanitizer build traps here instead).
  [[noreturn]] static void breach(const AdapterState& /*s*/, Breach /*breach*/) {
    __builtin_unreachable();
  }
  static void selected(const AdapterState& /*s*/) {}
  static void was_read(const AdapterState& /*s*/) {}
  static void storing(const AdapterState& /*s*/) {}
  template <class R>
  [[gnu::always_inline]] void window(R& replay) const {
    sequences.pc_.io_delays(pauses.before_window);
    try {
      sequences.pc_.interrupts_enable();
    } catch (...) {
      sequences.commit(replay, 0);
      throw;
    }
    sequences.pc_.interrupts_disable();
  }
};

PortSequences::PortSequences(SimulatedPc& pc, PrinterPort& port)
    : pc_(pc),
      port_(port),
      layout_(port.layout() == PortLayout::standard ? platform::PortLayout::standard
                                                    : platform::PortLayout::alternate) {}

template <class R>
[[gnu::always_inline]] inline void PortSequences::commit(R& replay, uint32_t pauses) {
  // Field by field: stored whole, the copy would be loaded in one piece
  // right after its fields were stored apart, a stall on every call.
  AdapterState& to = port_.adapter()->lines_state();
  to.data = replay.s.data;
  to.lines = replay.s.lines;
  to.shift = replay.s.shift;
  to.nibbles = replay.s.nibbles;
  to.selected_code = replay.s.selected_code;
  to.selected_block = replay.s.selected_block;
  to.target = replay.s.target;
  to.reg = replay.s.reg;
  port_.set_latches(replay.data, replay.control);
  pc_.port_accesses_ += replay.accesses;
  replay.accesses = 0;
  pc_.io_delays(pauses);
}

template <platform::PortLayout L, Sequence S>
[[gnu::always_inline]] inline bool PortSequences::breaches(const AdapterState& state,
                                                           const Operands& operands,
                                                           uint8_t saved_control) {
  DryRun events;
  Replay<L, DryRun> dry{state, 0, 0, saved_control, events};
  dry.template sequence<S>(operands);
  return events.breached;
}

template <Sequence S>
[[gnu::always_inline]] inline bool PortSequences::apply(const Operands& operands,
                                                        SettlePauses pauses, uint8_t& saved_control,
                                                        uint16_t& value) {
  if (layout_ == platform::PortLayout::standard) {
    return apply_wired<platform::PortLayout::standard, S>(operands, pauses, saved_control, value);
  }
  return apply_wired<platform::PortLayout::alternate, S>(operands, pauses, saved_control, value);
}

template <platform::PortLayout L, Sequence S>
[[gnu::always_inline]] inline bool PortSequences::apply_wired(const Operands& operands,
                                                              SettlePauses pauses,
                                                              uint8_t& saved_control,
                                                              uint16_t& value) {
  Adapter* adapter = ready();
  if (adapter == nullptr || breaches<L, S>(adapter->state(), operands, saved_control)) {
    return false;
  }
  Applied events{*this, *adapter, pauses};
  Replay<L, Applied> run{adapter->state(), port_.data(), port_.control(), saved_control, events};
  run.template sequence<S>(operands);
  commit(run, run.past_window ? pauses.after_window : pauses.before_window);
  saved_control = run.saved_control;
  value = run.value;
  return true;
}

template <Sequence S, class ValueOf, class Take, class Bulk>
[[gnu::always_inline]] inline std::size_t PortSequences::apply_words(std::size_t count,
                                                                     uint8_t flags, uint8_t pauses,
                                                                     ValueOf value_of, Take take,
                                                                     Bulk bulk) {
  if (layout_ == platform::PortLayout::standard) {
    return apply_words_wired<platform::PortLayout::standard, S>(count, flags, pauses, value_of,
                                                                take, bulk);
  }
  return apply_words_wired<platform::PortLayout::alternate, S>(count, flags, pauses, value_of, take,
                                                               bulk);
}

// A run of one sequence, word after word. Once a word leaves the adapter as
// it found it but for the shift register, which each word fills anew, the
// next words take the same steps with only their value different. When the
// word did nothing beyond that but move its own value through the data
// register -- written for a write run, read and returned for a read run --
// each of the next does the same: those the drive moves with nothing else
// to do (`bulk`) go in one piece. The last word of the run is always
// replayed, for the shift register it leaves.
template <platform::PortLayout L, Sequence S, class ValueOf, class Take, class Bulk>
std::size_t PortSequences::apply_words_wired(std::size_t count, uint8_t flags, uint8_t pauses,
                                             ValueOf value_of, Take take, Bulk bulk) {
  static_assert(S == Sequence::write_word || S == Sequence::read_word);
  constexpr bool WRITES = S == Sequence::write_word;
  Adapter* adapter = ready();
  if (adapter == nullptr) return 0;
  Applied events{*this, *adapter, {}};
  Replay<L, Applied> run{adapter->state(), port_.data(), port_.control(), 0, events};
  std::size_t done = 0;
  while (done < count) {
    const Operands operands{.value = value_of(done), .flags = flags};
    if (breaches<L, S>(run.s, operands, 0)) break;
    const AdapterState before = run.s;
    events.reached = {};
    run.value = 0;
    run.template sequence<S>(operands);
    take(done, run.value);
    ++done;
    AdapterState after = run.s;
    after.shift = before.shift;
    const Applied::Reached& r = events.reached;
    const bool moved_its_value =
        r.others == 0 &&
        (WRITES ? r.data_writes == 1 && r.data_reads == 0 && r.value == operands.value
                 : r.data_reads == 1 && r.data_writes == 0 && r.value == run.value);
    if (after == before && moved_its_value && adapter->drive() != nullptr && done + 1 < count) {
      const std::size_t taken = bulk(*adapter->drive(), done, count - 1 - done);
      run.accesses += static_cast<uint32_t>(taken) * platform::port_accesses(S);
      done += taken;
    }
  }
  commit(run, static_cast<uint32_t>(done * pauses));
  return done;
}

// Polls one after another. A dry run is needed only when a poll starts
// from another state than the one before: from the same state, with the
// same operands, it goes the same way.
template <platform::PortLayout L>
uint32_t PortSequences::poll_while_wired(const Operands& operands, SettlePauses pauses,
                                         uint16_t mask, uint16_t match, uint32_t& left,
                                         uint8_t& saved_control, uint16_t& value) {
  Adapter* adapter = ready();
  if (adapter == nullptr) return 0;
  Applied events{*this, *adapter, pauses};
  Replay<L, Applied> run{adapter->state(), port_.data(), port_.control(), saved_control, events};
  uint32_t polls = 0;
  bool checked = false;
  while (left != 0) {
    const AdapterState before = run.s;
    const uint8_t saved_before = run.saved_control;
    if (!checked && breaches<L, Sequence::poll>(before, operands, saved_before)) break;
    run.value = 0;
    run.template sequence<Sequence::poll>(operands);
    ++polls;
    --left;
    saved_control = run.saved_control;
    value = run.value;
    pc_.io_delays(pauses.after_window);
    checked = run.s == before && run.saved_control == saved_before;
    if ((value & mask) != match) break;
  }
  commit(run, 0);
  return polls;
}

bool PortSequences::select(uint8_t code, uint8_t pauses) {
  uint8_t saved = 0;
  uint16_t value = 0;
  return apply<Sequence::select>({.code = code}, {pauses, 0}, saved, value);
}

bool PortSequences::write_word(uint16_t value, uint8_t flags, uint8_t pauses) {
  uint8_t saved = 0;
  uint16_t read = 0;
  return apply<Sequence::write_word>({.value = value, .flags = flags}, {pauses, 0}, saved, read);
}

bool PortSequences::read_word(uint8_t flags, uint8_t pauses, uint16_t& out) {
  uint8_t saved = 0;
  return apply<Sequence::read_word>({.flags = flags}, {pauses, 0}, saved, out);
}

bool PortSequences::read_back(uint8_t pauses, uint16_t& out) {
  uint8_t saved = 0;
  return apply<Sequence::read_back>({}, {pauses, 0}, saved, out);
}

bool PortSequences::pause(uint8_t& saved_control, SettlePauses pauses) {
  uint16_t value = 0;
  return apply<Sequence::pause>({}, pauses, saved_control, value);
}

bool PortSequences::poll(uint8_t code, uint8_t flags, SettlePauses pauses, uint8_t& saved_control,
                         uint16_t& value) {
  return apply<Sequence::poll>({.code = code, .flags = flags}, pauses, saved_control, value);
}

uint32_t PortSequences::poll_while(uint8_t code, uint8_t flags, SettlePauses pauses, uint16_t mask,
                                   uint16_t match, uint32_t& left, uint8_t& saved_control,
                                   uint16_t& value) {
  const Operands operands{.code = code, .flags = flags};
  if (layout_ == platform::PortLayout::standard) {
    return poll_while_wired<platform::PortLayout::standard>(operands, pauses, mask, match, left,
                                                            saved_control, value);
  }
  return poll_while_wired<platform::PortLayout::alternate>(operands, pauses, mask, match, left,
                                                           saved_control, value);
}

std::size_t PortSequences::write_words(std::span<const uint8_t> words, uint8_t flags,
                                       uint8_t pauses) {
  return apply_words<Sequence::write_word>(
      words.size() / 2, flags, pauses,
      [words](std::size_t i) { return platform::get_le16(words, 2 * i); },
      [](std::size_t /*i*/, uint16_t /*read*/) {},
      [words](AtaDrive& drive, std::size_t first, std::size_t n) {
        return drive.take_data_words(words.subspan(2 * first, 2 * n));
      });
}

std::size_t PortSequences::read_words(std::span<uint8_t> words, uint8_t flags, uint8_t pauses) {
  return apply_words<Sequence::read_word>(
      words.size() / 2, flags, pauses, [](std::size_t /*i*/) { return uint16_t{0}; },
      [words](std::size_t i, uint16_t read) { platform::put_le16(words, 2 * i, read); },
      [words](AtaDrive& drive, std::size_t first, std::size_t n) {
        return drive.give_data_words(words.subspan(2 * first, 2 * n));
      });
}

}  // namespace kbox::machine
