/*
 * Turns the events raised by the header's inline line handlers into trace text, drive
 * notifications and breach reports. The handlers change the shift register and the selection; the
 * functions here only read the state they are given, as it stands at that moment. The trace_
 * helpers use the trace pointer untested, so the Events wrappers check it before calling them.
 */
#include "machine/adapter.h"

#include <array>

#include "machine/trace.h"

namespace kbox::machine {

namespace {

// Command-block addresses 0-7 name the registers in AtaRegister order.
static_assert(static_cast<int>(AtaRegister::data) == 0);
static_assert(static_cast<int>(AtaRegister::status_command) == 7);

struct RegisterNames {
  const char* read;
  const char* written;
};

// Indexed by the AtaRegister value, so the rows must keep the enum's order, with
// alt_status_control as 8.
constexpr std::array<RegisterNames, 9> REGISTER_NAMES{{
    {"data", "data"},
    {"error", "features"},
    {"sector count", "sector count"},
    {"sector number", "sector number"},
    {"cylinder low", "cylinder low"},
    {"cylinder high", "cylinder high"},
    {"drive/head", "drive/head"},
    {"status", "command"},
    {"alternate status", "device control"},
}};

// The target is tested before s.reg, because selecting the latch or an unknown code leaves the
// previous register in s.reg.
std::string register_name(const AdapterState& s, bool writing) {
  switch (s.target) {
    case AdapterTarget::latch: return "adapter latch";
    case AdapterTarget::none: return "unknown register";
    case AdapterTarget::drive_register: break;
  }
  const RegisterNames& names = REGISTER_NAMES[static_cast<std::size_t>(s.reg)];
  return writing ? names.written : names.read;
}

}  // namespace

Adapter::Adapter(AtaDrive* drive) : drive_(drive) {}

void Adapter::enable_changed(const AdapterState& s) {
  if (s.enabled()) {
    if (trace_ != nullptr) trace_->line("port " + hex16(port_base_) + " acquired");
    if (drive_ != nullptr) drive_->port_acquired();
    return;
  }
  if (trace_ != nullptr) trace_->line("port " + hex16(port_base_) + " released");
  if (drive_ != nullptr) drive_->port_released();
}

// Code 74h (address 7, command block) gives "status/command"; 24h gives just "sector count", as
// both directions share that name.
void Adapter::trace_select(const AdapterState& s) const {
  std::string name = register_name(s, false);
  if (s.target == AdapterTarget::drive_register && register_name(s, true) != name) {
    name = register_name(s, false) + "/" + register_name(s, true);
  }
  trace_->line("select " + hex8(static_cast<uint8_t>(s.selected_code)) + " " + name);
}

void Adapter::trace_read(const AdapterState& s) const {
  // Only the data register is shown with 16 bits; for the others the upper byte is dropped from
  // the trace.
  const bool wide = s.target == AdapterTarget::drive_register && s.reg == AtaRegister::data;
  trace_->line(
      "read " + register_name(s, false) + " -> " +
      (wide ? hex16(static_cast<uint16_t>(s.shift)) : hex8(static_cast<uint8_t>(s.shift & 0xFF))));
}

void Adapter::trace_write(const AdapterState& s) const {
  if (s.target == AdapterTarget::latch) {
    trace_->line("write strobe to the adapter latch: nothing stored");
    return;
  }
  const bool wide = s.target == AdapterTarget::drive_register && s.reg == AtaRegister::data;
  trace_->line(
      "write " + register_name(s, true) + " <- " +
      (wide ? hex16(static_cast<uint16_t>(s.shift)) : hex8(static_cast<uint8_t>(s.shift & 0xFF))));
}

// Unless strict, this returns and the handler carries on: a short write still reaches the selected
// register. One write strobe can then report twice, for its block bits and its nibble count.
void Adapter::breach(const AdapterState& s, Breach breach) {
  switch (breach) {
    case Breach::block_at_nibble_strobe:
    case Breach::block_at_write_strobe:
      report(std::string("block bits ") +
             hex8(static_cast<uint8_t>(s.data & adapter_lines::BLOCK_BITS)) + " at a " +
             (breach == Breach::block_at_nibble_strobe ? "nibble strobe" : "write strobe") +
             " do not match register code " + hex8(static_cast<uint8_t>(s.selected_code)));
      return;
    case Breach::read_from_latch:
      report("read request with no drive register selected (code " +
             hex8(static_cast<uint8_t>(s.selected_code)) + ")");
      return;
    case Breach::short_write:
      report("write strobe after " + std::to_string(s.nibbles) + " nibble" +
             (s.nibbles == 1 ? "" : "s") + " (register code " +
             hex8(static_cast<uint8_t>(s.selected_code)) + ")");
      return;
  }
}

void Adapter::report(const std::string& message) {
  ++breaches_;
  if (trace_ != nullptr) trace_->line("protocol breach: " + message);
  // Thrown last, so the count and the trace line already include the breach.
  if (strict_) throw ProtocolBreach(message);
}

}  // namespace kbox::machine
