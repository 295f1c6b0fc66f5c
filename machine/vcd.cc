#include "machine/vcd.h"

#include <array>
#include <cerrno>

#include "machine/ata_drive.h"

namespace kbox::machine {

namespace {

// Calls of the link each step makes inside itself: a poll is a pause (which
// releases the port), a selection and a read (which reads back).
constexpr uint8_t nested_calls(LinkStep step) {
  switch (step) {
    case LinkStep::poll: return 5;
    case LinkStep::pause:
    case LinkStep::read_word: return 1;
    default: return 0;
  }
}

constexpr std::array<const char*, 7> STEP_NAMES{"select",  "write_word", "read_word", "read_back",
                                                "poll",    "pause",      "release"};

// Pins, as their registers hold them: the strobe, autofeed and select-in
// outputs and the busy input are inverted between register and connector.
struct Pin {
  const char* name;
  uint8_t bit;
  bool inverted;
};
constexpr std::array<Pin, 4> CONTROL_PINS{{
    {"strobe", 0, true},     // pin 1
    {"autofeed", 1, true},   // pin 14
    {"init", 2, false},      // pin 16
    {"select_in", 3, true},  // pin 17
}};
constexpr std::array<Pin, 5> STATUS_PINS{{
    {"error", 3, false},      // pin 15
    {"select", 4, false},     // pin 13
    {"paper_out", 5, false},  // pin 12
    {"ack", 6, false},        // pin 10
    {"busy", 7, true},        // pin 11
}};
// Per port: d0-d7, the control pins, the status pins. No 8-bit vector: the
// VCD reader of libsigrok 0.5 stops at the first vector value; PulseView's
// parallel decoder and GTKWave's "Combine Down" make the bus from d7-d0.
constexpr std::size_t PORT_SIGNALS = 8 + CONTROL_PINS.size() + STATUS_PINS.size();

// A word's flags: the write strobe stores it.
constexpr uint8_t WRITE_FLAG = 0x01;

uint32_t pin_level(uint8_t reg, const Pin& pin) {
  return ((uint32_t{reg} >> pin.bit) & 1U) ^ (pin.inverted ? 1U : 0U);
}

std::string level_text(uint8_t width, uint32_t value, bool shortest) {
  if (width == 1) return value != 0 ? "1" : "0";
  std::string bits = "b";
  bool leading = shortest;  // "only changes" holds for digits too: b101, not b00000101
  for (int bit = width - 1; bit >= 0; --bit) {
    const bool one = ((value >> bit) & 1U) != 0;
    if (one) leading = false;
    if (!leading || bit == 0) bits += one ? '1' : '0';
  }
  return bits + " ";
}

// Identifiers of printable characters from '!', as short as they go.
std::string identifier(std::size_t index) {
  std::string id;
  do {
    id += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index != 0);
  return id;
}

}  // namespace

StepState next_step(StepState state, LinkStep call) {
  if (state.nested != 0) return {state.shown, static_cast<uint8_t>(state.nested - 1)};
  return {call, nested_calls(call)};
}

Vcd::Vcd(std::FILE* out, Settings settings) : out_(out), settings_(std::move(settings)) {
  for (std::size_t port = 0; port < settings_.ports.size(); ++port) {
    port_first_.push_back(signals_.size());
    for (std::size_t i = 0; i < PORT_SIGNALS; ++i) declare(1);
    watches_.emplace_back(settings_.ports[port].heads, settings_.ports[port].sectors);
  }
  step_first_ = signals_.size();
  for (std::size_t i = 0; i < STEP_NAMES.size(); ++i) declare(1);
  header();
  // Every line once, from latches that differ from the port's in every bit.
  for (std::size_t port = 0; port < settings_.ports.size(); ++port) {
    const PortLatches& now = settings_.ports[port].latches;
    latches_.push_back({static_cast<uint8_t>(~now.data), static_cast<uint8_t>(~now.control),
                        static_cast<uint8_t>(~now.status)});
    lines(port, now);
  }
  if (!settings_.from_write && !settings_.sectors) {
    gate_ = Gate::open;
    dump_on();
  }
}

void Vcd::declare(uint8_t width) {
  signals_.push_back({identifier(signals_.size()), width, 0, 0, false});
}

void Vcd::header() {
  write_out("$version " + settings_.version + " $end\n");
  write_out(settings_.host_clock
                ? "$comment Times from the host clock (a real printer port); the status lines as "
                  "each read of the status register found them. $end\n"
                : "$comment Simulated bus time: every port access takes one ISA I/O cycle of 1 us, "
                  "every settle pause 12 us, every interrupt window 2 us. $end\n");
  if (settings_.from_write)
    write_out("$comment Recorded from the first WRITE SECTORS command. $end\n");
  if (const std::optional<SectorRange>& range = settings_.sectors) {
    std::string sectors = "sector " + std::to_string(range->first);
    if (range->last != range->first) {
      sectors.insert(6, "s");
      sectors += "-" + std::to_string(range->last);
    }
    write_out("$comment Only the commands that touch " + sectors +
              " (0 is C0 H0 S1), each from its first register write; dumped off between them. "
              "$end\n");
  }
  write_out("$timescale 1 us $end\n");
  std::size_t signal = 0;
  for (const Port& port : settings_.ports) {
    char scope[40];
    std::snprintf(scope, sizeof scope, "$scope module lpt_%03X $end\n",
                  static_cast<unsigned>(port.base));
    write_out(scope);
    auto var = [&](const std::string& name) {
      const Signal& s = signals_[signal++];
      write_out("$var wire " + std::to_string(s.width) + " " + s.id + " " + name + " $end\n");
    };
    for (int line = 0; line < 8; ++line) var("d" + std::to_string(line));
    for (const Pin& pin : CONTROL_PINS) var(pin.name);
    for (const Pin& pin : STATUS_PINS) var(pin.name);
    write_out("$upscope $end\n");
  }
  write_out("$scope module link $end\n");
  for (const char* name : STEP_NAMES) {
    write_out("$var wire 1 " + signals_[signal++].id + " step_" + name + " $end\n");
  }
  write_out("$upscope $end\n$enddefinitions $end\n");
}

// Every line at its level, at the time now: the initial values the first
// time, after that the end of a gap.
void Vcd::dump_on() {
  stamp(now_us_);
  put(dumped_ ? "$dumpon\n" : "$dumpvars\n");
  for (Signal& s : signals_) {
    s.shown = s.value;
    s.known = true;
    put(level_text(s.width, s.value, false) + s.id + "\n");
  }
  put("$end\n");
  dumped_ = true;
}

void Vcd::dump_off(uint64_t at_us) {
  stamp(at_us);
  put("$dumpoff\n");
  for (Signal& s : signals_) {
    s.known = false;
    put((s.width == 1 ? "x" : "bx ") + s.id + "\n");
  }
  put("$end\n");
}

void Vcd::set(std::size_t index, uint32_t value) {
  Signal& s = signals_[index];
  if (muted_) {
    if (s.value != value) noted_.push_back({now_us_, index, s.value, value});
    s.value = value;
    return;
  }
  s.value = value;
  if (gate_ == Gate::closed || (s.known && s.shown == value) || error_ != 0) return;
  s.shown = value;
  s.known = true;
  stamp(now_us_);
  put(level_text(s.width, value, true) + s.id + "\n");
}

void Vcd::lines(std::size_t index, PortLatches latches) {
  if (settings_.host_clock) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started_);
    now_us_ = std::max<uint64_t>(now_us_, static_cast<uint64_t>(since.count()));
  }
  // Only the lines whose register bits changed: most accesses change one or two.
  PortLatches& last = latches_[index];
  const uint32_t data = latches.data ^ last.data;
  const uint32_t control = latches.control ^ last.control;
  const uint32_t status = latches.status ^ last.status;
  last = latches;
  const std::size_t first = port_first_[index];
  for (std::size_t line = 0; line < 8; ++line) {
    if (((data >> line) & 1U) != 0) set(first + line, (uint32_t{latches.data} >> line) & 1U);
  }
  for (std::size_t i = 0; i < CONTROL_PINS.size(); ++i) {
    if (((control >> CONTROL_PINS[i].bit) & 1U) == 0) continue;
    set(first + 8 + i, pin_level(latches.control, CONTROL_PINS[i]));
  }
  for (std::size_t i = 0; i < STATUS_PINS.size(); ++i) {
    if (((status >> STATUS_PINS[i].bit) & 1U) == 0) continue;
    set(first + 8 + CONTROL_PINS.size() + i, pin_level(latches.status, STATUS_PINS[i]));
  }
}

void Vcd::advance(std::chrono::nanoseconds length) {
  now_us_ += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(length).count());
}

void Vcd::link_call(std::size_t port, LinkStep call, uint8_t code, uint16_t value) {
  std::optional<WrittenCommand> command;
  if (port < watches_.size()) {
    if (call == LinkStep::select) watches_[port].select(code);
    if (call == LinkStep::write_word && (code & WRITE_FLAG) != 0)
      command = watches_[port].write(value);
  }
  if (command && command->code == ata_command::WRITE_SECTORS && !write_seen_) {
    write_seen_ = true;
    if (settings_.from_write && !settings_.sectors) {
      gate_ = Gate::open;
      dump_on();
    }
  }
  if (settings_.sectors) sectors_call(call, code, command);
  const StepState before = steps_;
  steps_ = next_step(steps_, call);
  if (steps_.shown == before.shown && before.nested != 0) return;
  for (std::size_t i = 0; i < STEP_NAMES.size(); ++i) {
    set(step_first_ + i, static_cast<std::size_t>(steps_.shown) == i + 1 ? 1U : 0U);
  }
}

// A command's setup begins with the first register it writes after the
// command before it, so the selection of every register but data is held
// until the link's next call says whether a word is written to it. The setup
// is held in turn until its command (INITIALIZE DRIVE PARAMETERS belongs to
// the transfer's setup) tells whether it is shown.
void Vcd::sectors_call(LinkStep call, uint8_t code, const std::optional<WrittenCommand>& command) {
  if (gate_ == Gate::selection) {
    if (call == LinkStep::write_word && (code & WRITE_FLAG) != 0) {
      gate_ = Gate::setup;
      issued_ = false;
    } else {
      end_hold(!muted_);  // as before the selection
    }
  }
  if (call == LinkStep::select && issued_ && (gate_ == Gate::open || gate_ == Gate::closed)) {
    const std::optional<AtaRegister> reg = register_selected_by(code);
    if (reg && *reg != AtaRegister::data) hold_selection();
  }
  if (command && gate_ == Gate::setup && !command->geometry) {
    issued_ = true;
    end_hold(touches(*command, *settings_.sectors) && (!settings_.from_write || write_seen_));
  }
}

// While nothing is shown the hold is muted: the changes are only noted,
// since most selections are a poll's and most setups are not shown.
void Vcd::hold_selection() {
  before_held_ = {.at_us = now_us_, .stamped_us = stamped_us_};
  muted_ = gate_ == Gate::closed;
  noted_.clear();
  held_.clear();
  gate_ = Gate::selection;
}

// What was held goes to the file and the file shows the lines from then on;
// or it goes nowhere, and where the file showed them it dumps them off.
void Vcd::end_hold(bool shown) {
  if (shown) {
    if (muted_) unmute();
    keep_held();
  } else if (muted_) {
    muted_ = false;
    noted_.clear();
    gate_ = Gate::closed;
  } else {
    // The file shows the lines up to where the hold began: off from there.
    held_.clear();
    stamped_us_ = before_held_.stamped_us;
    gate_ = Gate::open;
    dump_off(before_held_.at_us);
    gate_ = Gate::closed;
  }
}

// The hold, held after all: from where it began, the lines dumped on at
// their levels then, and the changes noted since.
void Vcd::unmute() {
  const uint64_t now_us = now_us_;
  for (auto change = noted_.rbegin(); change != noted_.rend(); ++change) {
    signals_[change->signal].value = change->before;
  }
  muted_ = false;
  now_us_ = before_held_.at_us;
  dump_on();
  for (const Change& change : noted_) {
    now_us_ = change.at_us;
    set(change.signal, change.after);
  }
  now_us_ = now_us;
  noted_.clear();
}

// What was held goes to the file, which shows the lines from then on.
void Vcd::keep_held() {
  gate_ = Gate::open;
  write_out(held_);
  held_.clear();
}

void Vcd::finish() {
  // A selection that wrote nothing; a setup whose command never came.
  if (gate_ == Gate::selection) end_hold(!muted_);
  if (gate_ == Gate::setup) end_hold(false);
  if (gate_ == Gate::open) stamp(now_us_);
  if (error_ == 0 && std::fflush(out_) != 0) error_ = errno != 0 ? errno : EIO;
}

void Vcd::stamp(uint64_t at_us) {
  if (stamped_us_ == at_us) return;
  stamped_us_ = at_us;
  put("#" + std::to_string(at_us) + "\n");
}

void Vcd::put(const std::string& text) {
  if (gate_ == Gate::open) {
    write_out(text);
  } else if (gate_ == Gate::selection || gate_ == Gate::setup) {
    held_ += text;
  }
}

void Vcd::write_out(const std::string& text) {
  if (error_ != 0) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
    error_ = errno != 0 ? errno : EIO;
  }
}

}  // namespace kbox::machine
