// Runs CARVE, CARVE40 or PORTCHK to its end on a simulated PC with one drive
// on an image file the test prepared, from a key script, with strict
// adapters; keeps what the run showed, how it ended and the port's control
// register afterwards. Images are compared sector by sector around a run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/key_script.h"
#include "machine/run_to_end.h"
#include "machine/simulated_pc.h"
#include "partitioner/carve.h"
#include "portchk/portchk.h"
#include "reliability/watched_pc.h"
#include "support/machine_fixture.h"

namespace kbox::test {

enum class Program : uint8_t { carve, carve40, portchk };

inline const char* program_name(Program p) {
  switch (p) {
    case Program::carve: return "CARVE";
    case Program::carve40: return "CARVE40";
    default: return "PORTCHK";
  }
}

/// The disk every run here uses unless it says otherwise: 60 cylinders of
/// 4 heads and 17 sectors, 4080 sectors.
inline constexpr uint16_t CYLINDERS = 60, HEADS = 4, SECTORS = 17;
inline constexpr uint32_t SECTORS_PER_CYLINDER = uint32_t{HEADS} * SECTORS;
inline constexpr uint32_t DISK_SECTORS = CYLINDERS * SECTORS_PER_CYLINDER;
inline constexpr uint8_t FILL = 0xE5;  ///< every byte of a fresh image: any write shows

using Image = std::vector<uint8_t>;
using Sector = std::array<uint8_t, 512>;

inline Image read_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_image(const std::string& path, const Image& image) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
}

inline Image filled_image(uint32_t sectors = DISK_SECTORS) { return Image(sectors * 512u, FILL); }

inline Sector sector_of(const Image& image, uint32_t lba) {
  Sector s{};
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(lba) * 512, 512, s.begin());
  return s;
}

inline void put_sector(Image& image, uint32_t lba, const Sector& s) {
  std::copy(s.begin(), s.end(), image.begin() + static_cast<std::ptrdiff_t>(lba) * 512);
}

/// Sectors whose bytes differ between two images of the same size.
inline std::vector<uint32_t> changed_sectors(const Image& a, const Image& b) {
  std::vector<uint32_t> changed;
  const size_t sectors = std::min(a.size(), b.size()) / 512;
  for (size_t lba = 0; lba < sectors; ++lba) {
    if (!std::equal(a.begin() + static_cast<std::ptrdiff_t>(lba * 512),
                    a.begin() + static_cast<std::ptrdiff_t>(lba * 512 + 512),
                    b.begin() + static_cast<std::ptrdiff_t>(lba * 512))) {
      changed.push_back(static_cast<uint32_t>(lba));
    }
  }
  return changed;
}

struct ProgramRun : ProgramEnd {
  std::string breach;              ///< an adapter protocol breach, if one happened
  std::string screen;              ///< the final screen
  std::vector<std::string> shown;  ///< screens before each clear
  std::string console;             ///< DOS output as text (PORTCHK)
  std::string console_bytes;       ///< DOS output as DOS wrote it
  uint8_t control = 0;             ///< the port's control register after the run

  [[nodiscard]] bool was_shown(const std::string& text) const {
    if (screen.find(text) != std::string::npos || console.find(text) != std::string::npos) {
      return true;
    }
    return std::any_of(shown.begin(), shown.end(),
                       [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  /// Control bit 2 high: the adapter is disabled, the port is the printer's.
  [[nodiscard]] bool port_released() const { return (control & 0x04) != 0; }
};

inline uint16_t port_of(Program p) { return p == Program::carve40 ? 0x8078 : 0x378; }
inline machine::PortLayout layout_of(Program p) {
  return p == Program::carve40 ? machine::PortLayout::alternate : machine::PortLayout::standard;
}
inline uint16_t control_address(Program p) {
  return static_cast<uint16_t>(port_of(p) + (p == Program::carve40 ? 1 : 2));
}

namespace rig_detail {

/// Ends the test process when a run outlives its bound: a hang must fail,
/// not stall the suite. The bound is generous: a drive that stays busy makes
/// each wait run its full count of polls, slowly under the sanitizers.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "a program run did not end within %lld s: it hangs\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

inline void run_body(Program p, platform::Platform& pc) {
  switch (p) {
    case Program::carve: {
      partitioner::Carve<partitioner::STANDARD_EDITION> carve(pc);
      partitioner::run_carve(carve);
      break;
    }
    case Program::carve40: {
      partitioner::Carve<partitioner::FORTY_COLUMN_EDITION> carve(pc);
      partitioner::run_carve(carve);
      break;
    }
    case Program::portchk:
      portchk::Portchk(pc).run();
      break;
  }
}

}  // namespace rig_detail

/// Runs `p` on the image at `image_path` (attached as it is, never created)
/// with `drive` behind the adapter.
inline ProgramRun run_program(Program p, const std::string& image_path,
                              machine::DriveSettings drive, const std::string& keys,
                              const std::string& tail = "") {
  ProgramRun out;
  machine::MachineConfig config;
  config.strict = true;
  config.command_tail.assign(tail.begin(), tail.end());
  config.screen_columns = p == Program::carve40 ? 40 : 80;
  if (p == Program::portchk) config.bios_lpt = {0x378, 0, 0};
  machine::PortSetup port;
  port.base = port_of(p);
  port.layout = layout_of(p);
  port.device = machine::PortSetup::Device::drive;
  const uint64_t sectors = read_image(image_path).size() / 512;
  auto opened = machine::DiskImage::open(image_path, sectors);
  EXPECT_TRUE(opened) << opened.error().message;
  if (!opened) return out;
  port.image = std::move(opened->image);
  if (drive.model.empty()) drive.model = "KESTREL BOX ATA DRIVE";
  if (drive.serial.empty()) drive.serial = "KB0001";
  port.drive = std::move(drive);
  config.ports.push_back(std::move(port));

  machine::SimulatedPc pc(std::move(config));
  WatchedPc watched(pc);
  const host::KeyScript script = host::parse_key_script(keys, false);
  EXPECT_TRUE(script.ok()) << script.error().message;
  host::ScriptKeySource source(script.ok() ? *script : std::vector<uint8_t>{});
  pc.keyboard().set_source(&source);
  CapturedConsole console;
  pc.set_console(&console);
  const rig_detail::Watchdog watchdog(std::chrono::seconds(900));
  // The program sees the watching platform in front of the machine.
  const machine::RunEnd end =
      machine::run_to_end(pc, [&](platform::Platform&) { rig_detail::run_body(p, watched); });
  pc.set_console(nullptr);
  // A protocol breach is a finding the tests look at; any other failure
  // fails the test at once.
  const bool breach =
      end.way == machine::RunEnd::Way::failed && end.error.kind == machine::ErrorKind::software;
  if (breach) {
    out.breach = end.error.message;
  } else {
    expect_no_failure(end);
  }
  out.take_end(end);
  out.screen = pc.screen().dump_text();
  out.shown = watched.screens_before_clears();
  out.console = console.text();
  out.console_bytes = console.bytes;
  out.control = pc.port_in(control_address(p));
  return out;
}

}  // namespace kbox::test
