#include "machine/port_sequences.h"

#include "machine/simulated_pc.h"

namespace kbox::machine {

namespace {

// Port accesses of each sequence, as the link makes them.
constexpr uint32_t kSelectAccesses = 3;         // data, strobe, idle
constexpr uint32_t kReadBackAccesses = 10;      // 4 status reads, 3 x (strobe, idle)
constexpr uint32_t kWriteWordAccesses = 14;     // 4 x (data, strobe, idle), flags, block bits
constexpr uint32_t kReadRequestAccesses = 4;    // flags, strobe, idle, block bits
constexpr uint32_t kHandOverAccesses = 4;       // release: data, 3 controls; acquire: data, read, 2 controls

}  // namespace

// Inline, as hand_over below: every poll and word passes through them.
[[gnu::always_inline]] inline void PortSequences::done(uint8_t data, uint32_t accesses,
                                                       uint8_t pauses) {
  port_.set_latches(data, idle_);
  pc_.port_accesses_ += accesses;
  pc_.io_delays(pauses);
}

bool PortSequences::select(uint8_t code, uint8_t pauses) {
  Adapter* adapter = ready();
  if (adapter == nullptr || !adapter->fused_select(code)) return false;
  done(code, kSelectAccesses, pauses);
  return true;
}

bool PortSequences::write_word(uint16_t value, uint8_t flags, uint8_t pauses) {
  // The next data word of a sector, nothing between: the port's latches and
  // the adapter's state are the last word's, the drive only stores it.
  if (stream_.words != 0 && flags == stream_.flags && port_.changes() == stream_.changes) {
    --stream_.words;
    stream_.drive->take_data_word(value);
    stream_.adapter->fused_repeat_word(value);
    pc_.port_accesses_ += kWriteWordAccesses;
    pc_.io_delays(pauses);
    return true;
  }
  Adapter* adapter = ready();
  if (adapter == nullptr || !adapter->fused_write_word(value, flags)) return false;
  done(static_cast<uint8_t>(flags & 0x0C), kWriteWordAccesses, pauses);
  if (AtaDrive* drive = adapter->data_word_drive(flags)) {
    stream_ = {drive->data_words_open(), port_.changes(), flags, adapter, drive};
  }
  return true;
}

bool PortSequences::read_word(uint8_t flags, uint8_t pauses, uint16_t& out) {
  Adapter* adapter = ready();
  if (adapter == nullptr || !adapter->fused_read_word(flags, out)) return false;
  done(static_cast<uint8_t>(flags & 0x0C), kReadRequestAccesses + kReadBackAccesses, pauses);
  return true;
}

bool PortSequences::read_back(uint8_t pauses, uint16_t& out) {
  Adapter* adapter = ready();
  if (adapter == nullptr || !adapter->fused_read_back(out)) return false;
  done(port_.data(), kReadBackAccesses, pauses);
  return true;
}

[[gnu::always_inline]] inline uint8_t PortSequences::hand_over(Adapter& adapter,
                                                              uint8_t released_control,
                                                              uint8_t released_lines,
                                                              uint8_t release_pauses) {
  adapter.fused_release(released_lines);
  port_.set_latches(0x00, released_control);
  pc_.port_accesses_ += kHandOverAccesses;
  pc_.io_delays(release_pauses);
  pc_.interrupts_enable();
  pc_.interrupts_disable();
  const uint8_t control = port_.control();  // what the taking back reads
  adapter.fused_acquire();
  return control;
}

bool PortSequences::pause(uint8_t released_control, uint8_t release_pauses,
                          uint8_t acquire_pauses, uint8_t& control) {
  Adapter* adapter = ready();
  // The released value must leave the adapter disabled, or the hand-over
  // would make other edges. Taking it back clears bit 2, which enables the
  // adapter on every layout.
  const uint8_t released_lines = port_.control_lines(released_control);
  if (adapter == nullptr || (released_lines & adapter_line::ENABLE) != 0) return false;
  control = hand_over(*adapter, released_control, released_lines, release_pauses);
  done(0x00, kHandOverAccesses, acquire_pauses);
  return true;
}

bool PortSequences::poll(const Poll& p, Polled& out) {
  Adapter* adapter = ready();
  const uint8_t released_lines = port_.control_lines(p.released_control);
  if (adapter == nullptr || (released_lines & adapter_line::ENABLE) != 0 ||
      !Adapter::fused_poll_fits(p.code, p.flags)) {
    return false;
  }
  out.control = hand_over(*adapter, p.released_control, released_lines, p.release_pauses);
  adapter->fused_select(p.code);
  adapter->fused_read_word(p.flags, out.value);  // fused_poll_fits: it does
  done(static_cast<uint8_t>(p.flags & 0x0C),
       kHandOverAccesses + kSelectAccesses + kReadRequestAccesses + kReadBackAccesses,
       p.acquire_pauses);
  return true;
}

}  // namespace kbox::machine
