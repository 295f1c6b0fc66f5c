#include "machine/printer_port.h"

namespace kbox::machine {

namespace {

uint8_t bit(uint8_t value, int index) { return static_cast<uint8_t>((value >> index) & 1); }

// Standard wiring: return lines on status bits 7-4, most significant first;
// bits 3-0 are unused inputs.
uint8_t standard_status(uint8_t nibble) { return static_cast<uint8_t>((nibble << 4) | 0x07); }

// Alternate wiring: the nibble's bits, most significant first, are NOT
// status bit 4, status bit 5, status bit 0 and status bit 1; the other
// inputs are unused and pulled high.
uint8_t alternate_status(uint8_t nibble) {
  return static_cast<uint8_t>(0xCC | ((bit(nibble, 3) ^ 1) << 4) | (bit(nibble, 2) << 5) |
                              bit(nibble, 1) | (bit(nibble, 0) << 1));
}

}  // namespace

PrinterPort::PrinterPort(uint16_t base, PortLayout layout)
    : base_(base),
      layout_(layout),
      status_offset_(layout == PortLayout::standard ? 1 : 2),
      // Standard: both strobes and the enable are active low. Alternate: the
      // strobes are active high, the enable still active low.
      control_inversion_(layout == PortLayout::standard ? 0x07 : 0x04) {
  for (uint8_t nibble = 0; nibble < 16; ++nibble) {
    status_by_nibble_[nibble] =
        layout == PortLayout::standard ? standard_status(nibble) : alternate_status(nibble);
  }
}

void PrinterPort::attach(Adapter* adapter) {
  ++changes_;
  if (adapter_ != nullptr && adapter_ != adapter) adapter_->set_control_lines(0);
  adapter_ = adapter;
  if (adapter_ == nullptr) return;
  adapter_->set_port_base(base_);
  adapter_->set_data_lines(static_cast<uint8_t>(data_));
  adapter_->set_control_lines(control_lines(control_));
}

}  // namespace kbox::machine
