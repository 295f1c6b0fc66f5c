// The link's hot sequences on one simulated printer port, each in one call:
// the port's latches, the adapter's shift register, nibble count and
// selection, and the drive's registers end as the separate accesses would
// leave them, and the accesses are counted. Whenever the state could make
// the two differ (the adapter traced, disabled or absent, a strobe held, a
// flag that does not match the selected block, a breach possible) a call does
// nothing and the link falls back to its separate accesses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/printer_port.h"
#include "platform/platform.h"

namespace kbox::machine {

class SimulatedPc;

class PortSequences final : public platform::FusedPort {
 public:
  /// Both must outlive this.
  PortSequences(SimulatedPc& pc, PrinterPort& port)
      : pc_(pc), port_(port), idle_(port.idle_control()) {}

  bool select(uint8_t code, uint8_t pauses) override;
  bool write_word(uint16_t value, uint8_t flags, uint8_t pauses) override;
  bool read_word(uint8_t flags, uint8_t pauses, uint16_t& out) override;
  bool read_back(uint8_t pauses, uint16_t& out) override;
  bool pause(uint8_t released_control, uint8_t release_pauses, uint8_t acquire_pauses,
             uint8_t& control) override;
  bool poll(const Poll& poll, Polled& out) override;

 private:
  /// The adapter, when the port is at rest and nothing could tell a fused
  /// sequence from its separate accesses; else null. Ends a stream.
  [[nodiscard]] Adapter* ready() {
    stream_.words = 0;  // any other sequence ends a run of data words
    Adapter* adapter = port_.adapter();
    if (port_.control() != idle_ || adapter == nullptr || !adapter->at_rest()) {
      return nullptr;
    }
    return adapter;
  }
  void done(uint8_t data, uint32_t accesses, uint8_t pauses);
  /// The hand-over of `adapter` from lines at rest: released (with
  /// `released_lines`, enable inactive), the interrupt window, taken back.
  /// Value: the control register as the taking back read it.
  uint8_t hand_over(Adapter& adapter, uint8_t released_control, uint8_t released_lines,
                    uint8_t release_pauses);

  SimulatedPc& pc_;
  PrinterPort& port_;
  uint8_t idle_;  ///< the port's idle control value
  /// A sector's data words in a row: after a fused data word, the words the
  /// drive will only store, as long as the port sees no change and the
  /// flags stay the same.
  struct Stream {
    std::size_t words = 0;  ///< 0: none under way
    uint32_t changes = 0;   ///< the port's changes() when it began
    uint8_t flags = 0;
    Adapter* adapter = nullptr;
    AtaDrive* drive = nullptr;
  };
  Stream stream_;
};

}  // namespace kbox::machine
