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

#include <algorithm>
#include <cstdint>
#include <optional>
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
    const auto rising = static_cast<uint8_t>(uint32_t{value} & ~data_);
    data_ = value;
    if ((rising & kFlagWrite) != 0 && enabled()) write_strobe();
  }

  /// `lines`: adapter_line bits.
  void set_control_lines(uint8_t lines) {
    const uint32_t changed = uint32_t{lines} ^ lines_;
    if ((changed & adapter_line::ENABLE) != 0) {
      enable_changed(lines);
      return;
    }
    lines_ = lines;
    // Edges count only while enabled, and the enable line did not change.
    if ((lines & adapter_line::ENABLE) == 0) return;
    const uint32_t activated = changed & uint32_t{lines};
    if ((activated & adapter_line::ADDRESS_STROBE) != 0) address_strobe();
    if ((activated & adapter_line::NIBBLE_STROBE) != 0) nibble_strobe();
  }

  /// The drive register a register address code selects: bits 6-4 a
  /// command-block register beside the command-block bit, or the one
  /// control-block register wired; nothing for the adapter's latch (no block
  /// bit) or a register not wired.
  static constexpr std::optional<AtaRegister> register_selected_by(uint8_t code) {
    const auto block = static_cast<uint8_t>(code & kBlockBits);
    const auto address = static_cast<uint8_t>((code >> 4) & 0x07);
    if (block == kCommandBlock) return static_cast<AtaRegister>(address);
    if (block == kControlBlock && address == kAltStatusAddress)
      return AtaRegister::alt_status_control;
    return std::nullopt;
  }

  /// The four return lines: shift register bits 15-12.
  [[nodiscard]] uint8_t return_lines() const { return static_cast<uint8_t>(shift_ >> 12); }
  [[nodiscard]] bool enabled() const { return (lines_ & adapter_line::ENABLE) != 0; }

  [[nodiscard]] uint16_t shift_register() const { return shift_; }
  /// The register address code latched by the last address strobe.
  [[nodiscard]] uint8_t selected_code() const { return selected_code_; }
  /// Nibbles shifted in since the last selection, read or write, up to 4.
  [[nodiscard]] uint32_t nibbles() const { return nibbles_; }
  /// Breaches seen (also those that threw).
  [[nodiscard]] uint64_t breaches() const { return breaches_; }

  // --- The link's sequences in one step ----------------------------------
  // Each applies what the link's separate line changes would, from lines at
  // rest (`at_rest`); one that could breach the protocol, or take another
  // turn than the separate changes, returns false (empty) having changed
  // nothing. The port keeps its own latches.

  /// Enabled, no strobe active, and no trace that would show the steps.
  [[nodiscard]] bool at_rest() const {
    return lines_ == adapter_line::ENABLE && trace_ == nullptr;
  }

  /// `code` on the data lines, address strobe, idle.
  bool fused_select(uint8_t code) {
    if ((code & kFlagWrite) != 0) return false;
    data_ = code;
    address_strobe();
    return true;
  }

  /// Four nibbles of `value` strobed in with `flags` beside them, `flags`
  /// (its write strobe), then its block bits.
  bool fused_write_word(uint16_t value, uint8_t flags) {
    if ((flags & kFlagRead) != 0 || (flags & kBlockBits) != selected_block_) return false;
    shift_ = value;
    nibbles_ = 4;
    if ((flags & kFlagWrite) != 0) {
      nibbles_ = 0;
      if (target_ == Target::drive_register && drive_ != nullptr) drive_->write(register_, shift_);
    }
    data_ = flags & kBlockBits;
    return true;
  }

  /// The read request with `flags` (read and block bits only), idle, the
  /// block bits, then the read-back: the value read in `out`.
  bool fused_read_word(uint8_t flags, uint16_t& out) {
    if ((flags & ~uint32_t{kBlockBits}) != kFlagRead || (flags & kBlockBits) != selected_block_ ||
        target_ == Target::latch) {
      return false;
    }
    const uint16_t value = target_ == Target::drive_register && drive_ != nullptr
                               ? drive_->read(register_)
                               : uint16_t{0xFFFF};
    data_ = flags & kBlockBits;  // data lines 7-4 low: zeros shift in
    shift_ = static_cast<uint16_t>(value << 12);
    nibbles_ = 3;
    out = value;
    return true;
  }

  /// Four return-line reads around three nibble strobes: the shift register
  /// as it was, while the data lines' nibble shifts in three times.
  bool fused_read_back(uint16_t& out) {
    if ((data_ & kFlagRead) != 0 || (data_ & kBlockBits) != selected_block_) return false;
    out = shift_;
    const uint32_t nibble = data_ >> 4;
    shift_ = static_cast<uint16_t>((uint32_t{shift_} << 12) | (nibble << 8) | (nibble << 4) | nibble);
    nibbles_ = nibbles_ >= 1 ? 4 : 3;
    return true;
  }

  /// The drive whose data register the last fused_write_word, made with
  /// `flags`, stored its word into; null when it stored none there.
  [[nodiscard]] AtaDrive* data_word_drive(uint8_t flags) const {
    const bool stored = (flags & kFlagWrite) != 0 && target_ == Target::drive_register &&
                        register_ == AtaRegister::data;
    return stored ? drive_ : nullptr;
  }
  /// fused_write_word once more with the same flags, nothing between, to a
  /// drive that only stores the word (AtaDrive::data_words_open): all that
  /// changes here is the shift register.
  void fused_repeat_word(uint16_t value) { shift_ = value; }

  /// Whether a poll -- fused_release, fused_acquire, then the selection of
  /// `code` and the read with `flags` -- takes the fused steps all through.
  static constexpr bool fused_poll_fits(uint8_t code, uint8_t flags) {
    const auto block = static_cast<uint8_t>(code & kBlockBits);
    return (code & kFlagWrite) == 0 && block != 0 && flags == (kFlagRead | block);
  }

  /// The link's hand-back: data 0, address strobe (the latch selected), the
  /// enable dropped, the lines left at `released_lines` (enable inactive).
  void fused_release(uint8_t released_lines) {
    data_ = 0;
    selected_code_ = 0;
    selected_block_ = 0;
    nibbles_ = 0;
    target_ = Target::latch;
    lines_ = released_lines;
    if (drive_ != nullptr) drive_->port_released();
  }

  /// The link's taking back after fused_release: data 0, enable, idle.
  void fused_acquire() {
    lines_ = adapter_line::ENABLE;
    if (drive_ != nullptr) drive_->port_acquired();
  }

 private:
  static constexpr uint8_t kFlagWrite = 0x01;
  static constexpr uint8_t kFlagRead = 0x02;
  static constexpr uint8_t kBlockBits = 0x0C;
  static constexpr uint8_t kCommandBlock = 0x04;
  static constexpr uint8_t kControlBlock = 0x08;
  // The one control-block register wired: address 6, alternate status / device control.
  static constexpr uint8_t kAltStatusAddress = 6;

  enum class Target : uint8_t { latch, drive_register, none };

  void nibble_strobe() {
    if ((data_ & kBlockBits) != selected_block_) block_breach("nibble strobe");
    if ((data_ & kFlagRead) != 0) {
      read_request();
      return;
    }
    shift_ = static_cast<uint16_t>((uint32_t{shift_} << 4) | (data_ >> 4));
    nibbles_ += nibbles_ < 4 ? 1 : 0;
  }

  void enable_changed(uint8_t lines);
  void address_strobe() {
    selected_code_ = static_cast<uint8_t>(data_);
    selected_block_ = static_cast<uint8_t>(data_ & kBlockBits);
    nibbles_ = 0;
    if (const std::optional<AtaRegister> reg = register_selected_by(selected_code_)) {
      target_ = Target::drive_register;
      register_ = *reg;
    } else if (selected_block_ == 0) {
      target_ = Target::latch;
    } else {
      target_ = Target::none;
    }
    if (trace_ != nullptr) trace_select();
  }
  void trace_select() const;
  void read_request();
  void write_strobe();
  void trace_write() const;
  void block_breach(const char* where);
  void breach(const std::string& message);
  [[nodiscard]] std::string register_name(bool writing) const;

  AtaDrive* drive_ = nullptr;
  Trace* trace_ = nullptr;
  bool strict_ = false;
  uint16_t port_base_ = 0;

  // Held wider than the lines: see PrinterPort's latches.
  uint32_t data_ = 0;
  uint32_t lines_ = 0;  ///< adapter_line bits as last driven
  uint16_t shift_ = 0;
  uint32_t nibbles_ = 0;  ///< nibbles shifted since the last selection, read or write, up to 4

  uint8_t selected_code_ = 0;
  uint8_t selected_block_ = 0;  ///< block bits of the selected code
  Target target_ = Target::latch;
  AtaRegister register_ = AtaRegister::data;

  uint64_t breaches_ = 0;
};

}  // namespace kbox::machine
