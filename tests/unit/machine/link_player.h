// Plays the drive link's port sequences at register level, for either port
// layout, so the machine's tests drive the port exactly as the programs do
// without depending on the programs' code.
#pragma once

#include <cstdint>

#include "machine/io_bus.h"

namespace kbox::machine::test {

inline constexpr uint8_t REG_NONE = 0x00;
inline constexpr uint8_t REG_DATA = 0x04;
inline constexpr uint8_t REG_ERROR = 0x14;
inline constexpr uint8_t REG_SECTOR_COUNT = 0x24;
inline constexpr uint8_t REG_SECTOR_NUMBER = 0x34;
inline constexpr uint8_t REG_CYLINDER_LOW = 0x44;
inline constexpr uint8_t REG_CYLINDER_HIGH = 0x54;
inline constexpr uint8_t REG_DRIVE_HEAD = 0x64;
inline constexpr uint8_t REG_STATUS_COMMAND = 0x74;
inline constexpr uint8_t REG_ALT_STATUS_CONTROL = 0x68;

inline constexpr uint8_t FLAGS_WRITE_COMMAND = 0x05;
inline constexpr uint8_t FLAGS_READ_COMMAND = 0x06;
inline constexpr uint8_t FLAGS_WRITE_CONTROL = 0x09;
inline constexpr uint8_t FLAGS_READ_CONTROL = 0x0A;

class LinkPlayer {
 public:
  LinkPlayer(IoBus& bus, uint16_t base, PortLayout layout)
      : bus_(bus), base_(base), standard_(layout == PortLayout::standard) {}

  uint16_t data_address() const { return base_; }
  uint16_t status_address() const { return static_cast<uint16_t>(base_ + (standard_ ? 1 : 2)); }
  uint16_t control_address() const { return static_cast<uint16_t>(base_ + (standard_ ? 2 : 1)); }
  uint8_t idle() const { return standard_ ? 0x03 : 0x00; }
  uint8_t address_strobe() const { return standard_ ? 0x02 : 0x01; }
  uint8_t nibble_strobe() const { return standard_ ? 0x01 : 0x02; }

  void data(uint8_t value) { bus_.write(data_address(), value); }
  void control(uint8_t value) { bus_.write(control_address(), value); }

  /// The nibble the link takes from the status register.
  uint8_t nibble() const {
    const uint8_t s = bus_.read(status_address());
    if (standard_) return static_cast<uint8_t>(s >> 4);
    return static_cast<uint8_t>((((~s >> 4) & 1) << 3) | (((s >> 5) & 1) << 2) | ((s & 1) << 1) |
                                ((s >> 1) & 1));
  }

  void acquire() {
    data(0x00);
    saved_control_ = bus_.read(control_address());
    control(static_cast<uint8_t>(saved_control_ & 0xFB));
    control(idle());
  }

  void release() {
    data(0x00);
    control(address_strobe());
    control(standard_ ? 0x06 : 0x05);
    control(standard_ ? static_cast<uint8_t>((saved_control_ | 0x04) & 0xFE)
                      : static_cast<uint8_t>(saved_control_ | 0x05));
  }

  void select(uint8_t code) {
    data(code);
    control(address_strobe());
    control(idle());
  }

  void strobe_nibble() {
    control(nibble_strobe());
    control(idle());
  }

  void write_word(uint16_t value, uint8_t flags) {
    for (int shift = 12; shift >= 0; shift -= 4) {
      data(static_cast<uint8_t>((((value >> shift) & 0x0F) << 4) | (flags & 0xFE)));
      strobe_nibble();
    }
    data(flags);
    data(static_cast<uint8_t>(flags & 0x0C));
  }

  uint16_t read_word(uint8_t flags) {
    data(flags);
    strobe_nibble();
    data(static_cast<uint8_t>(flags & 0x0C));
    return read_back();
  }

  uint16_t read_back() {
    auto result = static_cast<uint16_t>(nibble() << 12);
    for (int shift = 8; shift >= 0; shift -= 4) {
      strobe_nibble();
      result = static_cast<uint16_t>(result | (nibble() << shift));
    }
    return result;
  }

  void reg_write(uint8_t code, uint8_t value) {
    select(code);
    write_word(value, FLAGS_WRITE_COMMAND);
  }

  uint8_t reg_read(uint8_t code) {
    select(code);
    const uint8_t flags = code == REG_ALT_STATUS_CONTROL ? FLAGS_READ_CONTROL : FLAGS_READ_COMMAND;
    return static_cast<uint8_t>(read_word(flags) & 0xFF);
  }

  /// One poll of a drive wait: pause, then the alternate status.
  uint8_t poll() {
    release();
    acquire();
    return reg_read(REG_ALT_STATUS_CONTROL);
  }

  /// The probe: every pattern from FD42h down to 0007h must read back.
  /// Returns the number of patterns that did before the first mismatch.
  uint32_t probe() {
    acquire();
    select(REG_NONE);
    uint32_t passed = 0;
    for (uint16_t pattern = 0xFD42; pattern != 0; pattern = static_cast<uint16_t>(pattern - 7)) {
      write_word(pattern, 0x00);
      last_read_back_ = read_back();
      if (last_read_back_ != pattern) break;
      ++passed;
    }
    release();
    return passed;
  }

  uint16_t last_read_back() const { return last_read_back_; }
  uint8_t saved_control() const { return saved_control_; }

 private:
  IoBus& bus_;
  uint16_t base_;
  bool standard_;
  uint8_t saved_control_ = 0;
  uint16_t last_read_back_ = 0;
};

/// 9262 patterns: FD42h is 7 x 9262.
inline constexpr uint32_t PROBE_PATTERNS = 0xFD42 / 7;

}  // namespace kbox::machine::test
