// A parallel printer port: data, status and control registers, with an
// adapter (or nothing) on its lines.
//
// Standard layout: data at base, status at base+1, control at base+2; the
// strobe lines are active while their control bit is 0 (idle 03h). Alternate
// layout: control at base+1, status at base+2; the strobe lines are active
// while their bit is 1 (idle 00h), and the return lines reach the status
// register on other bits, one of them inverted. In both, control bit 2 at 0
// enables the adapter.
#pragma once

#include <array>
#include <cstdint>

#include "machine/adapter.h"
#include "platform/platform.h"

namespace kbox::machine {

using platform::PortLayout;

/// Control bits whose line is active at 0. Standard: both strobes and the
/// enable are active low. Alternate: the strobes are active high, the enable
/// still active low.
constexpr uint8_t control_inversion(PortLayout layout) {
  return layout == PortLayout::standard ? 0x07 : 0x04;
}

/// The status register while the adapter returns `nibble`.
constexpr uint8_t status_for_nibble(PortLayout layout, uint8_t nibble) {
  auto bit = [nibble](int index) { return static_cast<uint8_t>((nibble >> index) & 1); };
  // Standard wiring: return lines on status bits 7-4, most significant
  // first; bits 3-0 are unused inputs.
  if (layout == PortLayout::standard) return static_cast<uint8_t>((nibble << 4) | 0x07);
  // Alternate wiring: the nibble's bits, most significant first, are NOT
  // status bit 4, status bit 5, status bit 0 and status bit 1; the other
  // inputs are unused and pulled high.
  return static_cast<uint8_t>(0xCC | ((bit(3) ^ 1) << 4) | (bit(2) << 5) | bit(1) | (bit(0) << 1));
}

class PrinterPort {
 public:
  /// The control value the BIOS leaves after initialising a printer: the
  /// initialise line inactive (bit 2 set), so the adapter starts disabled.
  static constexpr uint8_t POWER_ON_CONTROL = 0x0C;

  PrinterPort(uint16_t base, PortLayout layout);

  /// Plugs `adapter` in (null: nothing); it sees the lines as they are now.
  /// An adapter unplugged sees its enable line drop.
  void attach(Adapter* adapter);

  [[nodiscard]] uint16_t base() const { return base_; }
  [[nodiscard]] PortLayout layout() const { return layout_; }
  [[nodiscard]] Adapter* adapter() const { return adapter_; }
  [[nodiscard]] uint8_t data() const { return static_cast<uint8_t>(data_); }
  [[nodiscard]] uint8_t control() const { return static_cast<uint8_t>(control_); }

  [[nodiscard]] bool covers(uint16_t address) const {
    return static_cast<uint16_t>(address - base_) < 3;
  }

  /// `address` must be one the port covers.
  uint8_t read(uint16_t address) const {
    const auto offset = static_cast<uint16_t>(address - base_);
    if (offset == 0) return static_cast<uint8_t>(data_);
    if (offset == status_offset_) return status();
    return static_cast<uint8_t>(control_);
  }

  /// `address` must be one the port covers; status ignores writes.
  void write(uint16_t address, uint8_t value) {
    const auto offset = static_cast<uint16_t>(address - base_);
    if (offset == 0) {
      data_ = value;
      if (adapter_ != nullptr) adapter_->set_data_lines(value);
    } else if (offset != status_offset_) {
      control_ = value;
      if (adapter_ != nullptr) adapter_->set_control_lines(control_lines(value));
    }
  }

  /// The control value with both strobes inactive and the adapter enabled.
  [[nodiscard]] uint8_t idle_control() const {
    return static_cast<uint8_t>(control_inversion_ & 0x03);
  }
  /// The adapter lines (adapter_line bits) a control value drives.
  [[nodiscard]] uint8_t control_lines(uint32_t control) const {
    return static_cast<uint8_t>((control ^ control_inversion_) & 0x07);
  }
  /// The latches set as a sequence leaves them, without driving the lines:
  /// for the link's sequences applied in one call, which drive the adapter
  /// themselves.
  void set_latches(uint8_t data, uint8_t control) {
    data_ = data;
    control_ = control;
  }

  // With no adapter working the lines, the status reads as the nibble Fh in
  // every layout: FFFFh, above the first probe pattern, so no probe value
  // can ever read back.
  static constexpr uint8_t IDLE_NIBBLE = 0x0F;

  [[nodiscard]] uint8_t status() const {
    if (adapter_ == nullptr || !adapter_->enabled()) return status_by_nibble_[IDLE_NIBBLE];
    return status_by_nibble_[adapter_->return_lines()];
  }

 private:
  uint16_t base_;
  PortLayout layout_;
  uint16_t status_offset_;
  uint8_t control_inversion_;  ///< control bits whose line is active at 0
  std::array<uint8_t, 16> status_by_nibble_{};
  // The latches are held wider than their 8 bits: a store through an 8-bit
  // type may alias anything, and would make the compiler reload every
  // pointer of the bus and the link after each port access.
  uint32_t data_ = 0x00;
  uint32_t control_ = POWER_ON_CONTROL;
  Adapter* adapter_ = nullptr;
};

}  // namespace kbox::machine
