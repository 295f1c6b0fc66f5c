// The link's port sequences, each described once as a list of steps: the
// data and control values written, the status and control reads, the settle
// pauses and the interrupt window, in their order.
//
// Both sides of the platform read these lists. The link (drive_link/link.h)
// replays a list access by access through port_in and port_out; a platform
// that applies a whole sequence in one call (fused_port.h) derives what it
// does from the same list. What a step's value means -- which nibble goes
// out, which control value a layout uses, how a status byte carries the
// returned nibble -- is written here once, for both.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace kbox::platform {

/// Access flags on data lines 3-0 while a value moves.
inline constexpr uint8_t FLAG_WRITE = 0x01;
inline constexpr uint8_t FLAG_READ = 0x02;
inline constexpr uint8_t FLAG_COMMAND_BLOCK = 0x04;
inline constexpr uint8_t FLAG_CONTROL_BLOCK = 0x08;
inline constexpr uint8_t FLAG_BLOCK_BITS = FLAG_COMMAND_BLOCK | FLAG_CONTROL_BLOCK;

/// Register offsets and control values of one port layout.
struct PortWiring {
  uint8_t status_offset;
  uint8_t control_offset;
  uint8_t ctl_idle;
  uint8_t ctl_address_strobe;
  uint8_t ctl_nibble_strobe;
  uint8_t ctl_adapter_off;
};

inline constexpr PortWiring STANDARD_WIRING{1, 2, 0x03, 0x02, 0x01, 0x06};
// Control bits 0 and 1 are wired the other way round on the alternate port.
inline constexpr PortWiring ALTERNATE_WIRING{2, 1, 0x00, 0x01, 0x02, 0x05};

constexpr const PortWiring& port_wiring(PortLayout layout) {
  return layout == PortLayout::standard ? STANDARD_WIRING : ALTERNATE_WIRING;
}

/// The nibble the adapter returns, as the status register shows it.
constexpr uint8_t status_nibble(PortLayout layout, uint8_t status) {
  if (layout == PortLayout::standard) return static_cast<uint8_t>(status >> 4);
  // Alternate wiring, most significant first: NOT bit 4, bit 5, bit 0, bit 1.
  return static_cast<uint8_t>((((~status >> 4) & 1) << 3) | (((status >> 5) & 1) << 2) |
                              ((status & 1) << 1) | ((status >> 1) & 1));
}

/// The control value that gives the port back to the printer: adapter off,
/// and on the standard port the initialise line inactive, strobe at rest.
constexpr uint8_t released_control(PortLayout layout, uint8_t saved_control) {
  if (layout == PortLayout::standard) return static_cast<uint8_t>((saved_control | 0x04) & 0xFE);
  return static_cast<uint8_t>(saved_control | 0x05);
}

/// The control value that takes the port for the adapter: the control
/// register as found, with the initialise line (bit 2) active.
constexpr uint8_t enabling_control(uint8_t saved_control) {
  return static_cast<uint8_t>(saved_control & 0xFB);
}

/// The sequences, by name.
enum class Sequence : uint8_t {
  acquire,     ///< link_acquire: the port taken for the adapter
  release,     ///< link_release: the port given back to the printer
  select,      ///< link_select: a register address code latched
  write_word,  ///< link_write_word: four nibbles out, then the write strobe
  read_word,   ///< link_read_word: the read request, then read_back
  read_back,   ///< link_read_back: four nibbles in
  pause,       ///< link_pause: release, the interrupt window, acquire
  poll,        ///< link_poll: pause, select, read_word
};

/// What a step does.
enum class Access : uint8_t {
  data,          ///< writes the data register
  control,       ///< writes the control register
  status,        ///< reads the status register: one nibble of the value read
  control_read,  ///< reads the control register: the saved control value
  pause,         ///< a settle pause
  window,        ///< interrupts enabled and disabled again
  sequence,      ///< another sequence, whole
};

/// The value a data or control step writes.
enum class Value : uint8_t {
  none,
  // data lines
  zero,
  code,        ///< the register address code
  flags,       ///< the access flags
  block_bits,  ///< the flags' block bits alone
  nibble,      ///< a nibble of the value on lines 7-4, the flags but the write strobe beside it
  // control register
  idle,
  address_strobe,
  nibble_strobe,
  adapter_off,
  released,  ///< released_control of the saved control value
  enabling,  ///< enabling_control of the saved control value
};

/// The settle pauses not every program's copy of the link makes; a copy's
/// profile says which of them it has.
enum class Settle : uint8_t {
  always,
  acquire,            ///< before the last write of acquire
  release_after_off,  ///< after the adapter-off write of release
  select_after_code,
  select_after_idle,
  read_request,  ///< the read request's pauses but the one after its strobe
  read_back_after_idle,
};

struct Step {
  Access access = Access::pause;
  Value value = Value::none;
  uint8_t shift = 0;  ///< nibble: the value's bits that go out; status: where the nibble read goes
  Settle settle = Settle::always;
  Sequence sequence = Sequence::acquire;  ///< Access::sequence
};

namespace step {
constexpr Step data(Value value) { return {.access = Access::data, .value = value}; }
constexpr Step nibble_out(uint8_t shift) {
  return {.access = Access::data, .value = Value::nibble, .shift = shift};
}
constexpr Step control(Value value) { return {.access = Access::control, .value = value}; }
constexpr Step status_in(uint8_t shift) { return {.access = Access::status, .shift = shift}; }
constexpr Step control_in() { return {.access = Access::control_read}; }
constexpr Step pause(Settle settle = Settle::always) {
  return {.access = Access::pause, .settle = settle};
}
constexpr Step window() { return {.access = Access::window}; }
constexpr Step run(Sequence sequence) { return {.access = Access::sequence, .sequence = sequence}; }
}  // namespace step

// --- The sequences --------------------------------------------------------
// The data and control values, their order and the nibble order are the
// same in every program's copy; only some pauses differ (Settle). A line
// per value written, with the pauses that follow it.

// clang-format off
inline constexpr std::array ACQUIRE_STEPS{
    step::data(Value::zero),
    step::control_in(),
    step::control(Value::enabling), step::pause(Settle::acquire),
    step::control(Value::idle),
};

inline constexpr std::array RELEASE_STEPS{
    step::data(Value::zero),
    step::control(Value::address_strobe), step::pause(),
    step::control(Value::adapter_off), step::pause(Settle::release_after_off),
    step::control(Value::released),
};

inline constexpr std::array SELECT_STEPS{
    step::data(Value::code), step::pause(Settle::select_after_code),
    step::control(Value::address_strobe), step::pause(),
    step::control(Value::idle), step::pause(Settle::select_after_idle),
};

// Most significant nibble first; FLAG_WRITE on the data lines after the
// fourth nibble stores the value.
inline constexpr std::array WRITE_WORD_STEPS{
    step::nibble_out(12),
    step::control(Value::nibble_strobe), step::pause(),
    step::control(Value::idle),
    step::nibble_out(8),
    step::control(Value::nibble_strobe), step::pause(),
    step::control(Value::idle),
    step::nibble_out(4),
    step::control(Value::nibble_strobe), step::pause(),
    step::control(Value::idle),
    step::nibble_out(0),
    step::control(Value::nibble_strobe), step::pause(),
    step::control(Value::idle),
    step::data(Value::flags), step::pause(),
    step::data(Value::block_bits),
};

// FLAG_READ during the strobe loads the selected register into the shift
// register.
inline constexpr std::array READ_WORD_STEPS{
    step::data(Value::flags), step::pause(Settle::read_request),
    step::control(Value::nibble_strobe), step::pause(),
    step::control(Value::idle), step::pause(Settle::read_request),
    step::data(Value::block_bits), step::pause(Settle::read_request),
    step::run(Sequence::read_back),
};

// The returned nibble is read before each strobe shifts the next one up.
inline constexpr std::array READ_BACK_STEPS{
    step::status_in(12),
    step::control(Value::nibble_strobe), step::pause(),
    step::control(Value::idle), step::pause(Settle::read_back_after_idle),
    step::status_in(8),
    step::control(Value::nibble_strobe), step::pause(),
    step::control(Value::idle), step::pause(Settle::read_back_after_idle),
    step::status_in(4),
    step::control(Value::nibble_strobe), step::pause(),
    step::control(Value::idle), step::pause(Settle::read_back_after_idle),
    step::status_in(0),
};

// The port handed back for a moment, so that pending interrupts are taken
// while the printer owns it.
inline constexpr std::array PAUSE_STEPS{
    step::run(Sequence::release),
    step::window(),
    step::run(Sequence::acquire),
};

inline constexpr std::array POLL_STEPS{
    step::run(Sequence::pause),
    step::run(Sequence::select),
    step::run(Sequence::read_word),
};
// clang-format on

constexpr std::span<const Step> sequence_steps(Sequence sequence) {
  switch (sequence) {
    case Sequence::acquire: return ACQUIRE_STEPS;
    case Sequence::release: return RELEASE_STEPS;
    case Sequence::select: return SELECT_STEPS;
    case Sequence::write_word: return WRITE_WORD_STEPS;
    case Sequence::read_word: return READ_WORD_STEPS;
    case Sequence::read_back: return READ_BACK_STEPS;
    case Sequence::pause: return PAUSE_STEPS;
    case Sequence::poll: return POLL_STEPS;
  }
  return {};
}

template <Sequence S>
inline constexpr std::span<const Step> SEQUENCE_STEPS = sequence_steps(S);

// --- What a step's value means ---------------------------------------------

/// The values a sequence is given.
struct Operands {
  uint16_t value = 0;  ///< write_word
  uint8_t code = 0;    ///< select, poll
  uint8_t flags = 0;   ///< write_word, read_word, poll
};

// Inline: a replay of a list folds each step to its value.
[[gnu::always_inline]] constexpr uint8_t data_value(const Step& s, const Operands& o) {
  switch (s.value) {
    case Value::code: return o.code;
    case Value::flags: return o.flags;
    case Value::block_bits: return static_cast<uint8_t>(o.flags & FLAG_BLOCK_BITS);
    case Value::nibble:
      return static_cast<uint8_t>((((o.value >> s.shift) & 0x0F) << 4) | (o.flags & ~FLAG_WRITE));
    default: return 0;
  }
}

[[gnu::always_inline]] constexpr uint8_t control_value(const Step& s, PortLayout layout,
                                                       uint8_t saved_control) {
  const PortWiring& w = port_wiring(layout);
  switch (s.value) {
    case Value::idle: return w.ctl_idle;
    case Value::address_strobe: return w.ctl_address_strobe;
    case Value::nibble_strobe: return w.ctl_nibble_strobe;
    case Value::adapter_off: return w.ctl_adapter_off;
    case Value::released: return released_control(layout, saved_control);
    case Value::enabling: return enabling_control(saved_control);
    default: return 0;
  }
}

// --- Counts ----------------------------------------------------------------

/// Port reads and writes of a sequence, the sequences it runs included.
constexpr uint32_t port_accesses(Sequence sequence) {
  uint32_t count = 0;
  for (const Step& s : sequence_steps(sequence)) {
    switch (s.access) {
      case Access::data:
      case Access::control:
      case Access::status:
      case Access::control_read: ++count; break;
      case Access::sequence: count += port_accesses(s.sequence); break;
      case Access::pause:
      case Access::window: break;
    }
  }
  return count;
}

static_assert(port_accesses(Sequence::select) == 3);  // code, strobe, idle
static_assert(port_accesses(Sequence::write_word) ==
              14);  // 4 x (nibble, strobe, idle), flags, block bits
static_assert(port_accesses(Sequence::read_back) == 10);  // 4 status reads, 3 x (strobe, idle)
static_assert(port_accesses(Sequence::read_word) ==
              14);                                     // flags, strobe, idle, block bits, read-back
static_assert(port_accesses(Sequence::release) == 4);  // data, 3 controls
static_assert(port_accesses(Sequence::acquire) == 4);  // data, control read, 2 controls
static_assert(port_accesses(Sequence::pause) == 8);
static_assert(port_accesses(Sequence::poll) == 25);

/// The settle pauses of a sequence, on either side of its interrupt window
/// (all of them before it when it has none). A platform that applies the
/// sequence in one call makes them after the accesses on their side.
struct SettlePauses {
  uint8_t before_window = 0;
  uint8_t after_window = 0;
  constexpr bool operator==(const SettlePauses&) const = default;
};

namespace detail {
template <class Settles>
constexpr void count_pauses(Sequence sequence, const Settles& settles, SettlePauses& pauses,
                            bool& past_window) {
  for (const Step& s : sequence_steps(sequence)) {
    if (s.access == Access::window) past_window = true;
    if (s.access == Access::sequence) count_pauses(s.sequence, settles, pauses, past_window);
    if (s.access != Access::pause || !settles(s.settle)) continue;
    ++(past_window ? pauses.after_window : pauses.before_window);
  }
}
}  // namespace detail

/// `settles(Settle)`: whether the copy of the link makes that pause.
template <class Settles>
constexpr SettlePauses settle_pauses(Sequence sequence, const Settles& settles) {
  SettlePauses pauses;
  bool past_window = false;
  detail::count_pauses(sequence, settles, pauses, past_window);
  return pauses;
}

}  // namespace kbox::platform
