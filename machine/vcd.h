// The printer ports' lines as a Value Change Dump (IEEE 1364 VCD), for
// logic-analyser tools: the eight data lines, the control
// and status lines at their pin levels, and one line per link step that is
// high while the step is under way.
//
// Time is the bus's: every port access one ISA I/O cycle, every settle pause
// and interrupt window its length. With a real port the host's clock gives
// the times instead, at least one time unit apart, so no edge is lost.
//
// A recording of some sectors shows only the commands that touch them, each
// from the first register write of its setup to the next command's; between
// them the lines are dumped off (unknown), and dumped on again at their
// levels when the next such command begins.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "machine/vcd_commands.h"
#include "platform/fused_port.h"

namespace kbox::machine {

/// The link step under way, as the link's sequences start them.
enum class LinkStep : uint8_t { none, select, write_word, read_word, read_back, poll, pause, release };

/// Which step a marker shows and how many calls of the link it still takes
/// as parts of that step (a poll makes a pause, a selection and a read; a
/// read ends in a read-back; a pause releases the port).
struct StepState {
  LinkStep shown = LinkStep::none;
  uint8_t nested = 0;
};
/// The state after the link starts `call` from `state`.
StepState next_step(StepState state, LinkStep call);

/// The register latches of one port, read as the program left them.
struct PortLatches {
  uint8_t data = 0;
  uint8_t control = 0;
  uint8_t status = 0;
};

class Vcd {
 public:
  /// One ISA I/O cycle at 8 MHz: about a microsecond.
  static constexpr std::chrono::microseconds IO_CYCLE{1};

  /// A port shown, with its registers as the recording finds them.
  struct Port {
    uint16_t base = 0;
    PortLatches latches;
    /// The geometry of the drive behind it after a reset; 0: not known.
    uint16_t heads = 0;
    uint16_t sectors = 0;
  };
  struct Settings {
    std::vector<Port> ports;  ///< one scope each
    bool host_clock = false;      ///< a real port: times from the host's clock
    bool from_write = false;      ///< nothing shown before the first WRITE SECTORS
    /// Only the commands that touch these sectors.
    std::optional<SectorRange> sectors;
    std::string version;          ///< for the header: the program and its version
  };
  /// The port of a link on an address where no port is shown.
  static constexpr std::size_t NO_PORT = SIZE_MAX;

  /// Writes to `out`, which stays the caller's and must outlive this; the
  /// header is written at once.
  Vcd(std::FILE* out, Settings settings);
  Vcd(const Vcd&) = delete;
  Vcd& operator=(const Vcd&) = delete;

  /// The lines of port `index` (in Settings::ports) after an access, which
  /// then takes its cycle.
  void access(std::size_t index, PortLatches latches) {
    lines(index, latches);
    advance(IO_CYCLE);
  }
  /// An access no port decodes: only its cycle.
  void idle_access() { advance(IO_CYCLE); }
  void pause(std::chrono::nanoseconds length) {
    if (!settings_.host_clock) advance(length);
  }
  /// The link of port `port` (in Settings::ports, or NO_PORT) starts
  /// `call`: `code` is a selection's register code or a word's flags, `value`
  /// the word.
  void link_call(std::size_t port, LinkStep call, uint8_t code, uint16_t value);

  /// Writes the last time and flushes the stream.
  void finish();
  /// The errno of the first failed write to the stream, or 0; nothing more
  /// is written after one.
  [[nodiscard]] int error() const { return error_; }

 private:
  struct Signal {
    std::string id;
    uint8_t width = 1;
    uint32_t value = 0;  ///< the level now
    uint32_t shown = 0;  ///< the level the output shows
    bool known = false;  ///< the output shows a level (dumped on, written since)
  };
  /// Where the lines' changes go.
  enum class Gate : uint8_t {
    closed,     ///< nowhere
    open,       ///< to the file
    selection,  ///< held: a selection that may begin a command's setup
    setup,      ///< held: a command's setup, until its command tells
  };
  /// A change noted while a hold is muted.
  struct Change {
    uint64_t at_us;
    std::size_t signal;
    uint32_t before, after;
  };
  /// Where a hold began. A hold begun with nothing shown is muted; one
  /// begun while the file shows the lines writes its text, and when dropped
  /// leaves the file as it was there but for the lines dumped off. Their
  /// shown levels need no going back: the next text after a gap begins by
  /// dumping them all on.
  struct Held {
    uint64_t at_us = 0;
    uint64_t stamped_us = 0;  ///< the last time written then
  };

  void header();
  void lines(std::size_t index, PortLatches latches);
  void declare(uint8_t width);
  void set(std::size_t signal, uint32_t value);
  void sectors_call(LinkStep call, uint8_t code, const std::optional<WrittenCommand>& command);
  void hold_selection();
  void end_hold(bool shown);
  void unmute();
  void keep_held();
  void dump_on();
  void dump_off(uint64_t at_us);
  void advance(std::chrono::nanoseconds length);
  void stamp(uint64_t at_us);
  void put(const std::string& text);
  void write_out(const std::string& text);

  std::FILE* out_;
  Settings settings_;
  std::vector<Signal> signals_;
  std::vector<std::size_t> port_first_;  ///< each port's first signal
  std::vector<CommandWatch> watches_;    ///< each port's commands
  std::vector<PortLatches> latches_;     ///< each port's registers as last shown in its lines
  std::size_t step_first_ = 0;           ///< the step lines, in LinkStep order from select
  StepState steps_;
  Gate gate_ = Gate::closed;
  bool dumped_ = false;  ///< the initial values are written
  /// The setup under way has had its command: the next register written
  /// begins the next command's.
  bool issued_ = true;
  bool write_seen_ = false;  ///< a WRITE SECTORS command was written
  std::string held_;         ///< the output held back
  bool muted_ = false;       ///< the hold began with nothing shown: only noted
  std::vector<Change> noted_;
  Held before_held_;
  uint64_t now_us_ = 0;
  uint64_t stamped_us_ = UINT64_MAX;  ///< the last time written
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  int error_ = 0;
};

/// The link's sequences as seen by a VCD: each call marks its step and
/// declines, so that every access goes through the bus one by one. A run of
/// words is declined unmarked: the link then makes each word's call.
class VcdSteps final : public platform::FusedPort {
 public:
  /// The steps of the link of port `port` (Vcd::NO_PORT: none shown).
  explicit VcdSteps(std::size_t port) : port_(port) {}
  /// Null: the steps go nowhere (the recording ended).
  void set_vcd(Vcd* vcd) { vcd_ = vcd; }

  bool select(uint8_t code, uint8_t /*pauses*/) override {
    mark(LinkStep::select, code, 0);
    return false;
  }
  bool write_word(uint16_t value, uint8_t flags, uint8_t /*pauses*/) override {
    mark(LinkStep::write_word, flags, value);
    return false;
  }
  bool read_word(uint8_t /*flags*/, uint8_t /*pauses*/, uint16_t& /*out*/) override {
    mark(LinkStep::read_word, 0, 0);
    return false;
  }
  bool read_back(uint8_t /*pauses*/, uint16_t& /*out*/) override {
    mark(LinkStep::read_back, 0, 0);
    return false;
  }
  bool pause(uint8_t& /*saved_control*/, platform::SettlePauses /*pauses*/) override {
    mark(LinkStep::pause, 0, 0);
    return false;
  }
  bool poll(uint8_t /*code*/, uint8_t /*flags*/, platform::SettlePauses /*pauses*/,
            uint8_t& /*saved_control*/, uint16_t& /*value*/) override {
    mark(LinkStep::poll, 0, 0);
    return false;
  }
  void released() override { mark(LinkStep::release, 0, 0); }

 private:
  void mark(LinkStep call, uint8_t code, uint16_t value) {
    if (vcd_ != nullptr) vcd_->link_call(port_, call, code, value);
  }

  std::size_t port_;
  Vcd* vcd_ = nullptr;
};

}  // namespace kbox::machine
