/*
 * Precomputes a port's status values for its layout and hands its latched lines to whichever
 * adapter is attached.
 */
#include "machine/printer_port.h"

namespace kbox::machine {

PrinterPort::PrinterPort(uint16_t base, PortLayout layout)
    : base_(base),
      layout_(layout),
      status_offset_(layout == PortLayout::standard ? 1 : 2),
      control_inversion_(control_inversion(layout)) {
  for (uint8_t nibble = 0; nibble < 16; ++nibble) {
    status_by_nibble_[nibble] = status_for_nibble(layout, nibble);
  }
}

void PrinterPort::attach(Adapter* adapter) {
  // A replaced adapter first gets its control lines set to 0; attaching the same one again skips
  // this.
  if (adapter_ != nullptr && adapter_ != adapter) adapter_->set_control_lines(0);
  adapter_ = adapter;
  if (adapter_ == nullptr) return;
  adapter_->set_port_base(base_);
  adapter_->set_data_lines(static_cast<uint8_t>(data_));
  adapter_->set_control_lines(control_lines(control_));
}

}  // namespace kbox::machine
