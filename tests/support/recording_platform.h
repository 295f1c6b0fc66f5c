// A platform that records every port access, pause and interrupt-flag change,
// for tests that check the exact sequences the link sends. Port reads are
// answered by a function the test sets.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kbox::test {

struct PortEvent {
  enum class Kind : uint8_t { out, in, delay, sti, cli };
  Kind kind = Kind::out;
  uint16_t address = 0;
  uint8_t value = 0;
  bool operator==(const PortEvent&) const = default;
};

inline PortEvent out(uint16_t address, uint8_t value) {
  return {PortEvent::Kind::out, address, value};
}
inline PortEvent in(uint16_t address, uint8_t value) { return {PortEvent::Kind::in, address, value}; }
inline PortEvent delay() { return {PortEvent::Kind::delay, 0, 0}; }

class RecordingPlatform : public platform::Platform {
 public:
  std::vector<PortEvent> events;
  std::function<uint8_t(uint16_t)> on_in = [](uint16_t) { return uint8_t{0xFF}; };
  /// Optional second device that sees every access (e.g. a simulated port).
  std::function<void(uint16_t, uint8_t)> on_out;
  bool recording = true;

  uint8_t port_in(uint16_t address) override {
    const uint8_t v = on_in(address);
    if (recording) events.push_back(in(address, v));
    return v;
  }
  void port_out(uint16_t address, uint8_t value) override {
    if (on_out) on_out(address, value);
    if (recording) events.push_back(out(address, value));
  }
  void io_delay() override {
    if (recording) events.push_back(delay());
  }
  void interrupts_enable() override {
    if (recording) events.push_back({PortEvent::Kind::sti, 0, 0});
  }
  void interrupts_disable() override {
    if (recording) events.push_back({PortEvent::Kind::cli, 0, 0});
  }

  /// Only the writes, as (address, value) pairs, for compact expectations.
  std::vector<PortEvent> writes() const {
    std::vector<PortEvent> w;
    for (const auto& e : events)
      if (e.kind == PortEvent::Kind::out) w.push_back(e);
    return w;
  }

  // Everything else is unused by the link.
  uint16_t memory_word(uint16_t, uint16_t) override { return 0; }
  void set_memory_word(uint16_t, uint16_t, uint16_t) override {}
  std::span<uint8_t> memory(uint16_t, uint32_t) override { return {}; }
  [[noreturn]] void processor_reset() override { std::abort(); }
  [[noreturn]] void bios_bootstrap() override { std::abort(); }
  void bios_set_cursor(uint8_t, uint8_t) override {}
  void bios_write_char(uint8_t, uint8_t) override {}
  void bios_scroll_up(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) override {}
  platform::DosVersion dos_version() override { return {5, 0}; }
  uint16_t dos_psp_segment() override { return 0; }
  void dos_print(std::span<const uint8_t>) override {}
  void dos_put_char(uint8_t) override {}
  uint8_t dos_read_key() override { return 0x1B; }
  uint8_t dos_read_key_echo() override { return 0x1B; }
  uint8_t dos_flush_and_read_key(uint8_t) override { return 0x1B; }
  uint8_t dos_current_drive() override { return 0; }
  platform::DosTime dos_time() override { return {}; }
  platform::DosResult<uint16_t> dos_create(std::string_view, uint8_t) override { return fail<uint16_t>(); }
  platform::DosResult<uint16_t> dos_open_read(std::string_view) override { return fail<uint16_t>(); }
  platform::DosResult<uint16_t> dos_open_write(std::string_view) override { return fail<uint16_t>(); }
  platform::DosResult<uint16_t> dos_read(uint16_t, std::span<uint8_t>) override { return fail<uint16_t>(); }
  platform::DosResult<uint16_t> dos_write(uint16_t, std::span<const uint8_t>) override {
    return fail<uint16_t>();
  }
  platform::DosResult<uint32_t> dos_seek(uint16_t, platform::SeekOrigin, int32_t) override {
    return fail<uint32_t>();
  }
  uint16_t dos_close(uint16_t) override { return platform::dos_error::INVALID_HANDLE; }
  platform::DosResult<platform::DosFileStamp> dos_file_stamp(uint16_t) override {
    return fail<platform::DosFileStamp>();
  }
  uint16_t dos_set_file_stamp(uint16_t, platform::DosFileStamp) override {
    return platform::dos_error::INVALID_HANDLE;
  }
  platform::DosResult<uint16_t> dos_allocate(uint16_t) override { return fail<uint16_t>(); }
  uint16_t dos_free(uint16_t) override { return platform::dos_error::INVALID_BLOCK; }
  platform::DosResult<uint16_t> dos_resize(uint16_t, uint16_t) override { return fail<uint16_t>(); }
  [[noreturn]] void dos_terminate(uint8_t) override { std::abort(); }
  [[noreturn]] void dos_terminate_plain() override { std::abort(); }

 private:
  template <typename T>
  static platform::DosResult<T> fail() {
    return {platform::dos_error::INVALID_FUNCTION, T{}};
  }
};

}  // namespace kbox::test
