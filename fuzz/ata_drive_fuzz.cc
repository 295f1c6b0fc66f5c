// The simulated ATA drive driven register by register, over a small sparse
// image in a private folder.
//
// Input: the drive's settings (fault flags, BSY length, geometry, a bad
// range, model and serial text), then operations, one byte each and their
// operands: a register read or write (bits 0-3 the register, bit 7 write),
// a whole sector of data words out or in, a command, or the printer port
// handed back and taken again. Every status read must make sense for a
// drive, BSY must end when it should, and afterwards the image file must be
// as large as before, alone in its folder, and untouched where the drive
// refuses to write.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "machine/ata_drive.h"
#include "machine/trace.h"

namespace kbox::fuzz {
namespace {

using namespace machine;

constexpr uint8_t REGISTER_COUNT = 9;
constexpr uint8_t OP_SECTOR_OUT = 9;
constexpr uint8_t OP_SECTOR_IN = 10;
constexpr uint8_t OP_RELEASED = 11;
constexpr uint8_t OP_ACQUIRED = 12;
constexpr uint8_t OP_CANCEL_HAND_BACK = 13;
constexpr uint8_t OP_FINISH_HAND_BACK = 14;
constexpr uint8_t OP_COMMAND = 15;
constexpr std::array<uint8_t, 8> COMMANDS{ata_command::INITIALIZE_DRIVE_PARAMETERS,
                                          ata_command::READ_SECTORS,
                                          ata_command::WRITE_SECTORS,
                                          ata_command::EXECUTE_DRIVE_DIAGNOSTIC,
                                          ata_command::IDENTIFY_DRIVE,
                                          ata_command::RECALIBRATE,
                                          ata_command::IDLE,
                                          0x50};

/// A folder of this process's own for the image, removed at exit.
class ImageFolder {
 public:
  ImageFolder() {
    const std::filesystem::path base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = (base / "kbox-ata-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    require(!path_.empty(), "a private folder for the image");
  }
  ~ImageFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ImageFolder(const ImageFolder&) = delete;
  ImageFolder& operator=(const ImageFolder&) = delete;

  [[nodiscard]] std::string image() const { return (path_ / "disk.img").string(); }
  /// The folder holds the image alone, of `bytes` bytes.
  [[nodiscard]] bool holds_only_image(uint64_t bytes) const {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      ++files;
      if (entry.path() != image() || entry.file_size() != bytes) return false;
    }
    return files == 1;
  }

 private:
  std::filesystem::path path_;
};

const ImageFolder& image_folder() {
  static const ImageFolder folder;
  return folder;
}

std::string text_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

DriveSettings read_settings(InputReader& in, bool& traced) {
  DriveSettings s;
  const uint8_t flags = in.byte();
  s.stays_busy = (flags & 0x01) != 0;
  s.not_ready = (flags & 0x02) != 0;
  s.write_fault = (flags & 0x04) != 0;
  s.read_only = (flags & 0x08) != 0;
  traced = (flags & 0x10) != 0;
  if ((flags & 0x20) != 0) s.id_word0 = in.le16();
  s.busy_polls = in.byte() & 0x03;
  s.cylinders = static_cast<uint16_t>(1 + (in.byte() & 0x07));
  s.heads = static_cast<uint16_t>(1 + (in.byte() & 0x03));
  s.sectors = static_cast<uint16_t>(1 + (in.byte() & 0x0F));
  s.diagnostic_code = in.byte();
  const uint8_t bad_first = in.byte();
  const uint8_t bad_count = in.byte();
  if (bad_count != 0) s.bad_sectors.emplace_back(bad_first, bad_first + bad_count - 1u);
  s.model = text_of(in.take(in.byte() & 0x3F));
  s.serial = text_of(in.take(in.byte() & 0x1F));
  return s;
}

/// Checks what the status register shows against what a drive may show.
class StatusWatch {
 public:
  explicit StatusWatch(const DriveSettings& settings) : settings_(settings) {}

  void something_started() {
    polls_ = 0;
    no_transfer_ = false;
  }
  /// The last thing done was a status read that showed neither BSY nor DRQ.
  [[nodiscard]] bool no_transfer() const { return no_transfer_; }
  void device_control(uint16_t value) {
    reset_held_ = (value & DEVICE_CONTROL_SRST) != 0;
    something_started();
  }

  void polled(uint8_t status) {
    using namespace ata_status;
    if (settings_.stays_busy || reset_held_) {
      require(status == BSY, "a drive held busy or in reset shows BSY alone");
      no_transfer_ = false;
      return;
    }
    if ((status & BSY) != 0) {
      require((status & (DRQ | ERR | DWF)) == 0, "BSY hides every other condition");
      require(polls_ < settings_.busy_polls, "BSY ends after its set number of polls");
    } else {
      require((status & 0x06) == 0, "no index or corrected-data bit");
      require((status & DRQ) == 0 || (status & ERR) == 0, "no data request with an error");
      require((status & DWF) == 0 || (status & ERR) != 0, "a write fault is an error");
      require(((status & DRDY) != 0) != settings_.not_ready,
              "DRDY shows whether the drive is ready");
    }
    no_transfer_ = (status & (BSY | DRQ)) == 0;
    ++polls_;
  }

 private:
  const DriveSettings& settings_;
  bool reset_held_ = false;
  uint32_t polls_ = 0;  ///< status reads since the last write or data word
  bool no_transfer_ = false;
};

void write_sector_words(AtaDrive& drive, InputReader& in, StatusWatch& watch) {
  const uint16_t first = in.le16();
  for (uint16_t i = 0; i < SECTOR_BYTES / 2; ++i) {
    drive.write(AtaRegister::data, static_cast<uint16_t>(first + i));
  }
  watch.something_started();
}

void run_operation(AtaDrive& drive, InputReader& in, StatusWatch& watch) {
  const uint8_t op = in.byte();
  const uint8_t what = op & 0x0F;
  if (what < REGISTER_COUNT) {
    const auto reg = static_cast<AtaRegister>(what);
    const bool polls = reg == AtaRegister::status_command || reg == AtaRegister::alt_status_control;
    if ((op & 0x80) == 0) {
      const bool idle = watch.no_transfer();
      const uint16_t value = drive.read(reg);
      if (reg == AtaRegister::data && idle) {
        require(value == 0xFFFF, "no data without a data request");
      }
      if (polls) watch.polled(static_cast<uint8_t>(value));
      if (reg != AtaRegister::data) require(value <= 0xFF, "8-bit registers read 8 bits");
      if (reg == AtaRegister::data) watch.something_started();
      return;
    }
    const uint16_t value = reg == AtaRegister::data ? in.le16() : in.byte();
    drive.write(reg, value);
    if (reg == AtaRegister::alt_status_control) {
      watch.device_control(value);
    } else {
      watch.something_started();
    }
    return;
  }
  switch (what) {
    case OP_SECTOR_OUT: return write_sector_words(drive, in, watch);
    case OP_SECTOR_IN:
      for (size_t i = 0; i < SECTOR_BYTES / 2; ++i) drive.read(AtaRegister::data);
      return watch.something_started();
    case OP_RELEASED: return drive.port_released();
    case OP_ACQUIRED: return drive.port_acquired();
    case OP_CANCEL_HAND_BACK: return drive.cancel_hand_back();
    case OP_FINISH_HAND_BACK: return drive.finish_hand_back();
    case OP_COMMAND:
      drive.write(AtaRegister::status_command, COMMANDS[(op >> 4) & 0x07]);
      return watch.something_started();
    default: return;
  }
}

bool all_zero(const std::string& path) {
  static constexpr std::array<char, SECTOR_BYTES> ZEROS{};
  std::ifstream in(path, std::ios::binary);
  std::array<char, SECTOR_BYTES> sector{};
  while (in.read(sector.data(), sector.size())) {
    if (std::memcmp(sector.data(), ZEROS.data(), sector.size()) != 0) return false;
  }
  return in.eof() && in.gcount() == 0;
}

}  // namespace
}  // namespace kbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kbox::fuzz;
  InputReader in({data, size});
  bool traced = false;
  const DriveSettings settings = read_settings(in, traced);
  const uint64_t sectors = uint64_t{settings.cylinders} * settings.heads * settings.sectors;
  const std::string path = image_folder().image();
  Result<OpenedImage> opened = DiskImage::create(path, sectors);
  require(opened && opened->created, "a fresh image");

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> sink(std::fopen("/dev/null", "w"), &std::fclose);
  std::optional<Trace> trace;
  if (traced && sink) trace.emplace(sink.get());
  {
    AtaDrive drive(*opened->image, settings);
    if (trace) drive.set_trace(&*trace);
    StatusWatch watch(drive.settings());
    for (size_t ops = 0; !in.empty() && ops < 4096; ++ops) run_operation(drive, in, watch);
  }
  opened->image.reset();
  require(image_folder().holds_only_image(sectors * SECTOR_BYTES),
          "nothing written outside the image");
  if (settings.read_only || settings.write_fault) {
    require(all_zero(path), "a drive that refuses writes writes nothing");
  }
  ::unlink(path.c_str());
  return 0;
}
