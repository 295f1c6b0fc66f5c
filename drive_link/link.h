// Printer-port register access: the adapter's nibble protocol, the port probe.
//
// The adapter latches a register address code from the data lines on the
// address strobe and moves 16-bit values through a shift register four bits
// at a time: out on data lines 7-4, in on four status lines, one nibble per
// nibble strobe, most significant nibble first. Every program carries its own
// copy of these sequences; the copies differ only in where the settle pause
// stands and in how the port is wired, which a `LinkProfile` fixes at build
// time.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kbox::drive_link {

/// Register address codes put on the data lines by `link_select`: bits 6-4
/// the ATA register address, bit 3 the control block, bit 2 the command block.
inline constexpr uint8_t REG_NONE = 0x00;  ///< the adapter's own latch
inline constexpr uint8_t REG_DATA = 0x04;
inline constexpr uint8_t REG_ERROR = 0x14;
inline constexpr uint8_t REG_SECTOR_COUNT = 0x24;
inline constexpr uint8_t REG_SECTOR_NUMBER = 0x34;
inline constexpr uint8_t REG_CYLINDER_LOW = 0x44;
inline constexpr uint8_t REG_CYLINDER_HIGH = 0x54;
inline constexpr uint8_t REG_DRIVE_HEAD = 0x64;
inline constexpr uint8_t REG_STATUS_COMMAND = 0x74;
inline constexpr uint8_t REG_ALT_STATUS_CONTROL = 0x68;

/// Access flags on data lines 3-0 while a value moves.
inline constexpr uint8_t FLAG_WRITE = 0x01;
inline constexpr uint8_t FLAG_READ = 0x02;
inline constexpr uint8_t FLAG_COMMAND_BLOCK = 0x04;
inline constexpr uint8_t FLAG_CONTROL_BLOCK = 0x08;

/// The flag combinations in use.
inline constexpr uint8_t FLAGS_WRITE_COMMAND = FLAG_COMMAND_BLOCK | FLAG_WRITE;  // 05h
inline constexpr uint8_t FLAGS_READ_COMMAND = FLAG_COMMAND_BLOCK | FLAG_READ;    // 06h
inline constexpr uint8_t FLAGS_WRITE_CONTROL = FLAG_CONTROL_BLOCK | FLAG_WRITE;  // 09h
inline constexpr uint8_t FLAGS_READ_CONTROL = FLAG_CONTROL_BLOCK | FLAG_READ;    // 0Ah

/// The first pattern of the probe; 7 x 9262, so stepping down by 7 ends at 0.
inline constexpr uint16_t PROBE_PATTERN = 0xFD42;
inline constexpr uint16_t PROBE_STEP = 7;

using platform::PortLayout;

/// A program's copy of the link: its port wiring and where its settle pauses
/// stand. The data and control values, their order and the nibble order are
/// the same in every copy.
struct LinkProfile {
  PortLayout layout = PortLayout::standard;
  bool acquire_pause = false;             ///< before the last write of link_acquire
  bool release_pause_after_off = false;   ///< after the adapter-off write of link_release
  bool select_pause_after_code = true;
  bool select_pause_after_idle = true;
  bool read_request_pause_each = true;    ///< false: only after the strobe
  bool read_back_pause_after_idle = true;
  bool drive_access = true;               ///< link_read_word, link_pause and reg_write exist
};

inline constexpr LinkProfile CARVE_LINK{};
inline constexpr LinkProfile CARVE40_LINK{.layout = PortLayout::alternate};
inline constexpr LinkProfile PORTCHK_LINK{.acquire_pause = true,
                                          .select_pause_after_code = false,
                                          .select_pause_after_idle = false,
                                          .read_request_pause_each = false,
                                          .read_back_pause_after_idle = false};
inline constexpr LinkProfile INSTALL_LINK{.acquire_pause = true,
                                          .release_pause_after_off = true,
                                          .drive_access = false};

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

inline constexpr uint8_t CTL_IDLE = STANDARD_WIRING.ctl_idle;
inline constexpr uint8_t CTL_ADDRESS_STROBE = STANDARD_WIRING.ctl_address_strobe;
inline constexpr uint8_t CTL_NIBBLE_STROBE = STANDARD_WIRING.ctl_nibble_strobe;
inline constexpr uint8_t CTL_ADAPTER_OFF = STANDARD_WIRING.ctl_adapter_off;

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

template <LinkProfile P>
class Link {
 public:
  static constexpr PortWiring kWiring =
      P.layout == PortLayout::standard ? STANDARD_WIRING : ALTERNATE_WIRING;
  /// Settle pauses of each sequence, as the platform's fused path makes them.
  static constexpr uint8_t kSelectPauses =
      uint8_t{P.select_pause_after_code} + 1 + uint8_t{P.select_pause_after_idle};
  static constexpr uint8_t kWriteWordPauses = 5;
  static constexpr uint8_t kReadBackPauses = P.read_back_pause_after_idle ? 6 : 3;
  static constexpr uint8_t kReadWordPauses =
      static_cast<uint8_t>((P.read_request_pause_each ? 4 : 1) + kReadBackPauses);
  static constexpr uint8_t kReleasePauses = 1 + uint8_t{P.release_pause_after_off};
  static constexpr uint8_t kAcquirePauses = uint8_t{P.acquire_pause};
  /// A poll's pauses after the port is taken back: the taking back's, the
  /// selection's and the read's.
  static constexpr uint8_t kPollPauses =
      static_cast<uint8_t>(kAcquirePauses + kSelectPauses + kReadWordPauses);

  explicit Link(platform::Platform& pc, uint16_t base = 0x378) : port_base(base), pc_(pc) {}

  /// I/O address of the data register of the port in use.
  uint16_t port_base;
  /// The control register as link_acquire found it.
  uint8_t saved_control = 0;

  platform::Platform& platform() { return pc_; }

  /// Takes the port for the adapter.
  void link_acquire() {
    data_out(0x00);
    saved_control = pc_.port_in(control_address());
    control_out(static_cast<uint8_t>(saved_control & 0xFB));
    if constexpr (P.acquire_pause) link_delay();
    control_out(kWiring.ctl_idle);
    fused_ = pc_.fused_port(port_base, P.layout);
    fused_base_ = port_base;
  }

  /// Gives the port back to the printer.
  void link_release() {
    if (platform::FusedPort* f = fused()) f->released();
    fused_ = nullptr;
    data_out(0x00);
    control_out(kWiring.ctl_address_strobe);
    link_delay();
    control_out(kWiring.ctl_adapter_off);
    if constexpr (P.release_pause_after_off) link_delay();
    control_out(released_control(P.layout, saved_control));
  }

  /// Hands the port back for a moment so that pending interrupts are taken
  /// between polls while the printer owns the port.
  [[gnu::always_inline]] void link_pause()
    requires(P.drive_access)
  {
    if (platform::FusedPort* f = fused()) {
      if (f->pause(released_control(P.layout, saved_control), kReleasePauses, kAcquirePauses,
                   saved_control)) {
        return;
      }
    }
    pause_separately();
  }

  /// One poll of the register `code`: the port handed back for the
  /// interrupt window, then the register selected and read with `flags`.
  [[gnu::always_inline]] uint16_t link_poll(uint8_t code, uint8_t flags)
    requires(P.drive_access)
  {
    if (platform::FusedPort* f = fused()) {
      platform::FusedPort::Polled polled;
      if (f->poll({.released_control = released_control(P.layout, saved_control),
                   .code = code,
                   .flags = flags,
                   .release_pauses = kReleasePauses,
                   .acquire_pauses = kPollPauses},
                  polled)) {
        saved_control = polled.control;
        return polled.value;
      }
    }
    return poll_separately(code, flags);
  }

  [[gnu::always_inline]] void link_delay() { pc_.io_delay(); }

  /// Latches the register that the following transfers address.
  [[gnu::always_inline]] void link_select(uint8_t code) {
    if (platform::FusedPort* f = fused(); f != nullptr && f->select(code, kSelectPauses)) return;
    select_separately(code);
  }

  /// Sends a value to the selected register, most significant nibble first;
  /// FLAG_WRITE on the data lines after the fourth nibble stores it.
  [[gnu::always_inline]] void link_write_word(uint16_t value, uint8_t flags) {
    if (platform::FusedPort* f = fused(); f != nullptr && f->write_word(value, flags, kWriteWordPauses)) {
      return;
    }
    write_word_separately(value, flags);
  }

  /// Fetches the selected register (FLAG_READ during the first strobe) and
  /// reads it.
  [[gnu::always_inline]] uint16_t link_read_word(uint8_t flags)
    requires(P.drive_access)
  {
    if (platform::FusedPort* f = fused()) {
      if (uint16_t value = 0; f->read_word(flags, kReadWordPauses, value)) return value;
    }
    return read_word_separately(flags);
  }

  /// Reads the adapter's shift register without a read request.
  [[gnu::always_inline]] uint16_t link_read_back() {
    if (platform::FusedPort* f = fused()) {
      if (uint16_t value = 0; f->read_back(kReadBackPauses, value)) return value;
    }
    return read_back_separately();
  }

  /// Selects a command-block register and writes the low byte of `value`.
  void reg_write(uint8_t code, uint16_t value)
    requires(P.drive_access)
  {
    link_select(code);
    link_write_word(static_cast<uint16_t>(value & 0x00FF), FLAGS_WRITE_COMMAND);
  }

  /// Tests for an adapter at `port_base`: every pattern from FD42h down to
  /// 0007h written to the latch must read back. Returns `port_base`, or 0 at
  /// the first mismatch.
  uint16_t port_probe() {
    link_acquire();
    link_select(REG_NONE);
    uint16_t pattern = PROBE_PATTERN;
    do {
      link_write_word(pattern, 0x00);
      if (link_read_back() != pattern) {
        link_release();
        return 0;
      }
      pattern = static_cast<uint16_t>(pattern - PROBE_STEP);
    } while (pattern != 0);
    link_release();
    return port_base;
  }

 private:
  // The sequences access by access: on a platform with no fused path, or
  // when it declines.
  [[gnu::noinline]] void pause_separately() {
    link_release();
    pc_.interrupts_enable();
    pc_.interrupts_disable();
    link_acquire();
  }

  [[gnu::noinline]] uint16_t poll_separately(uint8_t code, uint8_t flags) {
    link_pause();
    link_select(code);
    return link_read_word(flags);
  }

  [[gnu::noinline]] void select_separately(uint8_t code) {
    data_out(code);
    if constexpr (P.select_pause_after_code) link_delay();
    control_out(kWiring.ctl_address_strobe);
    link_delay();
    control_out(kWiring.ctl_idle);
    if constexpr (P.select_pause_after_idle) link_delay();
  }

  [[gnu::noinline]] void write_word_separately(uint16_t value, uint8_t flags) {
    for (int shift = 12; shift >= 0; shift -= 4) {
      const auto nibble = static_cast<uint8_t>((value >> shift) & 0x0F);
      data_out(static_cast<uint8_t>((nibble << 4) | (flags & 0xFE)));
      control_out(kWiring.ctl_nibble_strobe);
      link_delay();
      control_out(kWiring.ctl_idle);
    }
    data_out(flags);
    link_delay();
    data_out(static_cast<uint8_t>(flags & 0x0C));
  }

  [[gnu::noinline]] uint16_t read_word_separately(uint8_t flags) {
    data_out(flags);
    if constexpr (P.read_request_pause_each) link_delay();
    control_out(kWiring.ctl_nibble_strobe);
    link_delay();
    control_out(kWiring.ctl_idle);
    if constexpr (P.read_request_pause_each) link_delay();
    data_out(static_cast<uint8_t>(flags & 0x0C));
    if constexpr (P.read_request_pause_each) link_delay();
    return link_read_back();
  }

  [[gnu::noinline]] uint16_t read_back_separately() {
    auto result = static_cast<uint16_t>(nibble_in() << 12);
    for (int shift = 8; shift >= 0; shift -= 4) {
      control_out(kWiring.ctl_nibble_strobe);
      link_delay();
      control_out(kWiring.ctl_idle);
      if constexpr (P.read_back_pause_after_idle) link_delay();
      result = static_cast<uint16_t>(result | (nibble_in() << shift));
    }
    return result;
  }

  // The platform's fused sequences for the port taken, while it is the port
  // in use.
  platform::FusedPort* fused() const { return fused_base_ == port_base ? fused_ : nullptr; }
  uint16_t control_address() const {
    return static_cast<uint16_t>(port_base + kWiring.control_offset);
  }
  // Every register access of a transfer passes here; kept inline so that the
  // loops above see through to the machine's port handlers.
  [[gnu::always_inline]] void data_out(uint8_t value) { pc_.port_out(port_base, value); }
  [[gnu::always_inline]] void control_out(uint8_t value) {
    pc_.port_out(control_address(), value);
  }
  [[gnu::always_inline]] uint8_t nibble_in() {
    return status_nibble(P.layout,
                         pc_.port_in(static_cast<uint16_t>(port_base + kWiring.status_offset)));
  }

  platform::Platform& pc_;
  platform::FusedPort* fused_ = nullptr;
  uint16_t fused_base_ = 0;
};

}  // namespace kbox::drive_link
