// Running the partitioning utility to its end from a key script on a
// simulated machine, for program tests: the final screen, the exit, and the
// image's bytes afterwards.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/key_script.h"
#include "machine/run_to_end.h"
#include "machine/simulated_pc.h"
#include "machine/trace.h"
#include "partitioner/carve.h"
#include "support/machine_fixture.h"
#include "support/temp_dir.h"

namespace kbox::test {

struct CarveOutcome : ProgramEnd {
  std::string screen;          ///< the final screen, one line per row
  uint64_t restart_flag = 0;   ///< the warm-boot word at 0040:0072h afterwards
  uint64_t port_accesses = 0;  ///< as the machine counted them
  std::string trace;           ///< the protocol trace, when `traced`
};

class CarveMachine {
 public:
  /// One drive at 378h unless `ports` says otherwise.
  explicit CarveMachine(machine::DriveSettings settings = {}) { settings_.push_back(settings); }

  std::string image(size_t i = 0) const { return dir_.file("disk" + std::to_string(i) + ".img"); }

  /// Builds a fresh machine on the same images and runs carve with `keys`.
  template <partitioner::Edition E = partitioner::STANDARD_EDITION>
  CarveOutcome run(const std::string& keys, const std::string& tail = "",
                   const std::vector<uint16_t>& ports = {0x378}, uint8_t dos_major = 5,
                   uint8_t dos_minor = 0) {
    machine::MachineConfig config;
    config.strict = true;
    config.dos = {dos_major, dos_minor};
    config.command_tail.assign(tail.begin(), tail.end());
    config.screen_columns = E.screen_columns;
    config.port_word = port_word;
    config.fused_link = fused_link;
    for (size_t i = 0; i < ports.size(); ++i) {
      const machine::DriveSettings& s = settings_[std::min(i, settings_.size() - 1)];
      config.ports.push_back(drive_port(ports[i], image(i), s, layout));
    }
    machine::SimulatedPc pc(std::move(config));
    if (!ahead.empty()) pc.keyboard().type_ahead(host::parse_key_script(ahead, false).value());
    const host::KeyScript script = host::parse_key_script(keys, false);
    EXPECT_TRUE(script.ok()) << script.error().message;
    host::ScriptKeySource source(script.ok() ? *script : std::vector<uint8_t>{});
    pc.keyboard().set_source(&source);
    CarveOutcome out;
    char* trace_text = nullptr;
    size_t trace_size = 0;
    std::FILE* trace_stream = traced ? open_memstream(&trace_text, &trace_size) : nullptr;
    std::optional<machine::Trace> trace;
    if (trace_stream != nullptr) {
      trace.emplace(trace_stream);
      pc.set_trace(&*trace);
    }
    const machine::RunEnd end = machine::run_to_end(pc, [](platform::Platform& platform) {
      partitioner::Carve<E> carve(platform);
      partitioner::run_carve(carve);
    });
    expect_no_failure(end);
    out.take_end(end);
    out.screen = pc.screen().dump_text();
    out.restart_flag = pc.memory_word(0x40, 0x72);
    out.port_accesses = pc.port_accesses();
    if (trace_stream != nullptr) {
      pc.set_trace(nullptr);
      trace.reset();
      std::fclose(trace_stream);
      out.trace.assign(trace_text, trace_size);
      std::free(trace_text);
    }
    return out;
  }

  void set_drives(std::vector<machine::DriveSettings> settings) { settings_ = std::move(settings); }

  /// Layout of every port, the low-memory port word, keys typed before the
  /// program starts.
  machine::PortLayout layout = machine::PortLayout::standard;
  bool fused_link = true;  ///< the machine's fused link sequences
  bool traced = false;     ///< keep the protocol trace in the outcome
  uint16_t port_word = 0;
  std::string ahead;

  std::array<uint8_t, 512> sector(uint32_t lba, size_t drive = 0) const {
    std::array<uint8_t, 512> s{};
    std::ifstream in(image(drive), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(lba) * 512);
    in.read(reinterpret_cast<char*>(s.data()), 512);
    return s;
  }
  void write_sector(uint32_t lba, const std::array<uint8_t, 512>& s, size_t drive = 0) const {
    std::fstream io(image(drive), std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(lba) * 512);
    io.write(reinterpret_cast<const char*>(s.data()), 512);
  }

 private:
  TempDir dir_;
  std::vector<machine::DriveSettings> settings_;
};

/// Rows `first` to `last` of a screen dump.
inline std::string rows(const std::string& screen, int first, int last) {
  std::string out;
  int row = 0;
  size_t start = 0;
  while (start <= screen.size() && row <= last) {
    const size_t end = screen.find('\n', start);
    if (row >= first) out += screen.substr(start, end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
    ++row;
  }
  return out;
}

inline uint32_t le32(const std::array<uint8_t, 512>& s, size_t at) {
  return uint32_t{s[at]} | uint32_t{s[at + 1]} << 8 | uint32_t{s[at + 2]} << 16 |
         uint32_t{s[at + 3]} << 24;
}
inline uint16_t le16(const std::array<uint8_t, 512>& s, size_t at) {
  return static_cast<uint16_t>(s[at] | s[at + 1] << 8);
}

}  // namespace kbox::test
