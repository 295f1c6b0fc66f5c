// The link's sequences on one printer port, each applied in one call: an
// optional part of a platform (Platform::fused_port).
//
// A call has exactly the effect of the sequence's port accesses one by one,
// as link_sequences.h lists them: the same register and line changes, every
// access counted, the same settle pauses (made after the accesses on their
// side of the interrupt window) and the same interrupt window. A call that
// cannot promise this for the state it finds does nothing and returns false
// (or 0 words); the link then makes the accesses itself. Values read come
// back through an out parameter: an optional returned whole would be stored
// in parts and loaded in one piece, a stall on every word and poll.
//
// A call that throws leaves the port and the adapter, when the host's turn
// in an interrupt window ended the run, as the accesses up to the window
// left them; when the drive's image failed under it, as they were before
// the call (consistent with each other, for the link to take up again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/link_sequences.h"

namespace kbox::platform {

class FusedPort {
 public:
  /// link_select of `code`.
  virtual bool select(uint8_t code, uint8_t pauses) = 0;
  /// link_write_word of `value` with `flags`.
  virtual bool write_word(uint16_t value, uint8_t flags, uint8_t pauses) = 0;
  /// link_read_word with `flags`.
  virtual bool read_word(uint8_t flags, uint8_t pauses, uint16_t& out) = 0;
  /// link_read_back.
  virtual bool read_back(uint8_t pauses, uint16_t& out) = 0;
  /// link_pause; `saved_control`: the control register as the link saved it
  /// when it took the port, and afterwards as the taking back read it.
  virtual bool pause(uint8_t& saved_control, SettlePauses pauses) = 0;

  /// link_poll: link_pause as above, then link_select of `code` and
  /// link_read_word with `flags`; `value`: the register read.
  virtual bool poll(uint8_t code, uint8_t flags, SettlePauses pauses, uint8_t& saved_control,
                    uint16_t& value) = 0;

  /// A run of link_poll while the value read, masked with `mask`, equals
  /// `match`, at most `left` polls, which counts down the polls made; value
  /// and saved control as for poll, of the last one. Value: the polls made,
  /// which the link goes on with when the run is not over.
  virtual uint32_t poll_while(uint8_t /*code*/, uint8_t /*flags*/, SettlePauses /*pauses*/,
                              uint16_t /*mask*/, uint16_t /*match*/, uint32_t& /*left*/,
                              uint8_t& /*saved_control*/, uint16_t& /*value*/) {
    return 0;
  }

  /// A run of link_write_word with `flags`, one for each word of `words`
  /// (low byte first), `pauses` each; or of link_read_word into `words`.
  /// Value: the words done from the start of the run, which the link
  /// finishes word by word.
  virtual std::size_t write_words(std::span<const uint8_t> /*words*/, uint8_t /*flags*/,
                                  uint8_t /*pauses*/) {
    return 0;
  }
  virtual std::size_t read_words(std::span<uint8_t> /*words*/, uint8_t /*flags*/,
                                 uint8_t /*pauses*/) {
    return 0;
  }

  /// link_release is under way: the port goes back to the printer (for a
  /// recorder of the link's steps; nothing to fuse).
  virtual void released() {}

 protected:
  ~FusedPort() = default;
};

}  // namespace kbox::platform
