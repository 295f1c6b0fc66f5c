// The simulated PC behind a platform that keeps what the screen showed:
// a copy of the screen before every clear, so that a message shown for a
// moment (until the next screen is drawn) can still be looked for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "machine/simulated_pc.h"
#include "platform/platform.h"

namespace kbox::test {

// Sits between a program under test and the simulated machine, passing each platform call on with
// its arguments and result unchanged. The one call that does more is the BIOS scroll, which first
// stores the text of the whole screen. run_program hands this object to the program but sets up
// keyboard and console on the machine itself, and reads the final screen there too. After the run
// it copies the stored screens into ProgramRun, where was_shown searches them along with the final
// screen and the console text.
class WatchedPc final : public platform::Platform {
 public:
  // Keeps a reference, not a copy, so the machine must outlive this object; run_program declares
  // the machine first for that reason.
  explicit WatchedPc(machine::SimulatedPc& pc) : pc_(pc) {}

  /// Screens as they stood before each clear, oldest first.
  [[nodiscard]] const std::vector<std::string>& screens_before_clears() const { return shown_; }

  uint8_t port_in(uint16_t address) override { return pc_.port_in(address); }
  void port_out(uint16_t address, uint8_t value) override { pc_.port_out(address, value); }
  void io_delay() override { pc_.io_delay(); }
  void interrupts_enable() override { pc_.interrupts_enable(); }
  void interrupts_disable() override { pc_.interrupts_disable(); }
  uint16_t memory_word(uint16_t segment, uint16_t offset) override {
    return pc_.memory_word(segment, offset);
  }
  void set_memory_word(uint16_t segment, uint16_t offset, uint16_t value) override {
    pc_.set_memory_word(segment, offset, value);
  }
  // The span comes straight from the machine, so what the program writes through it does not pass
  // through this class and stores no screen.
  std::span<uint8_t> memory(uint16_t segment, uint32_t length) override {
    return pc_.memory(segment, length);
  }
  // Like the other [[noreturn]] overrides, this relies on the machine's call not coming back:
  // returning from here would be undefined behaviour.
  [[noreturn]] void processor_reset() override { pc_.processor_reset(); }
  [[noreturn]] void bios_bootstrap() override { pc_.bios_bootstrap(); }
  void bios_set_cursor(uint8_t row, uint8_t column) override { pc_.bios_set_cursor(row, column); }
  void bios_write_char(uint8_t character, uint8_t attribute) override {
    pc_.bios_write_char(character, attribute);
  }
  void bios_scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left, uint8_t bottom,
                      uint8_t right) override {
    // The copy has to come before the scroll. If "Read error" is on the screen and the scroll
    // wipes it, a copy taken afterwards would lack it and was_shown would miss it. Neither the
    // line count nor the window is looked at, so a scroll of one line or of part of the screen
    // also adds a full copy.
    shown_.push_back(pc_.screen().dump_text());
    pc_.bios_scroll_up(lines, attribute, top, left, bottom, right);
  }
  platform::DosVersion dos_version() override { return pc_.dos_version(); }
  uint16_t dos_psp_segment() override { return pc_.dos_psp_segment(); }
  void dos_print(std::span<const uint8_t> text) override { pc_.dos_print(text); }
  void dos_put_char(uint8_t character) override { pc_.dos_put_char(character); }
  uint8_t dos_read_key() override { return pc_.dos_read_key(); }
  uint8_t dos_read_key_echo() override { return pc_.dos_read_key_echo(); }
  uint8_t dos_flush_and_read_key(uint8_t function) override {
    return pc_.dos_flush_and_read_key(function);
  }
  uint8_t dos_current_drive() override { return pc_.dos_current_drive(); }
  platform::DosTime dos_time() override { return pc_.dos_time(); }
  platform::DosResult<uint16_t> dos_create(std::string_view path, uint8_t attribute) override {
    return pc_.dos_create(path, attribute);
  }
  platform::DosResult<uint16_t> dos_open_read(std::string_view path) override {
    return pc_.dos_open_read(path);
  }
  platform::DosResult<uint16_t> dos_open_write(std::string_view path) override {
    return pc_.dos_open_write(path);
  }
  platform::DosResult<uint16_t> dos_read(uint16_t handle, std::span<uint8_t> buffer) override {
    return pc_.dos_read(handle, buffer);
  }
  platform::DosResult<uint16_t> dos_write(uint16_t handle, std::span<const uint8_t> data) override {
    return pc_.dos_write(handle, data);
  }
  platform::DosResult<uint32_t> dos_seek(uint16_t handle, platform::SeekOrigin origin,
                                         int32_t offset) override {
    return pc_.dos_seek(handle, origin, offset);
  }
  uint16_t dos_close(uint16_t handle) override { return pc_.dos_close(handle); }
  platform::DosResult<platform::DosFileStamp> dos_file_stamp(uint16_t handle) override {
    return pc_.dos_file_stamp(handle);
  }
  uint16_t dos_set_file_stamp(uint16_t handle, platform::DosFileStamp stamp) override {
    return pc_.dos_set_file_stamp(handle, stamp);
  }
  platform::DosResult<uint16_t> dos_allocate(uint16_t paragraphs) override {
    return pc_.dos_allocate(paragraphs);
  }
  uint16_t dos_free(uint16_t segment) override { return pc_.dos_free(segment); }
  platform::DosResult<uint16_t> dos_resize(uint16_t segment, uint16_t paragraphs) override {
    return pc_.dos_resize(segment, paragraphs);
  }
  [[noreturn]] void dos_terminate(uint8_t return_code) override { pc_.dos_terminate(return_code); }
  [[noreturn]] void dos_terminate_plain() override { pc_.dos_terminate_plain(); }

 private:
  machine::SimulatedPc& pc_;
  // Grows by one entry per scroll and is not emptied during a run. What is drawn after the last
  // scroll is not in here.
  std::vector<std::string> shown_;
};

}  // namespace kbox::test
