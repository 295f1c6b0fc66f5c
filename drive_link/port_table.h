// The table of printer ports at which the adapter answered, and the step to
// the next one. Used by the partitioning utility only.
#pragma once

#include <array>
#include <cstdint>

namespace kbox::drive_link {

/// The standard printer port addresses in probe order: slot 0, 1, 2.
inline constexpr std::array<uint16_t, 3> STANDARD_PORTS{0x378, 0x278, 0x3BC};

struct PortTable {
  std::array<uint16_t, 3> port_table{};  ///< address per slot, 0 = no adapter
  uint8_t port_cursor = 0;               ///< slot of the current port
  uint8_t port_count = 0;                ///< answering slots after the start-up probe

  /// Makes the next answering slot current, moving at least one slot first.
  /// With every slot empty it leaves `port_base` alone rather than spin.
  void port_next(uint16_t& port_base) {
    for (int tries = 0; tries < 3; ++tries) {
      port_cursor = static_cast<uint8_t>((port_cursor + 1) % 3);
      if (port_table[port_cursor] != 0) {
        port_base = port_table[port_cursor];
        return;
      }
    }
  }
};

}  // namespace kbox::drive_link
