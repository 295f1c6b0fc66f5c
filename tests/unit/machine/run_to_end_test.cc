// Every way a run ends, as run_to_end gives it back; the port handed back to
// the printer when an image's file fails under the program.
#include "machine/run_to_end.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "machine/adapter.h"
#include "machine/simulated_pc.h"

namespace kbox::machine {
namespace {

constexpr uint16_t CONTROL = 0x37A;
constexpr uint8_t ADAPTER_OFF = 0x04;

SimulatedPc machine_with_an_adapter() {
  MachineConfig config;
  PortSetup port;
  port.device = PortSetup::Device::adapter;
  config.ports.push_back(std::move(port));
  return SimulatedPc(std::move(config));
}

TEST(RunToEnd, EveryEndIsAValue) {
  struct Case {
    const char* what;
    ProgramBody program;
    RunEnd::Way way;
    ErrorKind kind;       ///< Way::failed only
    std::string message;  ///< Way::failed only
  };
  const Case cases[] = {
      {"returned", [](platform::Platform&) {}, RunEnd::Way::returned, {}, ""},
      {"keys run out",
       [](platform::Platform& p) { (void)p.dos_read_key(); },
       RunEnd::Way::keys_exhausted,
       {},
       ""},
      {"breach", [](platform::Platform&) { throw ProtocolBreach("write strobe after 3 nibbles"); },
       RunEnd::Way::failed, ErrorKind::software,
       "adapter protocol breach: write strobe after 3 nibbles"},
      {"real port", [](platform::Platform&) { throw PortFailure("/dev/parport0: gone"); },
       RunEnd::Way::failed, ErrorKind::io_error, "/dev/parport0: gone"},
      {"image",
       [](platform::Platform&) {
         throw ImageFailed{"d.img", ENOSPC, "No space left on device"};
       },
       RunEnd::Way::failed, ErrorKind::io_error,
       "image d.img: No space left on device; the run ends here"},
      {"backup",
       [](platform::Platform&) {
         throw ImageFailed{"d.img", ENOSPC, "No space left on device", "d.bak"};
       },
       RunEnd::Way::failed, ErrorKind::backup_failed,
       "backup file d.bak: No space left on device; the run ends here, before the sector "
       "reached image d.img"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedPc pc{MachineConfig{}};
    const RunEnd end = run_to_end(pc, c.program);
    EXPECT_EQ(end.way, c.way);
    if (c.way != RunEnd::Way::failed) continue;
    EXPECT_EQ(end.error.kind, c.kind);
    EXPECT_EQ(end.error.message, c.message);
  }
}

TEST(RunToEnd, AnEndThroughDosKeepsItsReturnCode) {
  SimulatedPc pc{MachineConfig{}};
  const RunEnd end = run_to_end(pc, [](platform::Platform& p) { p.dos_terminate(3); });
  ASSERT_EQ(end.way, RunEnd::Way::ended);
  EXPECT_EQ(end.ended.kind, RunEnded::Kind::terminate);
  EXPECT_EQ(end.ended.return_code, 3);
}

// A program stopped in the middle of a transfer never releases the link
// itself: the port must not be left to the adapter.
TEST(RunToEnd, AFailedImageHandsThePortBack) {
  SimulatedPc pc = machine_with_an_adapter();
  const RunEnd end = run_to_end(pc, [](platform::Platform& p) {
    p.port_out(CONTROL, 0x00);  // the adapter enabled, as during a transfer
    throw ImageFailed{"d.img", EIO, "Input/output error"};
  });
  ASSERT_EQ(end.way, RunEnd::Way::failed);
  EXPECT_NE(pc.port_in(CONTROL) & ADAPTER_OFF, 0);
}

}  // namespace
}  // namespace kbox::machine
