#include "drive_link/link.h"

#include <gtest/gtest.h>

#include <string>

#include "drive_link/port_table.h"
#include "support/recording_platform.h"

namespace kbox::drive_link {
namespace {

using test::PortEvent;
using test::RecordingPlatform;

// Renders the recorded events compactly: "D00" data write, "C03" control
// write, "c" control read, "s" status read, "." settle pause, "+"/"-" STI/CLI.
template <LinkProfile P>
std::string render(const RecordingPlatform& pc, const Link<P>& link) {
  std::string text;
  for (const PortEvent& e : pc.events) {
    if (!text.empty()) text += ' ';
    const int offset = e.address - link.port_base;
    char buf[8];
    switch (e.kind) {
      case PortEvent::Kind::out:
        std::snprintf(buf, sizeof buf, "%c%02X",
                      offset == 0 ? 'D' : (offset == Link<P>::WIRING.control_offset ? 'C' : '?'),
                      e.value);
        text += buf;
        break;
      case PortEvent::Kind::in:
        text += offset == Link<P>::WIRING.control_offset ? "c" : "s";
        break;
      case PortEvent::Kind::delay: text += '.'; break;
      case PortEvent::Kind::sti: text += '+'; break;
      case PortEvent::Kind::cli: text += '-'; break;
    }
  }
  return text;
}

TEST(LinkSequence, WriteWordSendsNibblesMostSignificantFirst) {
  RecordingPlatform pc;
  Link<CARVE_LINK> link(pc);
  link.link_write_word(0xABCD, FLAGS_WRITE_COMMAND);
  EXPECT_EQ(render(pc, link),
            "DA4 C01 . C03 DB4 C01 . C03 DC4 C01 . C03 DD4 C01 . C03 D05 . D04");
}

TEST(LinkSequence, RegWriteSendsOnlyTheLowByte) {
  RecordingPlatform pc;
  Link<CARVE_LINK> link(pc);
  link.reg_write(REG_SECTOR_NUMBER, 0x0123);
  EXPECT_EQ(render(pc, link),
            "D34 . C02 . C03 . "
            "D04 C01 . C03 D04 C01 . C03 D24 C01 . C03 D34 C01 . C03 D05 . D04");
}

TEST(LinkSequence, ReadWordRequestsOnceThenReadsFourNibbles) {
  RecordingPlatform pc;
  pc.on_in = [](uint16_t) { return uint8_t{0x50}; };
  Link<CARVE_LINK> link(pc);
  EXPECT_EQ(link.link_read_word(FLAGS_READ_CONTROL), 0x5555);
  EXPECT_EQ(render(pc, link),
            "D0A . C01 . C03 . D08 . s C01 . C03 . s C01 . C03 . s C01 . C03 . s");
}

// Where each copy of the link pauses, sequence by sequence.
struct PauseCase {
  const char* program;
  std::string acquire, release, select, read_word, pause;
};

template <LinkProfile P>
PauseCase run_sequences(const char* name) {
  PauseCase c{name, {}, {}, {}, {}, {}};
  auto capture = [&](std::string& into, auto&& body) {
    RecordingPlatform pc;
    pc.on_in = [](uint16_t) { return uint8_t{0x0C}; };
    Link<P> link(pc);
    body(link);
    into = render(pc, link);
  };
  capture(c.acquire, [](auto& l) { l.link_acquire(); });
  capture(c.release, [](auto& l) {
    l.saved_control = 0x0C;
    l.link_release();
  });
  capture(c.select, [](auto& l) { l.link_select(REG_STATUS_COMMAND); });
  if constexpr (P.drive_access) {
    capture(c.read_word, [](auto& l) { l.link_read_word(FLAGS_READ_COMMAND); });
    capture(c.pause, [](auto& l) {
      l.saved_control = 0x0C;
      l.link_pause();
    });
  }
  return c;
}

TEST(LinkSequence, SettlePausesStandWhereEachProgramPutsThem) {
  const PauseCase carve = run_sequences<CARVE_LINK>("carve");
  EXPECT_EQ(carve.acquire, "D00 c C08 C03");
  EXPECT_EQ(carve.release, "D00 C02 . C06 C0C");
  EXPECT_EQ(carve.select, "D74 . C02 . C03 .");
  EXPECT_EQ(carve.read_word,
            "D06 . C01 . C03 . D04 . s C01 . C03 . s C01 . C03 . s C01 . C03 . s");
  EXPECT_EQ(carve.pause, "D00 C02 . C06 C0C + - D00 c C08 C03");

  const PauseCase portchk = run_sequences<PORTCHK_LINK>("portchk");
  EXPECT_EQ(portchk.acquire, "D00 c C08 . C03");
  EXPECT_EQ(portchk.release, "D00 C02 . C06 C0C");
  EXPECT_EQ(portchk.select, "D74 C02 . C03");
  EXPECT_EQ(portchk.read_word, "D06 C01 . C03 D04 s C01 . C03 s C01 . C03 s C01 . C03 s");
  EXPECT_EQ(portchk.pause, "D00 C02 . C06 C0C + - D00 c C08 . C03");

  const PauseCase install = run_sequences<INSTALL_LINK>("install");
  EXPECT_EQ(install.acquire, "D00 c C08 . C03");
  EXPECT_EQ(install.release, "D00 C02 . C06 . C0C");
  EXPECT_EQ(install.select, "D74 . C02 . C03 .");
}

TEST(LinkSequence, AlternateLayoutSwapsRegistersAndStrobeSenses) {
  const PauseCase alt = run_sequences<CARVE40_LINK>("carve40");
  // Control is at base+1 here; the renderer maps it to "C".
  EXPECT_EQ(alt.acquire, "D00 c C08 C00");
  EXPECT_EQ(alt.release, "D00 C01 . C05 C0D");
  EXPECT_EQ(alt.select, "D74 . C01 . C00 .");
}

TEST(LinkSequence, ReleaseKeepsPrinterLinesAtRest) {
  for (uint8_t saved : {uint8_t{0x00}, uint8_t{0x0F}, uint8_t{0xE1}}) {
    EXPECT_EQ(released_control(PortLayout::standard, saved), ((saved | 0x04) & 0xFE));
    EXPECT_EQ(released_control(PortLayout::alternate, saved), (saved | 0x05));
  }
}

TEST(LinkSequence, AlternateStatusBitsCarryTheNibble) {
  struct Case {
    uint8_t status, nibble;
  } cases[] = {
      {0x10, 0x0}, {0x00, 0x8}, {0x30, 0x4}, {0x11, 0x2}, {0x12, 0x1}, {0x23, 0xF}, {0xCC, 0x8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_nibble(PortLayout::alternate, c.status), c.nibble) << int(c.status);
  }
  EXPECT_EQ(status_nibble(PortLayout::standard, 0xA7), 0xA);
}

TEST(PortProbe, NothingAttachedFailsAtTheFirstPatternAndReleases) {
  RecordingPlatform pc;
  pc.on_in = [](uint16_t address) { return address == 0x37A ? uint8_t{0xCC} : uint8_t{0x7F}; };
  Link<CARVE_LINK> link(pc);
  EXPECT_EQ(link.port_probe(), 0);
  const auto writes = pc.writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2], test::out(0x37A, 0x06));
  EXPECT_EQ(writes.back(), test::out(0x37A, 0xCC));  // (CCh | 04h) & FEh
  // Exactly one pattern was written: four nibbles of FD42h.
  int nibbles = 0;
  for (const auto& w : writes) nibbles += (w.address == 0x37A && w.value == CTL_NIBBLE_STROBE);
  EXPECT_EQ(nibbles, 4 + 3);
}

TEST(PortTable, NextVisitsAnsweringSlotsInOrder) {
  struct Case {
    std::array<uint16_t, 3> table;
    std::vector<uint16_t> expected;
  } cases[] = {
      {{0x378, 0x278, 0x3BC}, {0x278, 0x3BC, 0x378, 0x278}},
      {{0x378, 0, 0}, {0x378, 0x378}},
      {{0, 0, 0x3BC}, {0x3BC, 0x3BC}},
      {{0x378, 0, 0x3BC}, {0x3BC, 0x378, 0x3BC}},
  };
  for (const auto& c : cases) {
    PortTable t;
    t.port_table = c.table;
    uint16_t base = 0;
    for (uint16_t want : c.expected) {
      t.port_next(base);
      EXPECT_EQ(base, want);
    }
  }
}

TEST(PortTable, NextWithNoAnsweringSlotReturns) {
  PortTable t;
  uint16_t base = 0x378;
  t.port_next(base);
  EXPECT_EQ(base, 0x378);
}

}  // namespace
}  // namespace kbox::drive_link
