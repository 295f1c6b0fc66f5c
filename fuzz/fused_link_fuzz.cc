// The link's fused sequences against the separate accesses they stand for:
// two simulated PCs alike but for the fused path take the same operations --
// link sequences, polls, runs of data words and of polls, raw port reads and
// writes, the port handed back and taken again, the trace turned on and off -- and
// after each one everything a program or a person could observe must be the
// same on both: what the operation returned or threw, the port's latches,
// the adapter's state and breaches, the access count; at the end the trace
// and the image bytes.
//
// Input: a settings byte (bit 0 the alternate layout and its link, bit 1
// strict mode, bits 2-3 the drive's BSY length), then operations, one byte
// each and their operands.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive_link/drive.h"
#include "drive_link/link.h"
#include "fuzz/fuzz_input.h"
#include "machine/simulated_pc.h"
#include "machine/trace.h"

namespace kbox::fuzz {
namespace {

using namespace drive_link;

constexpr uint64_t SECTORS = 2 * 4 * 17;

// A folder of this process's own for the two images, removed at exit.
class ImageFolder {
 public:
  ImageFolder() {
    const std::filesystem::path base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = (base / "kbox-fused-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "a private folder for the images");
    path_ = pattern;
  }
  ~ImageFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ImageFolder(const ImageFolder&) = delete;
  ImageFolder& operator=(const ImageFolder&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& folder() {
  static const ImageFolder images;
  return images.path();
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One of the two machines, with its link, its trace and its image.
template <LinkProfile P>
struct Side {
  Side(bool fused, bool strict, uint32_t busy_polls)
      : image_path(folder() + (fused ? "/fused.img" : "/separate.img")) {
    std::filesystem::remove(image_path);
    machine::PortSetup port;
    port.base = 0x378;
    port.layout = P.layout;
    port.device = machine::PortSetup::Device::drive;
    port.drive.cylinders = 2;
    port.drive.busy_polls = busy_polls;
    port.drive.model = "FUZZ DRIVE";
    port.drive.serial = "F1";
    auto opened = machine::DiskImage::create(image_path, SECTORS);
    require(opened.ok(), "an image for the drive");
    port.image = std::move(opened->image);
    machine::MachineConfig config;
    config.strict = strict;
    config.fused_link = fused;
    config.ports.push_back(std::move(port));
    pc = std::make_unique<machine::SimulatedPc>(std::move(config));
    stream = open_memstream(&text, &text_size);
    require(stream != nullptr, "a stream for the trace");
    trace = std::make_unique<machine::Trace>(stream);
    link = std::make_unique<Link<P>>(*pc);
  }
  ~Side() {
    link.reset();
    pc.reset();
    trace.reset();
    std::fclose(stream);
    std::free(text);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  [[nodiscard]] const machine::PrinterPort& port() const { return *pc->bus().port_at(0x378); }

  std::string image_path;
  std::unique_ptr<machine::SimulatedPc> pc;
  char* text = nullptr;
  size_t text_size = 0;
  std::FILE* stream = nullptr;
  std::unique_ptr<machine::Trace> trace;
  std::unique_ptr<Link<P>> link;
};

// What an operation gave: its value, or the breach it threw.
struct Outcome {
  uint32_t value = 0;
  std::optional<std::string> thrown;
  bool operator==(const Outcome&) const = default;
};

template <LinkProfile P>
void same_state(const Side<P>& a, const Side<P>& b) {
  const machine::PrinterPort& pa = a.port();
  const machine::PrinterPort& pb = b.port();
  require(pa.data() == pb.data() && pa.control() == pb.control(), "the same port latches");
  const machine::Adapter& x = *pa.adapter();
  const machine::Adapter& y = *pb.adapter();
  require(x.shift_register() == y.shift_register(), "the same shift register");
  require(x.selected_code() == y.selected_code(), "the same register selected");
  require(x.nibbles() == y.nibbles(), "the same nibble count");
  require(x.enabled() == y.enabled(), "the adapter enabled alike");
  require(x.breaches() == y.breaches(), "the same breaches");
  require(a.pc->port_accesses() == b.pc->port_accesses(), "the same number of port accesses");
  require(a.pc->interrupts_enabled() == b.pc->interrupts_enabled(), "interrupts alike");
}

// Applies one operation from `in` to a side; both sides read the same bytes.
template <LinkProfile P>
Outcome apply(Side<P>& s, uint8_t op, InputReader in, bool& traced) {
  Link<P>& link = *s.link;
  Outcome o;
  try {
    switch (op % 16) {
      case 0: link.link_select(in.byte()); break;
      case 1: {
        const uint16_t value = in.le16();
        link.link_write_word(value, static_cast<uint8_t>(in.byte() & 0x0F));
        break;
      }
      case 2: o.value = link.link_read_word(static_cast<uint8_t>(in.byte() & 0x0F)); break;
      case 3: o.value = link.link_read_back(); break;
      case 4: link.link_pause(); o.value = link.saved_control; break;
      case 5: {
        const uint8_t code = in.byte();
        o.value = link.link_poll(code, static_cast<uint8_t>(in.byte() & 0x0F)) |
                  uint32_t{link.saved_control} << 16;
        break;
      }
      case 6: {  // a run of words, mostly data words of a sector
        const uint8_t count = in.byte();
        const uint8_t pick = in.byte();
        const uint16_t start = in.le16();
        const uint8_t flags = (pick & 0x80) != 0 ? static_cast<uint8_t>(pick & 0x0F) : FLAGS_WRITE_COMMAND;
        for (uint32_t i = 0; i <= count; ++i) {
          link.link_write_word(static_cast<uint16_t>(start + i * 0x0101), flags);
        }
        break;
      }
      case 7: {  // a WRITE SECTORS of one or two sectors, its data register selected
        const uint8_t sector = in.byte();
        link.reg_write(REG_DRIVE_HEAD, 0);
        link.reg_write(REG_SECTOR_COUNT, static_cast<uint16_t>(1 + (sector & 1)));
        link.reg_write(REG_SECTOR_NUMBER, static_cast<uint16_t>(1 + sector % 17));
        link.reg_write(REG_CYLINDER_LOW, static_cast<uint16_t>((sector >> 4) & 1));
        link.reg_write(REG_CYLINDER_HIGH, 0);
        link.reg_write(REG_STATUS_COMMAND, (sector & 0x80) != 0 ? CMD_READ_SECTORS : CMD_WRITE_SECTORS);
        link.link_poll(REG_ALT_STATUS_CONTROL, FLAGS_READ_CONTROL);
        link.link_select(REG_DATA);
        break;
      }
      case 8: {
        const uint8_t offset = in.byte();
        s.pc->port_out(static_cast<uint16_t>(0x378 + offset % 3), in.byte());
        break;
      }
      case 9: o.value = s.pc->port_in(static_cast<uint16_t>(0x378 + in.byte() % 3)); break;
      case 10:
        if ((in.byte() & 1) != 0) {
          link.link_acquire();
        } else {
          link.link_release();
        }
        break;
      case 11:
        traced = !traced;
        s.pc->set_trace(traced ? s.trace.get() : nullptr);
        break;
      case 12: {  // a run of words as a sector's data goes, in one call
        const uint8_t count = in.byte();
        const uint8_t pick = in.byte();
        const uint16_t start = in.le16();
        const uint8_t flags =
            (pick & 0x80) != 0 ? static_cast<uint8_t>(pick & 0x0F) : FLAGS_WRITE_COMMAND;
        std::vector<uint8_t> words(2 * (1 + std::size_t{count}));
        for (std::size_t i = 0; i < words.size(); ++i)
          words[i] = static_cast<uint8_t>(start + i * 0x53);
        link.link_write_words(words, flags);
        break;
      }
      case 13: {  // a run of reads into a buffer, in one call
        const uint8_t count = in.byte();
        const uint8_t pick = in.byte();
        const uint8_t flags =
            (pick & 0x80) != 0 ? static_cast<uint8_t>(pick & 0x0F) : FLAGS_READ_COMMAND;
        std::vector<uint8_t> words(2 * (1 + std::size_t{count}));
        link.link_read_words(words, flags);
        o.value = 2166136261u;
        for (uint8_t b : words) o.value = (o.value ^ b) * 16777619u;
        break;
      }
      case 14: {  // polls while the value shows a pattern, at most a few
        const uint8_t code = in.byte();
        const auto flags = static_cast<uint8_t>(in.byte() & 0x0F);
        const uint8_t mask = in.byte();
        const uint8_t bound = in.byte();
        const uint8_t match = (bound & 0x80) != 0 ? static_cast<uint8_t>(mask & 0x80) : uint8_t{0};
        uint32_t left = 1 + (bound & 0x3Fu);
        const uint16_t value = link.link_poll_while(code, flags, mask, match, left);
        o.value = value | left << 16 | uint32_t{link.saved_control} << 24;
        break;
      }
      case 15: {  // a poll, then the rest of a sector read as the drive layer reads it
        link.link_poll(REG_ALT_STATUS_CONTROL, FLAGS_READ_CONTROL);
        link.link_select(REG_DATA);
        std::vector<uint8_t> words(2 * (1 + std::size_t{in.byte()}));
        link.link_read_words(words, FLAGS_READ_COMMAND);
        o.value = 2166136261u;
        for (uint8_t b : words) o.value = (o.value ^ b) * 16777619u;
        break;
      }
    }
  } catch (const machine::ProtocolBreach& breach) {
    o.thrown = breach.what();
  }
  return o;
}

// Operand bytes each operation takes at most, so that both sides read alike.
constexpr std::size_t OPERAND_BYTES = 4;

template <LinkProfile P>
void run(InputReader& in, bool strict, uint32_t busy_polls) {
  Side<P> fused(true, strict, busy_polls);
  Side<P> separate(false, strict, busy_polls);
  bool traced_fused = false;
  bool traced_separate = false;
  fused.link->link_acquire();
  separate.link->link_acquire();
  for (int steps = 0; steps < 200 && !in.empty(); ++steps) {
    const uint8_t op = in.byte();
    const std::span<const uint8_t> operands = in.take(OPERAND_BYTES);
    const Outcome a = apply(fused, op, InputReader(operands), traced_fused);
    const Outcome b = apply(separate, op, InputReader(operands), traced_separate);
    require(a == b, "the same value returned or breach thrown");
    same_state(fused, separate);
  }
  fused.pc->set_trace(nullptr);
  separate.pc->set_trace(nullptr);
  std::fflush(fused.stream);
  std::fflush(separate.stream);
  require(std::string(fused.text, fused.text_size) == std::string(separate.text, separate.text_size),
          "the same trace");
  fused.pc->flush_images();
  separate.pc->flush_images();
  require(file_text(fused.image_path) == file_text(separate.image_path), "the same image");
}

}  // namespace
}  // namespace kbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kbox::fuzz::InputReader in({data, size});
  const uint8_t settings = in.byte();
  const bool strict = (settings & 2) != 0;
  const uint32_t busy_polls = (settings >> 2) & 3;
  if ((settings & 1) == 0) {
    kbox::fuzz::run<kbox::drive_link::CARVE_LINK>(in, strict, busy_polls);
  } else {
    kbox::fuzz::run<kbox::drive_link::CARVE40_LINK>(in, strict, busy_polls);
  }
  return 0;
}
