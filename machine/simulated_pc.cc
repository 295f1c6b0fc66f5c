/*
 * Builds a machine from its configuration and answers the platform calls a program makes, mostly
 * by handing them to the bus, memory, files, screen or keyboard. Port accesses go through the bus
 * to a printer port, its adapter and the drive behind it. Calls that end the program meet in
 * end_run, which throws RunEnded for run_to_end to catch. While a VCD is set, accesses and pauses
 * are recorded as well, and the link gets step markers instead of fused sequences. The VCD numbers
 * the simulated ports first and the real ones after them, an order several methods here must
 * share.
 */
#include "machine/simulated_pc.h"

#include <algorithm>

namespace kbox::machine {

namespace {

constexpr uint8_t CTRL_C = 0x03;
constexpr uint16_t BIOS_LPT_OFFSET = 0x0008;
constexpr uint16_t PORT_WORD_OFFSET = 0x0028;

Clock make_clock(const MachineConfig& config) {
  return config.time_reads_per_second ? Clock::virtual_clock(*config.time_reads_per_second)
                                      : Clock::host();
}

}  // namespace

// config_ is declared first and so initialised first. The other members therefore read config_,
// not the parameter, which has been moved from by then.
SimulatedPc::SimulatedPc(MachineConfig config)
    : config_(std::move(config)),
      memory_(config_.memory_kb),
      clock_(make_clock(config_)),
      screen_(config_.screen_columns, config_.screen_rows) {
  // Each device is built from the far end towards the port, since each layer takes a reference or
  // pointer to the one behind it. All are held by unique_ptr, so moving the Attached into the
  // vector leaves those addresses valid.
  for (PortSetup& setup : config_.ports) {
    Attached a;
    if (setup.device == PortSetup::Device::drive) {
      a.image = std::move(setup.image);
      a.drive = std::make_unique<AtaDrive>(*a.image, setup.drive);
    }
    if (setup.device != PortSetup::Device::nothing) {
      // For Device::adapter no drive was made, so the adapter gets a null drive.
      a.adapter = std::make_unique<Adapter>(a.drive.get());
      a.adapter->set_strict(config_.strict);
    }
    a.port = std::make_unique<PrinterPort>(setup.base, setup.layout);
    // With Device::nothing this passes null, which the port takes as nothing plugged in.
    a.port->attach(a.adapter.get());
    if (a.adapter) a.sequences = std::make_unique<PortSequences>(*this, *a.port);
    attached_.push_back(std::move(a));
  }
  for (Attached& a : attached_) bus_.attach(*a.port);
  for (auto& real : config_.real_ports) bus_.attach(*real);
  real_pauses_ = !config_.real_ports.empty();
  slow_pauses_ = real_pauses_;
  real_latches_.resize(config_.real_ports.size());
  // One word per port from offset 0008h: LPT1 at 0008h, LPT2 at 000Ah, LPT3 at 000Ch.
  for (size_t i = 0; i < config_.bios_lpt.size(); ++i) {
    memory_.set_word(BIOS_DATA_SEGMENT, static_cast<uint16_t>(BIOS_LPT_OFFSET + 2 * i),
                     config_.bios_lpt[i]);
  }
  memory_.set_word(0x0000, PORT_WORD_OFFSET, config_.port_word);
  memory_.create_program(PROGRAM_PARAGRAPHS, config_.command_tail);
}

// The result is dropped here, so a caller that must know whether the sync worked calls
// flush_images itself beforehand.
SimulatedPc::~SimulatedPc() { flush_images(); }

// Null stands both for no simulated port at `base` and for a port without a drive.
AtaDrive* SimulatedPc::drive_at(uint16_t base) {
  for (size_t i = 0; i < attached_.size(); ++i) {
    if (attached_[i].port->base() == base) return attached_[i].drive.get();
  }
  return nullptr;
}

void SimulatedPc::set_trace(Trace* trace) {
  for (Attached& a : attached_) {
    if (a.adapter) a.adapter->set_trace(trace);
    if (a.drive) a.drive->set_trace(trace);
  }
  for (auto& real : config_.real_ports) real->set_trace(trace);
}

// A failure is remembered but does not stop the loops, so the remaining images and real ports
// still get their flush.
bool SimulatedPc::flush_images() {
  bool ok = true;
  for (Attached& a : attached_) {
    // The flush that follows covers what the pending hand-back would have synced.
    if (a.drive) a.drive->cancel_hand_back();
    if (a.image && !a.image->flush()) ok = false;
  }
  for (auto& real : config_.real_ports) {
    if (!real->flush()) ok = false;
  }
  return ok;
}

void SimulatedPc::release_ports() {
  constexpr uint8_t ADAPTER_OFF = 0x04;
  for (Attached& a : attached_) {
    PrinterPort& port = *a.port;
    const auto control = static_cast<uint16_t>(
        port.base() + (port.layout() == PortLayout::standard ? 2 : 1));
    // Setting only bit 2 leaves the strobe bits as they were. On the standard layout, control 03h
    // becomes 07h and the driven lines go from 04h to 00h: just the enable line drops. The write
    // goes straight to the port, so it is neither counted in port_accesses_ nor recorded in the
    // VCD.
    port.write(control, static_cast<uint8_t>(port.control() | ADAPTER_OFF));
  }
}

void SimulatedPc::set_vcd(Vcd* vcd) {
  vcd_ = vcd;
  // Kept once made: a link may hold them until its program ends.
  if (vcd != nullptr && vcd_steps_.empty()) {
    // One entry per port, in VCD order, then a last one for a link whose base matches no port.
    // vcd_port_index relies on that last place.
    const std::size_t ports = attached_.size() + config_.real_ports.size();
    for (std::size_t i = 0; i < ports; ++i) vcd_steps_.push_back(std::make_unique<VcdSteps>(i));
    vcd_steps_.push_back(std::make_unique<VcdSteps>(Vcd::NO_PORT));
  }
  // Null is passed on too, so a link still holding its steps stops recording.
  for (const auto& steps : vcd_steps_) steps->set_vcd(vcd);
  // A VCD needs the slow path even without real ports, because the pauses are recorded there.
  slow_pauses_ = real_pauses_ || vcd != nullptr;
}

std::vector<Vcd::Port> SimulatedPc::vcd_ports() const {
  std::vector<Vcd::Port> ports;
  for (const Attached& a : attached_) {
    const PrinterPort& port = *a.port;
    Vcd::Port shown{port.base(), {port.data(), port.control(), port.status()}};
    if (a.drive) {
      shown.heads = a.drive->settings().heads;
      shown.sectors = a.drive->settings().sectors;
    }
    ports.push_back(shown);
  }
  for (const auto& real : config_.real_ports) ports.push_back({real->base(), {}});
  return ports;
}

void SimulatedPc::settle_pause() {
  if (vcd_ != nullptr) vcd_->pause(REAL_SETTLE_PAUSE);
  if (real_pauses_) real_pause(REAL_SETTLE_PAUSE);
}

void SimulatedPc::slow_interrupt_window() {
  if (vcd_ != nullptr) vcd_->pause(REAL_INTERRUPT_WINDOW);
  if (real_pauses_) real_interrupt_window();
}

// Called after the bus access, so a simulated port's latches already hold a value just written.
void SimulatedPc::vcd_access(uint16_t address, uint8_t value, bool write) {
  if (const PrinterPort* port = bus_.port_at(address)) {
    for (std::size_t i = 0; i < attached_.size(); ++i) {
      if (attached_[i].port.get() != port) continue;
      vcd_->access(i, {port->data(), port->control(), port->status()});
      return;
    }
  }
  for (std::size_t i = 0; i < config_.real_ports.size(); ++i) {
    const PpdevPort& real = *config_.real_ports[i];
    if (!real.covers(address)) continue;
    // A real port is standard only: data, status, control.
    PortLatches& latches = real_latches_[i];
    // A real port's registers are not read again for the VCD; its latches are pieced together from
    // the accesses seen. With base 378h, a write to 37Ah has offset 2 and updates control, while
    // data and status keep their last known values.
    const auto offset = static_cast<uint16_t>(address - real.base());
    if (write && offset == 0) latches.data = value;
    if (write && offset == 2) latches.control = value;
    if (!write && offset == 1) latches.status = value;
    vcd_->access(attached_.size() + i, latches);
    return;
  }
  vcd_->idle_access();
}

// The fallback needs vcd_steps_ to be filled, as set_vcd does; on an empty vector the subtraction
// would wrap around.
std::size_t SimulatedPc::vcd_port_index(uint16_t base) const {
  for (std::size_t i = 0; i < attached_.size(); ++i) {
    if (attached_[i].port->base() == base) return i;
  }
  for (std::size_t i = 0; i < config_.real_ports.size(); ++i) {
    if (config_.real_ports[i]->base() == base) return attached_.size() + i;
  }
  return vcd_steps_.size() - 1;
}

// Null tells the link to make each access separately. A VCD is tested first, so steps are marked
// even with fused_link off.
platform::FusedPort* SimulatedPc::fused_port(uint16_t base, platform::PortLayout layout) {
  // The link's calls mark its steps in the VCD, and make every access apart.
  if (vcd_ != nullptr) return vcd_steps_[vcd_port_index(base)].get();
  if (!config_.fused_link) return nullptr;
  for (Attached& a : attached_) {
    if (a.port->base() != base) continue;
    // Only a port wired as the link expects, that decodes all three of its
    // registers (no port attached before it overlaps).
    if (!a.sequences || a.port->layout() != layout) return nullptr;
    // If an earlier port at 37Ah overlaps one at 378h, the third address belongs to the earlier
    // port, and a fused sequence would drive the wrong one.
    for (uint16_t offset = 0; offset < 3; ++offset) {
      if (bus_.port_at(static_cast<uint16_t>(base + offset)) != a.port.get()) return nullptr;
    }
    return a.sequences.get();
  }
  return nullptr;
}

void SimulatedPc::real_interrupt_window() {
  // For the interrupts a real machine has pending.
  for (auto& real : config_.real_ports) real->interrupt_window();
  real_pause(REAL_INTERRUPT_WINDOW);
}

// Reached once in 256 polls, which keeps clock reads rare. The counter restarts even if the turn
// is not yet due.
void SimulatedPc::host_turn_if_due() {
  polls_since_clock_check_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_host_turn_) return;
  next_host_turn_ = now + HOST_TURN_INTERVAL;
  if (console_) console_->flush();
  if (wait_display_) wait_display_->show_changes();
  // A Ctrl-C among the typed keys throws from here, through the poll's interrupts_enable and out
  // of the program.
  if (keyboard_.take_typed_keys()) control_c_break();
}

void SimulatedPc::finish_hand_backs() {
  for (Attached& a : attached_) {
    if (a.drive) a.drive->finish_hand_back();
  }
  for (auto& real : config_.real_ports) real->hand_back_final();
}

uint16_t SimulatedPc::memory_word(uint16_t segment, uint16_t offset) {
  return memory_.word(segment, offset);
}

void SimulatedPc::set_memory_word(uint16_t segment, uint16_t offset, uint16_t value) {
  memory_.set_word(segment, offset, value);
}

std::span<uint8_t> SimulatedPc::memory(uint16_t segment, uint32_t length) {
  return memory_.bytes(segment, length);
}

// The sync and the console flush must precede the throw, which leaves this function for good.
void SimulatedPc::end_run(RunEnded::Kind kind, uint8_t return_code) {
  finish_hand_backs();
  if (console_) console_->flush();
  throw RunEnded{kind, return_code};
}

void SimulatedPc::control_c_break() {
  // DOS's default break handling: "^C", a new line, and the program ends.
  for (uint8_t c : {uint8_t{'^'}, uint8_t{'C'}, uint8_t{'\r'}, uint8_t{'\n'}}) console_out(c);
  end_run(RunEnded::Kind::control_c, 0);
}

void SimulatedPc::processor_reset() { end_run(RunEnded::Kind::processor_reset, 0); }
void SimulatedPc::bios_bootstrap() { end_run(RunEnded::Kind::bootstrap, 0); }
void SimulatedPc::dos_terminate(uint8_t return_code) {
  end_run(RunEnded::Kind::terminate, return_code);
}
void SimulatedPc::dos_terminate_plain() { end_run(RunEnded::Kind::terminate_plain, 0); }

void SimulatedPc::bios_set_cursor(uint8_t row, uint8_t column) { screen_.set_cursor(row, column); }

void SimulatedPc::bios_write_char(uint8_t character, uint8_t attribute) {
  screen_.write_char(character, attribute);
}

void SimulatedPc::bios_scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                                 uint8_t bottom, uint8_t right) {
  screen_.scroll_up(lines, attribute, top, left, bottom, right);
}

// Only DOS output passes here; characters written through the BIOS calls reach the screen but not
// the sink.
void SimulatedPc::console_out(uint8_t character) {
  screen_.teletype(character);
  if (console_) console_->put(character);
}

void SimulatedPc::dos_print(std::span<const uint8_t> text) {
  for (uint8_t c : text) {
    // DOS strings end at '$', which is not printed; without one the whole span is.
    if (c == '$') break;
    console_out(c);
  }
}

void SimulatedPc::dos_put_char(uint8_t character) { console_out(character); }

// The read may wait for the user, so written sectors are synced and pending output is shown first.
// Ctrl-C is tested before the echo and ends the run. A key of 0 is not echoed: DOS returns it
// ahead of an extended key's scan code.
uint8_t SimulatedPc::read_key_checked(bool flush_first, bool echo) {
  finish_hand_backs();
  if (console_) console_->flush();
  if (flush_first) keyboard_.flush();
  const uint8_t key = keyboard_.read();
  if (key == CTRL_C) {
    control_c_break();
  }
  if (echo && key != 0) console_out(key);
  return key;
}

uint8_t SimulatedPc::dos_read_key() { return read_key_checked(false, false); }
uint8_t SimulatedPc::dos_read_key_echo() { return read_key_checked(false, true); }
uint8_t SimulatedPc::dos_flush_and_read_key(uint8_t function) {
  // Function 01h is DOS's read with echo; any other value reads without one.
  return read_key_checked(true, function == 0x01);
}

platform::DosResult<uint16_t> SimulatedPc::dos_create(std::string_view path, uint8_t attribute) {
  return files_.create(path, attribute);
}
platform::DosResult<uint16_t> SimulatedPc::dos_open_read(std::string_view path) {
  return files_.open_read(path);
}
platform::DosResult<uint16_t> SimulatedPc::dos_open_write(std::string_view path) {
  return files_.open_write(path);
}
platform::DosResult<uint16_t> SimulatedPc::dos_read(uint16_t handle, std::span<uint8_t> buffer) {
  return files_.read(handle, buffer);
}
platform::DosResult<uint16_t> SimulatedPc::dos_write(uint16_t handle,
                                                     std::span<const uint8_t> data) {
  return files_.write(handle, data);
}
platform::DosResult<uint32_t> SimulatedPc::dos_seek(uint16_t handle, platform::SeekOrigin origin,
                                                    int32_t offset) {
  return files_.seek(handle, origin, offset);
}
uint16_t SimulatedPc::dos_close(uint16_t handle) { return files_.close(handle); }
platform::DosResult<platform::DosFileStamp> SimulatedPc::dos_file_stamp(uint16_t handle) {
  return files_.file_stamp(handle);
}
uint16_t SimulatedPc::dos_set_file_stamp(uint16_t handle, platform::DosFileStamp stamp) {
  return files_.set_file_stamp(handle, stamp);
}
// Sizes are in paragraphs of 16 bytes, so 10h asks for 256 bytes. The blocks come from the same
// memory_ in which the constructor created the program's own.
platform::DosResult<uint16_t> SimulatedPc::dos_allocate(uint16_t paragraphs) {
  return memory_.allocate(paragraphs);
}
uint16_t SimulatedPc::dos_free(uint16_t segment) { return memory_.free(segment); }
platform::DosResult<uint16_t> SimulatedPc::dos_resize(uint16_t segment, uint16_t paragraphs) {
  return memory_.resize(segment, paragraphs);
}

}  // namespace kbox::machine
