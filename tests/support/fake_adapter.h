// A register-level stand-in for the adapter on a standard-layout port, for
// tests of the drive layer: it decodes the link's line sequences (address
// strobe, nibble strobes, read request, write strobe) and hands register
// reads and writes to functions the test supplies, so that any status or
// error value can be played back.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "support/recording_platform.h"

namespace kbox::test {

class FakeAdapter {
 public:
  struct Write {
    uint8_t code;
    uint16_t value;
    bool operator==(const Write&) const = default;
    friend void PrintTo(const Write& w, std::ostream* os) {
      *os << "{" << std::hex << int(w.code) << "h: " << w.value << "h}";
    }
  };

  std::function<uint16_t(uint8_t code)> read_register = [](uint8_t) { return uint16_t{0x50}; };
  std::vector<Write> writes;  ///< every register write, in order
  uint64_t alt_status_reads = 0;

  explicit FakeAdapter(RecordingPlatform& pc, uint16_t base = 0x378) : base_(base) {
    pc.recording = false;
    pc.on_out = [this](uint16_t a, uint8_t v) { out(a, v); };
    pc.on_in = [this](uint16_t a) { return in(a); };
  }

  /// Writes to one register only.
  std::vector<uint16_t> values_written_to(uint8_t code) const {
    std::vector<uint16_t> v;
    for (const auto& w : writes)
      if (w.code == code) v.push_back(w.value);
    return v;
  }

 private:
  void out(uint16_t address, uint8_t value) {
    if (address == base_) {
      const bool write_strobe = !(data_ & 1) && (value & 1);
      data_ = value;
      if (enabled() && write_strobe && selected_ != 0) writes.push_back({selected_, shift_});
    } else if (address == base_ + 2) {
      const uint8_t before = control_;
      control_ = value;
      if (!enabled()) return;
      if ((before & 1) && !(value & 1)) selected_ = data_;
      if ((before & 2) && !(value & 2)) nibble_strobe();
    }
  }
  uint8_t in(uint16_t address) const {
    if (address == base_ + 1) return static_cast<uint8_t>(((shift_ >> 12) << 4) | 0x07);
    if (address == base_ + 2) return control_;
    return 0xFF;
  }
  void nibble_strobe() {
    if (data_ & 0x02) {
      if (selected_ == 0x68) ++alt_status_reads;
      shift_ = read_register(selected_);
    } else {
      shift_ = static_cast<uint16_t>((shift_ << 4) | (data_ >> 4));
    }
  }
  bool enabled() const { return !(control_ & 0x04); }

  uint16_t base_;
  uint8_t data_ = 0;
  uint8_t control_ = 0x0C;
  uint8_t selected_ = 0;
  uint16_t shift_ = 0;
};

}  // namespace kbox::test
