// The simulated PC's fused link sequences against the separate accesses they
// stand for: two machines alike but for the fused path, brought to the same
// state, one link operation on each, and everything compared afterwards --
// port latches, adapter state, breaches and what strict mode threw, the
// drive's registers, the image's bytes, the access count and the trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "drive_link/drive.h"
#include "machine/trace.h"
#include "support/machine_fixture.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace kbox::drive_link {
namespace {

enum class Op : uint8_t {
  select,
  write_word,
  read_word,
  read_back,
  pause,
  poll,
  sector,
  word_run,
  read_run,
  poll_run
};
enum class Lines : uint8_t { at_rest, strobe_held, adapter_disabled };
/// What comes between two data words in the middle of a sector.
enum class Between : uint8_t { nothing, status_read, poll, data_write, other_flags, trace_on };

struct Case {
  Op op;
  uint8_t flags = 0;
  bool block_matches = true;
  uint8_t code = 0;  ///< select and poll: the code selected; otherwise chosen from the flags
  Between between = Between::nothing;  ///< sector
  uint16_t words = 256;                ///< word_run, read_run
};

const char* op_name(Op op) {
  static constexpr const char* OP_NAMES[] = {"select",   "write_word", "read_word", "read_back",
                                             "pause",    "poll",       "sector",    "word_run",
                                             "read_run", "poll_run"};
  return OP_NAMES[static_cast<int>(op)];
}

// A register whose block bits match `flags` or, when not, one whose don't.
uint8_t code_for(uint8_t flags, bool matches) {
  const auto block = static_cast<uint8_t>(flags & 0x0C);
  if (matches) return block == 0x04 ? REG_SECTOR_COUNT : block == 0x08 ? REG_ALT_STATUS_CONTROL : REG_NONE;
  return block == 0x04 ? REG_ALT_STATUS_CONTROL : REG_SECTOR_COUNT;
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (Op op : {Op::write_word, Op::read_word, Op::read_back}) {
    for (uint8_t flags : {uint8_t{0x00}, FLAGS_WRITE_COMMAND, FLAGS_READ_COMMAND, FLAGS_WRITE_CONTROL,
                          FLAGS_READ_CONTROL}) {
      for (bool matches : {true, false}) cases.push_back({op, flags, matches});
    }
  }
  for (uint8_t code : {REG_NONE, REG_SECTOR_COUNT, REG_ALT_STATUS_CONTROL, uint8_t{0x25}, uint8_t{0x78}}) {
    cases.push_back({Op::select, 0, true, code});
  }
  cases.push_back({Op::pause});
  // The drive's poll, another register, flags of the other block, the latch,
  // a code with the write strobe up, both block bits.
  for (auto [code, flags] : {std::pair{REG_ALT_STATUS_CONTROL, FLAGS_READ_CONTROL},
                             {REG_STATUS_COMMAND, FLAGS_READ_COMMAND},
                             {REG_ALT_STATUS_CONTROL, FLAGS_READ_COMMAND},
                             {REG_NONE, FLAG_READ},
                             {uint8_t{0x25}, FLAGS_READ_COMMAND},
                             {uint8_t{0x7C}, uint8_t{0x0E}}}) {
    cases.push_back({Op::poll, flags, true, code});
  }
  cases.push_back({Op::sector, FLAGS_WRITE_COMMAND, true});
  cases.push_back({Op::sector, FLAGS_WRITE_CONTROL, false});
  for (Between b : {Between::status_read, Between::poll, Between::data_write, Between::other_flags,
                    Between::trace_on}) {
    cases.push_back({Op::sector, FLAGS_WRITE_COMMAND, true, 0, b});
  }
  // A sector's words in one call; other flags; a run past the sector's end
  // (into a drive busy with the next); one word alone.
  for (uint16_t words : {uint16_t{256}, uint16_t{300}, uint16_t{1}}) {
    cases.push_back({Op::word_run, FLAGS_WRITE_COMMAND, true, 0, Between::nothing, words});
    cases.push_back({Op::read_run, FLAGS_READ_COMMAND, true, 0, Between::nothing, words});
  }
  cases.push_back({Op::word_run, FLAGS_WRITE_CONTROL, false});
  cases.push_back({Op::read_run, FLAGS_READ_CONTROL, false});
  // A read run whose flags make every word a write strobe, after four
  // nibbles shifted in: no word reads anything.
  cases.push_back({Op::read_run, FLAGS_WRITE_COMMAND, true});
  // Polls while busy; while the data request is not yet up; a poll that
  // breaches (the latch read).
  for (auto [code, flags] : {std::pair{REG_ALT_STATUS_CONTROL, FLAGS_READ_CONTROL},
                             {REG_STATUS_COMMAND, FLAGS_READ_COMMAND},
                             {REG_NONE, FLAG_READ}}) {
    cases.push_back({Op::poll_run, flags, true, code});
  }
  return cases;
}

// Everything a program or a person could observe afterwards.
struct Observed {
  uint8_t data = 0, control = 0;
  uint16_t shift = 0;
  uint8_t selected = 0;
  uint32_t nibbles = 0;
  bool enabled = false, interrupts = false;
  uint64_t breaches = 0, accesses = 0;
  std::optional<std::string> thrown;
  uint32_t result = 0;  ///< what the operation returned
  std::string trace;
  std::vector<uint16_t> registers;  ///< the task file read back afterwards
  std::string image;
  bool operator==(const Observed&) const = default;
  friend void PrintTo(const Observed& o, std::ostream* os) {
    *os << std::hex << "{data " << int{o.data} << " control " << int{o.control} << " shift "
        << o.shift << " selected " << int{o.selected} << " nibbles " << o.nibbles << " enabled "
        << o.enabled << " interrupts " << o.interrupts << " breaches " << o.breaches
        << " accesses " << std::dec << o.accesses << " thrown '" << o.thrown.value_or("") << "' result "
        << std::hex << o.result << " registers";
    for (uint16_t r : o.registers) *os << " " << r;
    *os << " image of " << std::dec << o.image.size() << " bytes, trace:\n" << o.trace << "}";
  }
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <LinkProfile P>
Observed run(const Case& c, Lines lines, bool strict, bool traced, bool fused) {
  constexpr bool STANDARD = P.layout == PortLayout::standard;
  test::TempDir dir;
  machine::DriveSettings settings;
  settings.cylinders = 2;
  settings.busy_polls = 1;  // a status read shows: it counts BSY down
  machine::MachineConfig config;
  config.strict = strict;
  config.fused_link = fused;
  config.ports.push_back(test::drive_port(0x378, dir.file("d.img"), settings, P.layout));
  machine::SimulatedPc pc(std::move(config));
  char* text = nullptr;
  size_t text_size = 0;
  std::FILE* stream = open_memstream(&text, &text_size);
  auto trace = std::make_unique<machine::Trace>(stream);
  if (traced) pc.set_trace(trace.get());

  // The same start on both: a WRITE SECTORS (READ SECTORS for a read run)
  // waiting for its data (busy for one more status read), the register of
  // the case selected, the lines as the case has them.
  Observed o;
  Link<P> link(pc);
  const auto control = static_cast<uint16_t>(0x378 + (STANDARD ? 2 : 1));
  try {
    link.link_acquire();
    const bool run = c.op == Op::word_run || c.op == Op::read_run;
    const bool words = c.op == Op::sector || run;
    const uint16_t command = c.op == Op::read_run ? CMD_READ_SECTORS : CMD_WRITE_SECTORS;
    // Two sectors for a run, which may go on into the second.
    const uint16_t sectors = run ? 2 : 1;
    for (auto [code, value] : {std::pair{REG_DRIVE_HEAD, uint16_t{0}},
                               {REG_SECTOR_COUNT, sectors},
                               {REG_SECTOR_NUMBER, uint16_t{1}},
                               {REG_CYLINDER_LOW, uint16_t{0}},
                               {REG_STATUS_COMMAND, command}}) {
      link.reg_write(code, value);
    }
    const uint8_t selected = words ? REG_DATA : code_for(c.flags, c.block_matches);
    // A sector's words go to a drive that has ended its busy time: one poll.
    if (words) link.link_poll(REG_ALT_STATUS_CONTROL, FLAGS_READ_CONTROL);
    link.link_select(selected);
    if (c.op == Op::read_back) {
      link.link_write_word(0x1234, selected & 0x0Cu);
      pc.port_out(0x378, c.flags);
    }
    if (lines == Lines::strobe_held) pc.port_out(control, Link<P>::WIRING.ctl_nibble_strobe);
    if (lines == Lines::adapter_disabled) pc.port_out(control, Link<P>::WIRING.ctl_adapter_off);
    switch (c.op) {
      case Op::select: link.link_select(c.code); break;
      case Op::write_word: link.link_write_word(0xA5C3, c.flags); break;
      case Op::read_word: o.result = link.link_read_word(c.flags); break;
      case Op::read_back: o.result = link.link_read_back(); break;
      case Op::pause: link.link_pause(); o.result = link.saved_control; break;
      case Op::poll:
        o.result = link.link_poll(c.code, c.flags) | uint32_t{link.saved_control} << 16;
        break;
      case Op::sector:
        for (uint32_t i = 0; i < 256; ++i) {
          uint8_t flags = c.flags;
          if (i == 100) {
            switch (c.between) {
              case Between::nothing: break;
              case Between::status_read: o.result = pc.port_in(static_cast<uint16_t>(0x378 + (STANDARD ? 1 : 2))); break;
              case Between::poll: link.link_poll(REG_ALT_STATUS_CONTROL, FLAGS_READ_CONTROL); break;
              case Between::data_write:  // the write strobe again: the drive takes one more word
                pc.port_out(0x378, c.flags);
                pc.port_out(0x378, static_cast<uint8_t>(c.flags & 0x0C));
                break;
              case Between::other_flags: flags = FLAGS_WRITE_CONTROL; break;
              case Between::trace_on: pc.set_trace(trace.get()); break;
            }
          }
          link.link_write_word(static_cast<uint16_t>(i * 0x0101 + 7), flags);
        }
        break;
      case Op::word_run: {
        std::vector<uint8_t> data(2u * c.words);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        link.link_write_words(data, c.flags);
        break;
      }
      case Op::read_run: {
        if ((c.flags & FLAG_WRITE) != 0) link.link_write_word(0x1234, c.flags & 0x0Cu);
        std::vector<uint8_t> data(2u * c.words);
        link.link_read_words(data, c.flags);
        for (uint8_t b : data) o.result = o.result * 31 + b;
        break;
      }
      case Op::poll_run: {
        uint32_t left = 4;
        o.result =
            link.link_poll_while(c.code, c.flags, STATUS_BSY | STATUS_DRQ, STATUS_BSY, left) |
            left << 16 | uint32_t{link.saved_control} << 24;
        break;
      }
    }
  } catch (const machine::ProtocolBreach& breach) {
    o.thrown = breach.what();
  }
  const machine::PrinterPort& port = *pc.bus().port_at(0x378);
  const machine::Adapter& adapter = *port.adapter();
  o.data = port.data();
  o.control = port.control();
  o.shift = adapter.shift_register();
  o.selected = adapter.selected_code();
  o.nibbles = adapter.nibbles();
  o.enabled = adapter.enabled();
  o.interrupts = pc.interrupts_enabled();
  o.breaches = adapter.breaches();
  o.accesses = pc.port_accesses();
  pc.set_trace(nullptr);
  trace.reset();
  std::fclose(stream);
  o.trace.assign(text, text_size);
  std::free(text);

  // The task file, read through separate accesses on both machines, and
  // then the data register until past the end of a sector: where the drive
  // is in its sector shows in where its words give out.
  test::RecordingPlatform plain;
  plain.recording = false;
  plain.on_out = [&pc](uint16_t a, uint8_t v) { pc.port_out(a, v); };
  plain.on_in = [&pc](uint16_t a) { return pc.port_in(a); };
  Link<P> reader(plain);
  reader.link_acquire();
  try {
    for (uint8_t code : {REG_ERROR, REG_SECTOR_COUNT, REG_SECTOR_NUMBER, REG_CYLINDER_LOW,
                         REG_DRIVE_HEAD, REG_STATUS_COMMAND}) {
      reader.link_select(code);
      o.registers.push_back(reader.link_read_word(FLAGS_READ_COMMAND));
    }
    reader.link_select(REG_DATA);
    for (int i = 0; i < 260; ++i) o.registers.push_back(reader.link_read_word(FLAGS_READ_COMMAND));
  } catch (const machine::ProtocolBreach&) {
    o.registers.push_back(0xDEAD);
  }
  o.image = file_text(dir.file("d.img"));
  return o;
}

template <LinkProfile P>
void compare_all(bool strict, bool traced) {
  for (Lines lines : {Lines::at_rest, Lines::strobe_held, Lines::adapter_disabled}) {
    for (const Case& c : all_cases()) {
      SCOPED_TRACE(testing::Message() << op_name(c.op) << " flags " << std::hex << int{c.flags}
                                      << " code " << int{c.code} << (c.block_matches ? " matching" : " not matching")
                                      << " lines " << int(lines) << " between " << int(c.between));
      const Observed separate = run<P>(c, lines, strict, traced, false);
      const Observed fused = run<P>(c, lines, strict, traced, true);
      EXPECT_EQ(fused, separate);
      EXPECT_GT(separate.accesses, 0u);
    }
  }
}

class FusedPath : public testing::TestWithParam<std::tuple<PortLayout, bool, bool>> {};

TEST_P(FusedPath, EveryCaseEndsAsTheSeparateAccessesDo) {
  const auto [layout, strict, traced] = GetParam();
  if (layout == PortLayout::standard) {
    compare_all<CARVE_LINK>(strict, traced);
  } else {
    compare_all<CARVE40_LINK>(strict, traced);
  }
}

std::string case_name(const testing::TestParamInfo<FusedPath::ParamType>& info) {
  const PortLayout layout = std::get<0>(info.param);
  return std::string(port_layout_name(layout)) +
         (std::get<1>(info.param) ? "_strict" : "_lenient") +
         (std::get<2>(info.param) ? "_traced" : "_untraced");
}

INSTANTIATE_TEST_SUITE_P(LayoutStrictTrace, FusedPath,
                         testing::Combine(testing::Values(PortLayout::standard,
                                                          PortLayout::alternate),
                                          testing::Bool(), testing::Bool()),
                         case_name);

}  // namespace
}  // namespace kbox::drive_link
