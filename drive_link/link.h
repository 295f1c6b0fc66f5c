// Printer-port register access: the adapter's nibble protocol, the port probe.
//
// The adapter latches a register address code from the data lines on the
// address strobe and moves 16-bit values through a shift register four bits
// at a time: out on data lines 7-4, in on four status lines, one nibble per
// nibble strobe, most significant nibble first. The sequences of accesses
// are listed once in platform/link_sequences.h. Every program carries its own
// copy of them; the copies differ only in where the settle pauses stand and
// in how the port is wired, which a `LinkProfile` fixes at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/bytes.h"
#include "platform/fused_port.h"
#include "platform/link_sequences.h"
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

using platform::FLAG_COMMAND_BLOCK;
using platform::FLAG_CONTROL_BLOCK;
using platform::FLAG_READ;
using platform::FLAG_WRITE;

/// The flag combinations in use.
inline constexpr uint8_t FLAGS_WRITE_COMMAND = FLAG_COMMAND_BLOCK | FLAG_WRITE;  // 05h
inline constexpr uint8_t FLAGS_READ_COMMAND = FLAG_COMMAND_BLOCK | FLAG_READ;    // 06h
inline constexpr uint8_t FLAGS_WRITE_CONTROL = FLAG_CONTROL_BLOCK | FLAG_WRITE;  // 09h
inline constexpr uint8_t FLAGS_READ_CONTROL = FLAG_CONTROL_BLOCK | FLAG_READ;    // 0Ah

/// The first pattern of the probe; 7 x 9262, so stepping down by 7 ends at 0.
inline constexpr uint16_t PROBE_PATTERN = 0xFD42;
inline constexpr uint16_t PROBE_STEP = 7;

using platform::ALTERNATE_WIRING;
using platform::PortLayout;
using platform::PortWiring;
using platform::released_control;
using platform::Sequence;
using platform::Settle;
using platform::SettlePauses;
using platform::STANDARD_WIRING;
using platform::status_nibble;

/// A program's copy of the link: its port wiring and where its settle pauses
/// stand.
struct LinkProfile {
  PortLayout layout = PortLayout::standard;
  bool acquire_pause = false;             ///< before the last write of link_acquire
  bool release_pause_after_off = false;   ///< after the adapter-off write of link_release
  bool select_pause_after_code = true;
  bool select_pause_after_idle = true;
  bool read_request_pause_each = true;    ///< false: only after the strobe
  bool read_back_pause_after_idle = true;
  bool drive_access = true;               ///< link_read_word, link_pause and reg_write exist

  /// Whether this copy makes the pauses of `settle`.
  constexpr bool settles(Settle settle) const {
    switch (settle) {
      case Settle::always: return true;
      case Settle::acquire: return acquire_pause;
      case Settle::release_after_off: return release_pause_after_off;
      case Settle::select_after_code: return select_pause_after_code;
      case Settle::select_after_idle: return select_pause_after_idle;
      case Settle::read_request: return read_request_pause_each;
      case Settle::read_back_after_idle: return read_back_pause_after_idle;
    }
    return true;
  }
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

inline constexpr uint8_t CTL_IDLE = STANDARD_WIRING.ctl_idle;
inline constexpr uint8_t CTL_ADDRESS_STROBE = STANDARD_WIRING.ctl_address_strobe;
inline constexpr uint8_t CTL_NIBBLE_STROBE = STANDARD_WIRING.ctl_nibble_strobe;
inline constexpr uint8_t CTL_ADAPTER_OFF = STANDARD_WIRING.ctl_adapter_off;

template <LinkProfile P>
class Link {
 public:
  static constexpr PortWiring WIRING = platform::port_wiring(P.layout);
  /// Settle pauses of a sequence in this copy, as a platform's fused path
  /// makes them.
  template <Sequence S>
  static constexpr SettlePauses PAUSES = platform::settle_pauses(S, [](Settle settle) {
    return P.settles(settle);
  });

  explicit Link(platform::Platform& pc, uint16_t base = 0x378) : port_base(base), pc_(pc) {}

  /// I/O address of the data register of the port in use.
  uint16_t port_base;
  /// The control register as link_acquire found it.
  uint8_t saved_control = 0;

  platform::Platform& platform() { return pc_; }

  /// Takes the port for the adapter.
  void link_acquire() {
    replay<Sequence::acquire>({});
    fused_ = pc_.fused_port(port_base, P.layout);
    fused_base_ = port_base;
  }

  /// Gives the port back to the printer.
  void link_release() {
    if (platform::FusedPort* f = fused()) f->released();
    fused_ = nullptr;
    replay<Sequence::release>({});
  }

  /// Hands the port back for a moment so that pending interrupts are taken
  /// between polls while the printer owns the port.
  [[gnu::always_inline]] void link_pause()
    requires(P.drive_access)
  {
    if (platform::FusedPort* f = fused();
        f != nullptr && f->pause(saved_control, PAUSES<Sequence::pause>)) {
      return;
    }
    pause_separately();
  }

  /// One poll of the register `code`: the port handed back for the
  /// interrupt window, then the register selected and read with `flags`.
  [[gnu::always_inline]] uint16_t link_poll(uint8_t code, uint8_t flags)
    requires(P.drive_access)
  {
    if (platform::FusedPort* f = fused()) {
      if (uint16_t value = 0; f->poll(code, flags, PAUSES<Sequence::poll>, saved_control, value)) {
        return value;
      }
    }
    return poll_separately(code, flags);
  }

  /// link_poll of `code` with `flags` while the value read, masked with
  /// `mask`, equals `match`: at least once, at most `left` times (at least
  /// 1), which counts down the polls made. The last value read.
  uint16_t link_poll_while(uint8_t code, uint8_t flags, uint16_t mask, uint16_t match,
                           uint32_t& left)
    requires(P.drive_access)
  {
    uint16_t value = 0;
    if (platform::FusedPort* f = fused()) {
      const uint32_t polls = f->poll_while(code, flags, PAUSES<Sequence::poll>, mask, match, left,
                                           saved_control, value);
      if (polls != 0 && (left == 0 || (value & mask) != match)) return value;
    }
    do {
      value = link_poll(code, flags);
    } while (--left != 0 && (value & mask) == match);
    return value;
  }

  [[gnu::always_inline]] void link_delay() { pc_.io_delay(); }

  /// Latches the register that the following transfers address.
  [[gnu::always_inline]] void link_select(uint8_t code) {
    if (platform::FusedPort* f = fused();
        f != nullptr && f->select(code, PAUSES<Sequence::select>.before_window)) {
      return;
    }
    select_separately(code);
  }

  /// Sends a value to the selected register, most significant nibble first;
  /// FLAG_WRITE on the data lines after the fourth nibble stores it.
  [[gnu::always_inline]] void link_write_word(uint16_t value, uint8_t flags) {
    if (platform::FusedPort* f = fused();
        f != nullptr && f->write_word(value, flags, PAUSES<Sequence::write_word>.before_window)) {
      return;
    }
    write_word_separately(value, flags);
  }

  /// link_write_word for each word of `words` (low byte first), in order:
  /// a sector's data.
  void link_write_words(std::span<const uint8_t> words, uint8_t flags) {
    std::size_t done = 0;
    if (platform::FusedPort* f = fused()) {
      done = f->write_words(words, flags, PAUSES<Sequence::write_word>.before_window);
    }
    for (std::size_t i = 2 * done; i + 1 < words.size(); i += 2) {
      link_write_word(platform::get_le16(words, i), flags);
    }
  }

  /// Fetches the selected register (FLAG_READ during the first strobe) and
  /// reads it.
  [[gnu::always_inline]] uint16_t link_read_word(uint8_t flags)
    requires(P.drive_access)
  {
    if (platform::FusedPort* f = fused()) {
      if (uint16_t value = 0;
          f->read_word(flags, PAUSES<Sequence::read_word>.before_window, value)) {
        return value;
      }
    }
    return read_word_separately(flags);
  }

  /// link_read_word for each word of `words`, stored low byte first.
  void link_read_words(std::span<uint8_t> words, uint8_t flags) requires(P.drive_access) {
    std::size_t done = 0;
    if (platform::FusedPort* f = fused()) {
      done = f->read_words(words, flags, PAUSES<Sequence::read_word>.before_window);
    }
    for (std::size_t i = 2 * done; i + 1 < words.size(); i += 2) {
      platform::put_le16(words, i, link_read_word(flags));
    }
  }

  /// Reads the adapter's shift register without a read request.
  [[gnu::always_inline]] uint16_t link_read_back() {
    if (platform::FusedPort* f = fused()) {
      if (uint16_t value = 0; f->read_back(PAUSES<Sequence::read_back>.before_window, value)) {
        return value;
      }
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
  [[gnu::noinline]] void pause_separately() { replay<Sequence::pause>({}); }
  [[gnu::noinline]] uint16_t poll_separately(uint8_t code, uint8_t flags) {
    return replay<Sequence::poll>({.code = code, .flags = flags});
  }
  [[gnu::noinline]] void select_separately(uint8_t code) {
    replay<Sequence::select>({.code = code});
  }
  [[gnu::noinline]] void write_word_separately(uint16_t value, uint8_t flags) {
    replay<Sequence::write_word>({.value = value, .flags = flags});
  }
  [[gnu::noinline]] uint16_t read_word_separately(uint8_t flags) {
    return replay<Sequence::read_word>({.flags = flags});
  }
  [[gnu::noinline]] uint16_t read_back_separately() { return replay<Sequence::read_back>({}); }

  /// The steps of `S` one by one; the value read, when it reads one.
  template <Sequence S>
  [[gnu::always_inline]] uint16_t replay(const platform::Operands& operands) {
    uint16_t result = 0;
    steps<S>(operands, result, std::make_index_sequence<platform::SEQUENCE_STEPS<S>.size()>{});
    return result;
  }
  template <Sequence S, std::size_t... I>
  [[gnu::always_inline]] void steps(const platform::Operands& operands, uint16_t& result,
                                    std::index_sequence<I...> /*steps*/) {
    (step<platform::SEQUENCE_STEPS<S>[I]>(operands, result), ...);
  }

  template <platform::Step St>
  [[gnu::always_inline]] void step(const platform::Operands& operands, uint16_t& result) {
    using platform::Access;
    if constexpr (St.access == Access::data) {
      data_out(platform::data_value(St, operands));
    } else if constexpr (St.access == Access::control) {
      control_out(platform::control_value(St, P.layout, saved_control));
    } else if constexpr (St.access == Access::status) {
      result = static_cast<uint16_t>(result | (nibble_in() << St.shift));
    } else if constexpr (St.access == Access::control_read) {
      saved_control = pc_.port_in(control_address());
    } else if constexpr (St.access == Access::pause) {
      if constexpr (P.settles(St.settle)) link_delay();
    } else if constexpr (St.access == Access::window) {
      pc_.interrupts_enable();
      pc_.interrupts_disable();
    } else {
      result = static_cast<uint16_t>(result | run<St.sequence>(operands));
    }
  }

  /// A sequence inside another: through its own operation, which may take
  /// the fused path.
  template <Sequence S>
  [[gnu::always_inline]] uint16_t run(const platform::Operands& operands) {
    if constexpr (S == Sequence::acquire) {
      link_acquire();
    } else if constexpr (S == Sequence::release) {
      link_release();
    } else if constexpr (S == Sequence::select) {
      link_select(operands.code);
    } else if constexpr (S == Sequence::write_word) {
      link_write_word(operands.value, operands.flags);
    } else if constexpr (S == Sequence::read_word) {
      return link_read_word(operands.flags);
    } else if constexpr (S == Sequence::read_back) {
      return link_read_back();
    } else if constexpr (S == Sequence::pause) {
      link_pause();
    } else {
      return link_poll(operands.code, operands.flags);
    }
    return 0;
  }

  // The platform's fused sequences for the port taken, while it is the port
  // in use.
  platform::FusedPort* fused() const { return fused_base_ == port_base ? fused_ : nullptr; }
  uint16_t control_address() const {
    return static_cast<uint16_t>(port_base + WIRING.control_offset);
  }
  // Every register access of a transfer passes here; kept inline so that the
  // sequences above see through to the machine's port handlers.
  [[gnu::always_inline]] void data_out(uint8_t value) { pc_.port_out(port_base, value); }
  [[gnu::always_inline]] void control_out(uint8_t value) {
    pc_.port_out(control_address(), value);
  }
  [[gnu::always_inline]] uint8_t nibble_in() {
    return status_nibble(P.layout,
                         pc_.port_in(static_cast<uint16_t>(port_base + WIRING.status_offset)));
  }

  platform::Platform& pc_;
  platform::FusedPort* fused_ = nullptr;
  uint16_t fused_base_ = 0;
};

// The settle pauses each copy makes, as its list of steps gives them.
static_assert(Link<CARVE_LINK>::PAUSES<Sequence::select> == SettlePauses{3, 0});
static_assert(Link<CARVE_LINK>::PAUSES<Sequence::write_word> == SettlePauses{5, 0});
static_assert(Link<CARVE_LINK>::PAUSES<Sequence::read_back> == SettlePauses{6, 0});
static_assert(Link<CARVE_LINK>::PAUSES<Sequence::read_word> == SettlePauses{10, 0});
static_assert(Link<CARVE_LINK>::PAUSES<Sequence::pause> == SettlePauses{1, 0});
static_assert(Link<CARVE_LINK>::PAUSES<Sequence::poll> == SettlePauses{1, 13});
static_assert(Link<PORTCHK_LINK>::PAUSES<Sequence::select> == SettlePauses{1, 0});
static_assert(Link<PORTCHK_LINK>::PAUSES<Sequence::read_word> == SettlePauses{4, 0});
static_assert(Link<PORTCHK_LINK>::PAUSES<Sequence::poll> == SettlePauses{1, 6});
static_assert(Link<INSTALL_LINK>::PAUSES<Sequence::release> == SettlePauses{2, 0});

}  // namespace kbox::drive_link
