// The link's sequences on one simulated printer port, each applied in one
// call (platform/fused_port.h).
//
// A call replays the sequence's list of steps (platform/link_sequences.h)
// straight into the adapter's line logic (adapter_lines in adapter.h),
// leaving out the bus, the port's address decoding and the bookkeeping of
// every access: the port's latches are set once, as the last data and
// control steps leave them, and the accesses are counted once. The adapter,
// the drive behind it and the interrupt window see what they would see
// access by access. What the replay could not make the same is declined,
// and the link then makes the accesses itself:
// - a breach of the protocol, which is counted or thrown in the middle of a
//   sequence: a dry run of the same steps, with nothing behind the adapter,
//   finds it before anything changes;
// - a traced adapter, whose trace shows the accesses one by one;
// - lines not at rest (a strobe held, the adapter disabled): rare, and a
//   replay made from lines at rest has every edge folded at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "machine/adapter.h"
#include "machine/printer_port.h"
#include "platform/fused_port.h"

namespace kbox::machine {

class SimulatedPc;

class PortSequences final : public platform::FusedPort {
 public:
  /// Both must outlive this.
  PortSequences(SimulatedPc& pc, PrinterPort& port);

  bool select(uint8_t code, uint8_t pauses) override;
  bool write_word(uint16_t value, uint8_t flags, uint8_t pauses) override;
  bool read_word(uint8_t flags, uint8_t pauses, uint16_t& out) override;
  bool read_back(uint8_t pauses, uint16_t& out) override;
  bool pause(uint8_t& saved_control, platform::SettlePauses pauses) override;
  bool poll(uint8_t code, uint8_t flags, platform::SettlePauses pauses, uint8_t& saved_control,
            uint16_t& value) override;
  uint32_t poll_while(uint8_t code, uint8_t flags, platform::SettlePauses pauses, uint16_t mask,
                      uint16_t match, uint32_t& left, uint8_t& saved_control,
                      uint16_t& value) override;
  std::size_t write_words(std::span<const uint8_t> words, uint8_t flags, uint8_t pauses) override;
  std::size_t read_words(std::span<uint8_t> words, uint8_t flags, uint8_t pauses) override;

 private:
  template <platform::PortLayout L, class Events>
  struct Replay;
  struct Applied;

  /// The adapter, when its lines are at rest and untraced; else null.
  [[nodiscard]] Adapter* ready() const {
    Adapter* adapter = port_.adapter();
    return adapter != nullptr && adapter->at_rest() ? adapter : nullptr;
  }
  template <platform::PortLayout L, platform::Sequence S>
  [[nodiscard]] static bool breaches(const AdapterState& state, const platform::Operands& operands,
                                     uint8_t saved_control);
  template <platform::Sequence S>
  bool apply(const platform::Operands& operands, platform::SettlePauses pauses,
             uint8_t& saved_control, uint16_t& value);
  template <platform::PortLayout L, platform::Sequence S>
  bool apply_wired(const platform::Operands& operands, platform::SettlePauses pauses,
                   uint8_t& saved_control, uint16_t& value);
  template <platform::Sequence S, class ValueOf, class Take, class Bulk>
  std::size_t apply_words(std::size_t count, uint8_t flags, uint8_t pauses, ValueOf value_of,
                          Take take, Bulk bulk);
  template <platform::PortLayout L>
  uint32_t poll_while_wired(const platform::Operands& operands, platform::SettlePauses pauses,
                            uint16_t mask, uint16_t match, uint32_t& left, uint8_t& saved_control,
                            uint16_t& value);
  template <platform::PortLayout L, platform::Sequence S, class ValueOf, class Take, class Bulk>
  std::size_t apply_words_wired(std::size_t count, uint8_t flags, uint8_t pauses, ValueOf value_of,
                                Take take, Bulk bulk);
  template <class R>
  void commit(R& replay, uint32_t pauses);

  SimulatedPc& pc_;
  PrinterPort& port_;
  /// The port's wiring, as the link's sequences name it; the replays are
  /// made for each, so that every control value folds to its lines.
  platform::PortLayout layout_;
};

}  // namespace kbox::machine
