// The simulated PC: printer ports with adapters and drives on an I/O bus,
// conventional memory with the BIOS data area and the DOS arena, a text
// screen, a keyboard, DOS drives on host folders and a clock, behind the
// platform interface the programs call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "machine/adapter.h"
#include "machine/ata_drive.h"
#include "machine/clock.h"
#include "machine/disk_image.h"
#include "machine/dos_files.h"
#include "machine/io_bus.h"
#include "machine/keyboard.h"
#include "machine/memory.h"
#include "machine/port_sequences.h"
#include "machine/ppdev_port.h"
#include "machine/printer_port.h"
#include "machine/run_end.h"
#include "machine/text_screen.h"
#include "machine/vcd.h"
#include "machine/wait_display.h"
#include "platform/fused_port.h"
#include "platform/platform.h"

namespace kbox::machine {

class Trace;

/// Where DOS console output goes besides the screen: standard output for the
/// console programs.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void put(uint8_t character) = 0;
  /// Called before the program waits for a key and when the run ends.
  virtual void flush() = 0;
};

/// One printer port and what hangs off it.
struct PortSetup {
  enum class Device : uint8_t { nothing, adapter, drive };
  uint16_t base = 0x378;
  PortLayout layout = PortLayout::standard;
  Device device = Device::nothing;
  std::unique_ptr<DiskImage> image;  ///< Device::drive only
  DriveSettings drive;               ///< Device::drive only
};

struct MachineConfig {
  std::vector<PortSetup> ports;
  /// Real printer ports, claimed already; the machine owns them from now on.
  std::vector<std::unique_ptr<PpdevPort>> real_ports;
  std::array<uint16_t, 3> bios_lpt{};  ///< LPT1-LPT3 at 0040:0008h; 0 = none
  uint16_t port_word = 0;              ///< the word at 0000:0028h
  platform::DosVersion dos{5, 0};
  uint32_t memory_kb = MAX_MEMORY_KB;
  std::optional<uint32_t> time_reads_per_second;  ///< a virtual clock when set
  uint8_t screen_columns = 80;
  uint8_t screen_rows = 25;
  std::vector<uint8_t> command_tail;  ///< the characters, without length byte or CR
  bool strict = false;                ///< adapters throw on a protocol breach
  /// The link's hot sequences applied in one call each where that cannot
  /// differ from their separate accesses (off: every access on its own).
  bool fused_link = true;
};

class SimulatedPc final : public platform::Platform {
 public:
  /// Paragraphs the loaded program's block must at least hold.
  static constexpr uint16_t PROGRAM_PARAGRAPHS = 0x10;

  explicit SimulatedPc(MachineConfig config);
  ~SimulatedPc() override;
  SimulatedPc(const SimulatedPc&) = delete;
  SimulatedPc& operator=(const SimulatedPc&) = delete;

  TextScreen& screen() { return screen_; }
  Keyboard& keyboard() { return keyboard_; }
  DosFiles& files() { return files_; }
  Memory& conventional_memory() { return memory_; }
  IoBus& bus() { return bus_; }
  /// The drive on the port at `base`, if any.
  AtaDrive* drive_at(uint16_t base);
  /// Console output also goes to `sink` (null: the screen only).
  void set_console(ConsoleSink* sink) { console_ = sink; }
  void set_trace(Trace* trace);
  /// The ports' lines and the link's steps go to `vcd` (null: nowhere), in
  /// the order of `port_bases`. While one is recorded the link's sequences
  /// are never fused: every access reaches it.
  void set_vcd(Vcd* vcd);
  /// The simulated ports as they are now, then the real ports (whose
  /// registers are not read for it).
  [[nodiscard]] std::vector<Vcd::Port> vcd_ports() const;
  [[nodiscard]] bool has_real_ports() const { return !config_.real_ports.empty(); }
  /// Makes every written sector durable; false when a sync failed.
  bool flush_images();
  /// Disables the adapter on every port (control bit 2 set), as a program's
  /// link release does: for a run that ends in the middle of a transfer.
  void release_ports();
  [[nodiscard]] bool interrupts_enabled() const { return interrupts_enabled_; }
  /// Shown while the program waits on the drive (null: nothing to show).
  void set_wait_display(WaitDisplay* display) { wait_display_ = display; }

  /// Polls between which the clock is looked at for the host's turn.
  static constexpr uint32_t POLLS_PER_CLOCK_CHECK = 256;
  /// At most this long between two turns of the host while the program polls.
  static constexpr std::chrono::milliseconds HOST_TURN_INTERVAL{40};
  /// The interrupt window of a poll: the link has handed the port back.
  /// Every so often it is the host's turn: console output and the screen
  /// are brought up to date and the keys typed meanwhile reach the
  /// type-ahead buffer; a Ctrl-C among them ends the run, as a break does.
  void interrupt_window() {
    if (++polls_since_clock_check_ >= POLLS_PER_CLOCK_CHECK) host_turn_if_due();
  }
  /// Port reads and writes of the programs so far, fused ones included.
  [[nodiscard]] uint64_t port_accesses() const { return port_accesses_; }

  // platform::Platform
  uint8_t port_in(uint16_t address) override {
    ++port_accesses_;
    const uint8_t value = bus_.read(address);
    if (vcd_ != nullptr) [[unlikely]] vcd_access(address, value, false);
    return value;
  }
  void port_out(uint16_t address, uint8_t value) override {
    ++port_accesses_;
    bus_.write(address, value);
    if (vcd_ != nullptr) [[unlikely]] vcd_access(address, value, true);
  }
  platform::FusedPort* fused_port(uint16_t base, platform::PortLayout layout) override;
  void io_delay() override {
    if (slow_pauses_) [[unlikely]] settle_pause();
  }
  /// `count` settle pauses at once, for the fused sequences: on the
  /// simulated port alone they cost nothing, not even a test per pause.
  void io_delays(uint32_t count) {
    if (!slow_pauses_) return;
    for (uint32_t i = 0; i < count; ++i) settle_pause();
  }
  /// Every poll's interrupt window passes here: the loop is inline.
  void interrupts_enable() override {
    // The link hands the port back for the interrupt window of every poll;
    // that is no hand-back worth a sync.
    for (Attached& a : attached_) {
      if (a.drive) a.drive->cancel_hand_back();
    }
    interrupts_enabled_ = true;
    if (slow_pauses_) [[unlikely]] slow_interrupt_window();
    interrupt_window();
  }
  void interrupts_disable() override { interrupts_enabled_ = false; }
  uint16_t memory_word(uint16_t segment, uint16_t offset) override;
  void set_memory_word(uint16_t segment, uint16_t offset, uint16_t value) override;
  std::span<uint8_t> memory(uint16_t segment, uint32_t length) override;
  [[noreturn]] void processor_reset() override;
  [[noreturn]] void bios_bootstrap() override;
  void bios_set_cursor(uint8_t row, uint8_t column) override;
  void bios_write_char(uint8_t character, uint8_t attribute) override;
  void bios_scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left, uint8_t bottom,
                      uint8_t right) override;
  platform::DosVersion dos_version() override { return config_.dos; }
  uint16_t dos_psp_segment() override { return memory_.psp_segment(); }
  void dos_print(std::span<const uint8_t> text) override;
  void dos_put_char(uint8_t character) override;
  uint8_t dos_read_key() override;
  uint8_t dos_read_key_echo() override;
  uint8_t dos_flush_and_read_key(uint8_t function) override;
  uint8_t dos_current_drive() override { return files_.current(); }
  platform::DosTime dos_time() override { return clock_.now(); }
  platform::DosResult<uint16_t> dos_create(std::string_view path, uint8_t attribute) override;
  platform::DosResult<uint16_t> dos_open_read(std::string_view path) override;
  platform::DosResult<uint16_t> dos_open_write(std::string_view path) override;
  platform::DosResult<uint16_t> dos_read(uint16_t handle, std::span<uint8_t> buffer) override;
  platform::DosResult<uint16_t> dos_write(uint16_t handle, std::span<const uint8_t> data) override;
  platform::DosResult<uint32_t> dos_seek(uint16_t handle, platform::SeekOrigin origin,
                                         int32_t offset) override;
  uint16_t dos_close(uint16_t handle) override;
  platform::DosResult<platform::DosFileStamp> dos_file_stamp(uint16_t handle) override;
  uint16_t dos_set_file_stamp(uint16_t handle, platform::DosFileStamp stamp) override;
  platform::DosResult<uint16_t> dos_allocate(uint16_t paragraphs) override;
  uint16_t dos_free(uint16_t segment) override;
  platform::DosResult<uint16_t> dos_resize(uint16_t segment, uint16_t paragraphs) override;
  [[noreturn]] void dos_terminate(uint8_t return_code) override;
  [[noreturn]] void dos_terminate_plain() override;

 private:
  friend class PortSequences;

  struct Attached {
    std::unique_ptr<DiskImage> image;
    std::unique_ptr<AtaDrive> drive;
    std::unique_ptr<Adapter> adapter;
    std::unique_ptr<PrinterPort> port;
    std::unique_ptr<PortSequences> sequences;  ///< ports with an adapter
  };

  uint8_t read_key_checked(bool flush_first, bool echo);
  void host_turn_if_due();
  /// A real port's interrupt window, as long as the original's.
  void real_interrupt_window();
  /// The pauses that take time: on a real port, or in a VCD.
  void settle_pause();
  void slow_interrupt_window();
  void vcd_access(uint16_t address, uint8_t value, bool write);
  /// The VCD's index of the port at `base`; the last of vcd_steps_ for none.
  [[nodiscard]] std::size_t vcd_port_index(uint16_t base) const;
  [[noreturn]] void control_c_break();
  /// Syncs what was written before the port was last handed back.
  void finish_hand_backs();
  [[noreturn]] void end_run(RunEnded::Kind kind, uint8_t return_code);
  void console_out(uint8_t character);

  MachineConfig config_;
  std::vector<Attached> attached_;
  IoBus bus_;
  Memory memory_;
  DosFiles files_;
  Clock clock_;
  TextScreen screen_;
  Keyboard keyboard_;
  ConsoleSink* console_ = nullptr;
  bool interrupts_enabled_ = true;
  WaitDisplay* wait_display_ = nullptr;
  uint32_t polls_since_clock_check_ = 0;
  std::chrono::steady_clock::time_point next_host_turn_{};
  bool real_pauses_ = false;  ///< a real port is attached: the pauses take real time
  bool slow_pauses_ = false;  ///< real pauses, or a VCD that counts them
  Vcd* vcd_ = nullptr;
  /// Each port's, in the VCD's order, then one for a link on no port.
  std::vector<std::unique_ptr<VcdSteps>> vcd_steps_;
  std::vector<PortLatches> real_latches_;  ///< the real ports' registers as last accessed
  uint64_t port_accesses_ = 0;
};

}  // namespace kbox::machine
