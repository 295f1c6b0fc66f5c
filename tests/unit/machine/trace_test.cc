/*
 * Checks the text a Trace writes, both how it folds repeated lines and how it words port, register
 * and command events. One test hands lines straight to a Trace; the others attach one to a
 * simulated adapter and drive and work them through the link. The Trace goes out of scope before
 * the text is read, because it can hold lines back until it ends.
 */
#include "machine/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/unit/machine/port_rig.h"

namespace kbox::machine {
namespace {

using namespace test;

// A stream into memory, read once the trace is done with it.
class MemoryStream {
 public:
  MemoryStream() : file_(::open_memstream(&buffer_, &size_)) {}
  ~MemoryStream() {
    // The stream may still write to the buffer until it is closed, so closing comes first; memory
    // from open_memstream is the caller's to free.
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  // The buffer and size stand before file_ because members are initialised in order of
  // declaration; their own initialisers must not run after open_memstream has received their
  // addresses.
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_ = nullptr;
};

std::vector<std::string> times(std::vector<std::string> lines, int count) {
  std::vector<std::string> all;
  for (int i = 0; i < count; ++i) all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Trace, RepeatedLinesAndCyclesCollapse) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string written;
  };
  // A cycle is written once and its further rounds are counted, so 1000 rounds of R, Q, S, T give
  // 999 repeats. In x, y, x, x the third line could begin a second round, but the fourth breaks it
  // off and counts as a repeat of the line before.
  const Case cases[] = {
      {"distinct lines", {"a", "b", "c"}, "a\nb\nc\n"},
      {"one line repeated", times({"a"}, 4) + std::vector<std::string>{"b"},
       "a\n(repeated 3 times)\nb\n"},
      {"one repetition", {"a", "a"}, "a\n(repeated 1 time)\n"},
      {"a poll cycle", times({"R", "Q", "S", "T"}, 1000) + std::vector<std::string>{"end"},
       "R\nQ\nS\nT\n(last 4 lines repeated 999 times)\nend\n"},
      {"a repetition broken off", {"a", "b", "c", "a", "b", "x"}, "a\nb\nc\na\nb\nx\n"},
      {"repeats, then part of one", times({"a", "b"}, 3) + std::vector<std::string>{"a", "z"},
       "a\nb\n(last 2 lines repeated 2 times)\na\nz\n"},
      {"held back at the end", times({"a", "b"}, 2) + std::vector<std::string>{"a"},
       "a\nb\n(last 2 lines repeated 1 time)\na\n"},
      {"a shorter cycle inside", {"x", "y", "x", "x"}, "x\ny\nx\n(repeated 1 time)\n"},
  };
  for (const Case& c : cases) {
    MemoryStream out;
    {
      Trace trace(out.file());
      for (const std::string& line : c.lines) trace.line(line);
    }
    EXPECT_EQ(out.text(), c.written) << c.what;
  }
}

TEST(Trace, DecodesTheProtocolAndADriveTimeOutStaysShort) {
  DriveSettings settings = rig_drive();
  settings.stays_busy = true;
  PortRig rig(PortLayout::standard, settings);
  MemoryStream out;
  {
    Trace trace(out.file());
    rig.adapter->set_trace(&trace);
    rig.drive->set_trace(&trace);
    rig.link.acquire();
    rig.link.reg_write(REG_SECTOR_COUNT, 0x11);
    // Between polls the link gives up the port and takes it again, so a round is five lines:
    // select 00h, released, acquired, select 68h and the read. The first of the 100000 rounds is
    // written out and 99999 are counted.
    for (int poll = 0; poll < 100000; ++poll) rig.link.poll();
    rig.link.release();
  }
  EXPECT_EQ(out.text(),
            "port 0378h acquired\n"
            "select 24h sector count\n"
            "write sector count <- 11h\n"
            "drive busy: write ignored\n"
            "select 00h adapter latch\n"
            "port 0378h released\n"
            "port 0378h acquired\n"
            "select 68h alternate status/device control\n"
            "read alternate status -> 80h\n"
            "(last 5 lines repeated 99999 times)\n"
            "select 00h adapter latch\n"
            "port 0378h released\n");
}

TEST(Trace, NamesCommandsWithTheirAddress) {
  PortRig rig(PortLayout::alternate);
  MemoryStream out;
  {
    Trace trace(out.file());
    rig.adapter->set_trace(&trace);
    rig.drive->set_trace(&trace);
    LinkPlayer& link = rig.link;
    link.acquire();
    link.select(REG_ALT_STATUS_CONTROL);
    link.write_word(0x0004, FLAGS_WRITE_CONTROL);
    link.write_word(0x0000, FLAGS_WRITE_CONTROL);
    link.reg_write(REG_DRIVE_HEAD, 0x03);
    link.reg_write(REG_SECTOR_COUNT, 17);
    link.reg_write(REG_STATUS_COMMAND, 0x91);
    link.reg_write(REG_CYLINDER_LOW, 14);
    link.reg_write(REG_DRIVE_HEAD, 0x02);
    // With 4 heads and 17 sectors, C14 H2 S15 is (14 * 4 + 2) * 17 + 15 - 1 = 1000, the LBA
    // expected below.
    link.reg_write(REG_SECTOR_NUMBER, 15);
    link.reg_write(REG_SECTOR_COUNT, 1);
    link.reg_write(REG_STATUS_COMMAND, 0x30);
    // Cylinder, head and count still hold from the write command. Sectors count from 1, so 0 is
    // off the disk and the read fails.
    link.reg_write(REG_SECTOR_NUMBER, 0);
    link.reg_write(REG_STATUS_COMMAND, 0x20);
  }
  const std::string text = out.text();
  for (const char* line : {
           "select 68h alternate status/device control\n"
           "write device control <- 04h\n"
           "write device control <- 00h\n"
           "soft reset\n",
           "command 91h INITIALIZE DRIVE PARAMETERS heads 4 sectors 17\n",
           "command 30h WRITE SECTORS C14 H2 S15 LBA 1000 count 1\n",
           "command 20h READ SECTORS C14 H2 S0 (off the disk) count 1\n"
           "  failed: status 51h, error 10h (IDNF)\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

}  // namespace
}  // namespace kbox::machine
