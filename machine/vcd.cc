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

constexpr std::array<const char*, 7> kStepNames{"select",  "write_word", "read_word", "read_back",
                                                "poll",    "pause",      "release"};

// Pins, as their registers hold them: the strobe, autofeed and select-in
// outputs and the busy input are inverted between register and connector.
struct Pin {
  const char* name;
  uint8_t bit;
  bool inverted;
};
constexpr std::array<Pin, 4> kControlPins{{
    {"strobe", 0, true},     // pin 1
    {"autofeed", 1, true},   // pin 14
    {"init", 2, false},      // pin 16
    {"select_in", 3, true},  // pin 17
}};
constexpr std::array<Pin, 5> kStatusPins{{
    {"error", 3, false},      // pin 15
    {"select", 4, false},     // pin 13
    {"paper_out", 5, false},  // pin 12
    {"ack", 6, false},        // pin 10
    {"busy", 7, true},        // pin 11
}};
// Per port: d0-d7, the control pins, the status pins. No 8-bit vector: the
// VCD reader of libsigrok 0.5 stops at the first vector value; PulseView's
// parallel decoder and GTKWave's "Combine Down" make the bus from d7-d0.
constexpr std::size_t kPortSignals = 8 + kControlPins.size() + kStatusPins.size();

// The register code of the command register as the link selects it.
constexpr uint8_t kCommandRegisterCode = 0x74;
constexpr uint8_t kWriteFlag = 0x01;

uint32_t pin_level(uint8_t reg, const Pin& pin) {
  return ((uint32_t{reg} >> pin.bit) & 1U) ^ (pin.inverted ? 1U : 0U);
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
    for (std::size_t i = 0; i < kPortSignals; ++i) declare(1);
  }
  step_first_ = signals_.size();
  for (std::size_t i = 0; i < kStepNames.size(); ++i) declare(1);
  header();
  for (std::size_t port = 0; port < settings_.ports.size(); ++port) {
    lines(port, settings_.ports[port].latches);
  }
  recording_ = !settings_.from_write;
  if (recording_) start();
}

void Vcd::declare(uint8_t width) {
  signals_.push_back({identifier(signals_.size()), width, 0, false});
}

void Vcd::header() {
  put("$version " + settings_.version + " $end\n");
  put(settings_.host_clock
          ? "$comment Times from the host clock (a real printer port). $end\n"
          : "$comment Simulated bus time: every port access takes one ISA I/O cycle of 1 us, "
            "every settle pause 12 us, every interrupt window 2 us. $end\n");
  if (settings_.from_write) put("$comment Recorded from the first WRITE SECTORS command. $end\n");
  put("$timescale 1 us $end\n");
  std::size_t signal = 0;
  for (const Port& port : settings_.ports) {
    char scope[40];
    std::snprintf(scope, sizeof scope, "$scope module lpt_%03X $end\n",
                  static_cast<unsigned>(port.base));
    put(scope);
    auto var = [&](const std::string& name) {
      const Signal& s = signals_[signal++];
      put("$var wire " + std::to_string(s.width) + " " + s.id + " " + name + " $end\n");
    };
    for (int line = 0; line < 8; ++line) var("d" + std::to_string(line));
    for (const Pin& pin : kControlPins) var(pin.name);
    for (const Pin& pin : kStatusPins) var(pin.name);
    put("$upscope $end\n");
  }
  put("$scope module link $end\n");
  for (const char* name : kStepNames) {
    put("$var wire 1 " + signals_[signal++].id + " step_" + name + " $end\n");
  }
  put("$upscope $end\n$enddefinitions $end\n");
}

void Vcd::start() {
  recording_ = true;
  stamp();
  put("$dumpvars\n");
  for (Signal& s : signals_) {
    s.known = true;
    if (s.width == 1) {
      put((s.value != 0 ? "1" : "0") + s.id + "\n");
    } else {
      std::string bits = "b";
      for (int bit = s.width - 1; bit >= 0; --bit) bits += ((s.value >> bit) & 1U) != 0 ? '1' : '0';
      put(bits + " " + s.id + "\n");
    }
  }
  put("$end\n");
}

void Vcd::set(std::size_t index, uint32_t value) {
  Signal& s = signals_[index];
  if (s.known && s.value == value) return;
  s.value = value;
  if (!recording_) return;
  s.known = true;
  stamp();
  if (s.width == 1) {
    put((value != 0 ? "1" : "0") + s.id + "\n");
    return;
  }
  std::string bits = "b";
  bool leading = true;  // "only changes" holds for digits too: b101, not b00000101
  for (int bit = s.width - 1; bit >= 0; --bit) {
    const bool one = ((value >> bit) & 1U) != 0;
    if (one) leading = false;
    if (!leading || bit == 0) bits += one ? '1' : '0';
  }
  put(bits + " " + s.id + "\n");
}

void Vcd::lines(std::size_t index, PortLatches latches) {
  if (settings_.host_clock) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started_);
    now_us_ = std::max<uint64_t>(now_us_, static_cast<uint64_t>(since.count()));
  }
  const std::size_t first = port_first_[index];
  for (std::size_t line = 0; line < 8; ++line) set(first + line, (uint32_t{latches.data} >> line) & 1U);
  for (std::size_t i = 0; i < kControlPins.size(); ++i) {
    set(first + 8 + i, pin_level(latches.control, kControlPins[i]));
  }
  for (std::size_t i = 0; i < kStatusPins.size(); ++i) {
    set(first + 8 + kControlPins.size() + i, pin_level(latches.status, kStatusPins[i]));
  }
}

void Vcd::advance(std::chrono::nanoseconds length) {
  now_us_ += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(length).count());
}

void Vcd::link_call(LinkStep call, uint8_t code, uint16_t value) {
  if (call == LinkStep::select) selected_code_ = code;
  if (!recording_ && call == LinkStep::write_word && selected_code_ == kCommandRegisterCode &&
      (code & kWriteFlag) != 0 && (value & 0xFF) == ata_command::WRITE_SECTORS) {
    start();
  }
  const StepState before = steps_;
  steps_ = next_step(steps_, call);
  if (steps_.shown == before.shown && before.nested != 0) return;
  for (std::size_t i = 0; i < kStepNames.size(); ++i) {
    set(step_first_ + i, static_cast<std::size_t>(steps_.shown) == i + 1 ? 1U : 0U);
  }
}

void Vcd::finish() {
  if (recording_) stamp();
  if (error_ == 0 && std::fflush(out_) != 0) error_ = errno != 0 ? errno : EIO;
}

void Vcd::stamp() {
  if (stamped_us_ == now_us_) return;
  stamped_us_ = now_us_;
  put("#" + std::to_string(now_us_) + "\n");
}

void Vcd::put(const std::string& text) {
  if (error_ != 0) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
    error_ = errno != 0 ? errno : EIO;
  }
}

}  // namespace kbox::machine
