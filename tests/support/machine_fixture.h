// Building simulated PCs for tests: temporary disk images, ports with drives,
// and running a program to its end with its console output captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "machine/cp437.h"
#include "machine/run_to_end.h"
#include "machine/simulated_pc.h"

namespace kbox::test {

inline machine::PortSetup drive_port(uint16_t base, const std::string& image_path,
                                     machine::DriveSettings settings = {},
                                     machine::PortLayout layout = machine::PortLayout::standard) {
  machine::PortSetup p;
  p.base = base;
  p.layout = layout;
  p.device = machine::PortSetup::Device::drive;
  const uint64_t sectors = uint64_t{settings.cylinders} * settings.heads * settings.sectors;
  auto opened = machine::DiskImage::create(image_path, sectors);
  EXPECT_TRUE(opened) << opened.error().message;
  if (opened) p.image = std::move(opened->image);
  if (settings.model.empty()) settings.model = "KESTREL BOX ATA DRIVE";
  if (settings.serial.empty()) settings.serial = "KB0001";
  p.drive = std::move(settings);
  return p;
}

inline machine::PortSetup bare_port(uint16_t base, bool adapter,
                                    machine::PortLayout layout = machine::PortLayout::standard) {
  machine::PortSetup p;
  p.base = base;
  p.layout = layout;
  p.device = adapter ? machine::PortSetup::Device::adapter : machine::PortSetup::Device::nothing;
  return p;
}

/// Collects console output as code page 437 bytes.
class CapturedConsole final : public machine::ConsoleSink {
 public:
  void put(uint8_t c) override { bytes.push_back(static_cast<char>(c)); }
  void flush() override {}
  std::string bytes;
  /// The output as UTF-8 with the CRs dropped, for readable expectations.
  std::string text() const {
    std::string out;
    for (char c : bytes) {
      if (c == '\n') {
        out += '\n';
      } else if (c != '\r') {
        machine::append_utf8(out, static_cast<uint8_t>(c));
      }
    }
    return out;
  }
};

/// How a run ended, as the tests look at it.
struct ProgramEnd {
  bool ended = false;         ///< through DOS (or a restart)
  bool keys_ran_out = false;  ///< stopped at a prompt with no keys left
  machine::RunEnded::Kind kind = machine::RunEnded::Kind::terminate;
  int return_code = -1;

  void take_end(const machine::RunEnd& end) {
    ended = end.way == machine::RunEnd::Way::ended;
    keys_ran_out = end.way == machine::RunEnd::Way::keys_exhausted;
    if (ended) {
      kind = end.ended.kind;
      return_code = end.ended.return_code;
    }
  }
};

struct RunOutcome : ProgramEnd {
  std::string output;  ///< console text, UTF-8, no CRs
  std::string raw;     ///< console bytes as DOS wrote them
};

/// The end of a run as the tests look at it: a program that returns, or a
/// machine that fails under it, fails the test.
inline void expect_no_failure(const machine::RunEnd& end) {
  if (end.way == machine::RunEnd::Way::returned) {
    ADD_FAILURE() << "the program returned without ending through DOS";
  } else if (end.way == machine::RunEnd::Way::failed) {
    ADD_FAILURE() << end.error.message;
  }
}

/// Runs `program` on `pc` until it ends through the platform or at a key
/// the script does not have.
inline RunOutcome run_to_end(machine::SimulatedPc& pc, const machine::ProgramBody& program) {
  CapturedConsole console;
  pc.set_console(&console);
  const machine::RunEnd end = machine::run_to_end(pc, program);
  pc.set_console(nullptr);
  expect_no_failure(end);
  RunOutcome outcome;
  outcome.take_end(end);
  outcome.output = console.text();
  outcome.raw = console.bytes;
  return outcome;
}

}  // namespace kbox::test
