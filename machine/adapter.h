// The adapter between a printer port and an ATA drive: a 16-bit shift
// register worked by the port's lines.
//
// While the enable line is active:
// - the address strobe latches the data lines as a register address code
//   (bits 6-4 the ATA register, bit 3 control block, bit 2 command block;
//   neither block bit: the adapter's own latch);
// - each nibble strobe shifts data lines 7-4 in at the bottom, so four make
//   a 16-bit value, most significant nibble first; a nibble strobe with the
//   read-request line (data bit 1) up loads the selected register instead;
// - a rising edge of data bit 0 (the write strobe) stores the shift register
//   into the selected register;
// - the four return lines show shift register bits 15-12.
//
// The line handlers are inline: every port access of a program passes here,
// millions of times in a drive wait.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "machine/ata_drive.h"

namespace kbox::machine {

class Trace;

/// A line sequence no correct program sends (strict mode only).
struct ProtocolBreach : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The port's control lines as the adapter sees them, 1 = active.
namespace adapter_line {
inline constexpr uint8_t ADDRESS_STROBE = 0x01;
inline constexpr uint8_t NIBBLE_STROBE = 0x02;
inline constexpr uint8_t ENABLE = 0x04;
}  // namespace adapter_line

/// What the register address code latched last points at.
enum class AdapterTarget : uint8_t { latch, drive_register, none };

/// The protocol breaches the adapter tells apart.
enum class Breach : uint8_t {
  block_at_nibble_strobe,  ///< block bits on the data lines not those of the selection
  block_at_write_strobe,
  read_from_latch,  ///< a read request with no drive register selected
  short_write,      ///< a write strobe after fewer than four nibbles
};

/// The adapter's registers and the levels it last saw on its lines. Held
/// wider than their bits: see PrinterPort's latches.
struct AdapterState {
  uint32_t data = 0;
  uint32_t lines = 0;    ///< adapter_line bits
  uint32_t shift = 0;    ///< 16 bits
  uint32_t nibbles = 0;  ///< nibbles shifted since the last selection, read or write, up to 4
  uint32_t selected_code = 0;
  uint32_t selected_block = 0;  ///< block bits of the selected code
  AdapterTarget target = AdapterTarget::latch;
  AtaRegister reg = AtaRegister::data;

  [[nodiscard]] bool enabled() const { return (lines & adapter_line::ENABLE) != 0; }
  bool operator==(const AdapterState&) const = default;
};

// --- The adapter's response to its lines ------------------------------------
// Written once, for the port's accesses one by one and for the link's
// sequences applied in one call (port_sequences.h). `Events` takes what
// reaches beyond the adapter's registers, each given the state as it is then:
//   uint16_t drive_read(AtaRegister)      the read request's register value
//   void drive_write(AtaRegister, uint16_t)
//   void enable_changed(const AdapterState&)
//   void breach(const AdapterState&, Breach)  (may throw; the state then stays)
//   void selected / was_read / storing(const AdapterState&)  for a trace
namespace adapter_lines {

inline constexpr uint8_t FLAG_WRITE = 0x01;
inline constexpr uint8_t FLAG_READ = 0x02;
inline constexpr uint8_t BLOCK_BITS = 0x0C;
inline constexpr uint8_t COMMAND_BLOCK = 0x04;
inline constexpr uint8_t CONTROL_BLOCK = 0x08;
// The one control-block register wired: address 6, alternate status / device control.
inline constexpr uint8_t ALT_STATUS_ADDRESS = 6;

/// What a register address code selects.
struct Selection {
  AdapterTarget target = AdapterTarget::latch;
  AtaRegister reg = AtaRegister::data;  ///< AdapterTarget::drive_register
};

constexpr Selection selection(uint32_t code) {
  const uint32_t block = code & BLOCK_BITS;
  const uint32_t address = (code >> 4) & 0x07;
  if (block == COMMAND_BLOCK)
    return {AdapterTarget::drive_register, static_cast<AtaRegister>(address)};
  if (block == CONTROL_BLOCK && address == ALT_STATUS_ADDRESS) {
    return {AdapterTarget::drive_register, AtaRegister::alt_status_control};
  }
  return {block == 0 ? AdapterTarget::latch : AdapterTarget::none, AtaRegister::data};
}

/// selection() by code bits 6-2, the only ones it looks at: one load in
/// place of its tests, on every selection and poll.
inline constexpr std::array<Selection, 32> SELECTIONS = [] {
  std::array<Selection, 32> table{};
  for (uint32_t bits = 0; bits < table.size(); ++bits) table[bits] = selection(bits << 2);
  return table;
}();

template <class Events>
[[gnu::always_inline]] inline void address_strobe(AdapterState& s, Events& events) {
  s.selected_code = s.data & 0xFF;
  s.selected_block = s.data & BLOCK_BITS;
  s.nibbles = 0;
  const Selection selected = SELECTIONS[(s.data >> 2) & 0x1F];
  s.target = selected.target;
  if (selected.target == AdapterTarget::drive_register) s.reg = selected.reg;
  events.selected(s);
}

template <class Events>
[[gnu::always_inline]] inline void read_request(AdapterState& s, Events& events) {
  s.nibbles = 0;
  if (s.target == AdapterTarget::latch) {
    events.breach(s, Breach::read_from_latch);
    return;
  }
  // Nothing drives the lines of an unknown register: they float high.
  s.shift = s.target == AdapterTarget::drive_register ? events.drive_read(s.reg) : uint16_t{0xFFFF};
  events.was_read(s);
}

template <class Events>
[[gnu::always_inline]] inline void nibble_strobe(AdapterState& s, Events& events) {
  if ((s.data & BLOCK_BITS) != s.selected_block) events.breach(s, Breach::block_at_nibble_strobe);
  if ((s.data & FLAG_READ) != 0) {
    read_request(s, events);
    return;
  }
  s.shift = ((s.shift << 4) | (s.data >> 4)) & 0xFFFF;
  s.nibbles += s.nibbles < 4 ? 1 : 0;
}

template <class Events>
[[gnu::always_inline]] inline void write_strobe(AdapterState& s, Events& events) {
  if ((s.data & BLOCK_BITS) != s.selected_block) events.breach(s, Breach::block_at_write_strobe);
  if (s.nibbles < 4) events.breach(s, Breach::short_write);
  s.nibbles = 0;
  events.storing(s);  // before what the drive makes of it
  if (s.target == AdapterTarget::drive_register) {
    events.drive_write(s.reg, static_cast<uint16_t>(s.shift));
  }
}

/// A value on the data lines: a rising write strobe (bit 0) stores the
/// shift register while enabled.
template <class Events>
[[gnu::always_inline]] inline void data_lines(AdapterState& s, uint8_t value, Events& events) {
  const auto rising = static_cast<uint8_t>(uint32_t{value} & ~s.data);
  s.data = value;
  if ((rising & FLAG_WRITE) != 0 && s.enabled()) write_strobe(s, events);
}

/// `lines`: adapter_line bits. The levels found on enabling are where edges
/// count from; edges count only while enabled.
template <class Events>
[[gnu::always_inline]] inline void control_lines(AdapterState& s, uint8_t lines, Events& events) {
  const uint32_t changed = uint32_t{lines} ^ s.lines;
  s.lines = lines;
  if ((changed & adapter_line::ENABLE) != 0) {
    events.enable_changed(s);
    return;
  }
  if ((lines & adapter_line::ENABLE) == 0) return;
  const uint32_t activated = changed & uint32_t{lines};
  if ((activated & adapter_line::ADDRESS_STROBE) != 0) address_strobe(s, events);
  if ((activated & adapter_line::NIBBLE_STROBE) != 0) nibble_strobe(s, events);
}

}  // namespace adapter_lines

/// The events of the adapter's lines that reach the drive: the register
/// reads and writes, the port handed back and taken again. `drive` may be
/// null: nothing behind the adapter, whose drive registers read all ones.
struct DriveEvents {
  AtaDrive* drive = nullptr;

  [[gnu::always_inline]] uint16_t drive_read(AtaRegister reg) const {
    return drive != nullptr ? drive->read(reg) : uint16_t{0xFFFF};
  }
  [[gnu::always_inline]] void drive_write(AtaRegister reg, uint16_t value) const {
    if (drive != nullptr) drive->write(reg, value);
  }
  [[gnu::always_inline]] void enable_changed(const AdapterState& s) const {
    if (drive == nullptr) return;
    if (s.enabled()) {
      drive->port_acquired();
    } else {
      drive->port_released();
    }
  }
};

class Adapter {
 public:
  /// `drive` may be null: an adapter with nothing behind it, whose drive
  /// registers read all ones. Otherwise it must outlive the adapter.
  explicit Adapter(AtaDrive* drive);

  /// Strict: a protocol breach throws ProtocolBreach; otherwise it is counted.
  void set_strict(bool strict) { strict_ = strict; }
  void set_trace(Trace* trace) { trace_ = trace; }
  /// The port the adapter is plugged into, for the trace.
  void set_port_base(uint16_t base) { port_base_ = base; }

  void set_data_lines(uint8_t value) {
    Events events{{drive_}, *this};
    adapter_lines::data_lines(state_, value, events);
  }

  /// `lines`: adapter_line bits.
  void set_control_lines(uint8_t lines) {
    Events events{{drive_}, *this};
    adapter_lines::control_lines(state_, lines, events);
  }

  /// The four return lines: shift register bits 15-12.
  [[nodiscard]] uint8_t return_lines() const { return static_cast<uint8_t>(state_.shift >> 12); }
  [[nodiscard]] bool enabled() const { return state_.enabled(); }

  [[nodiscard]] uint16_t shift_register() const { return static_cast<uint16_t>(state_.shift); }
  /// The register address code latched by the last address strobe.
  [[nodiscard]] uint8_t selected_code() const { return static_cast<uint8_t>(state_.selected_code); }
  /// Nibbles shifted in since the last selection, read or write, up to 4.
  [[nodiscard]] uint32_t nibbles() const { return state_.nibbles; }
  /// Breaches seen (also those that threw).
  [[nodiscard]] uint64_t breaches() const { return breaches_; }

  // --- For the link's sequences applied in one call -----------------------

  /// Enabled, no strobe active, and no trace that would show the steps.
  [[nodiscard]] bool at_rest() const {
    return state_.lines == adapter_line::ENABLE && trace_ == nullptr;
  }
  [[nodiscard]] const AdapterState& state() const { return state_; }
  /// The state, for lines changed elsewhere (adapter_lines, with this
  /// adapter's drive).
  [[nodiscard]] AdapterState& lines_state() { return state_; }
  [[nodiscard]] AtaDrive* drive() const { return drive_; }

 private:
  // The adapter's own events: the drive's, the trace and the breaches.
  struct Events : DriveEvents {
    Adapter& adapter;
    void enable_changed(const AdapterState& s) const { adapter.enable_changed(s); }
    void breach(const AdapterState& s, Breach b) const { adapter.breach(s, b); }
    void selected(const AdapterState& s) const {
      if (adapter.trace_ != nullptr) adapter.trace_select(s);
    }
    void was_read(const AdapterState& s) const {
      if (adapter.trace_ != nullptr) adapter.trace_read(s);
    }
    void storing(const AdapterState& s) const {
      if (adapter.trace_ != nullptr) adapter.trace_write(s);
    }
  };

  void enable_changed(const AdapterState& s);
  /// A breach as the lines' changes found it: counted, traced, thrown when
  /// strict.
  void breach(const AdapterState& s, Breach breach);
  void trace_select(const AdapterState& s) const;
  void trace_read(const AdapterState& s) const;
  void trace_write(const AdapterState& s) const;
  void report(const std::string& message);

  AtaDrive* drive_ = nullptr;
  Trace* trace_ = nullptr;
  bool strict_ = false;
  uint16_t port_base_ = 0;
  AdapterState state_;
  uint64_t breaches_ = 0;
};

}  // namespace kbox::machine
