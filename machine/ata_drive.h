// An ATA (IDE) drive: the task-file registers, soft reset and the commands a
// DOS program of the era sends, with its sectors in a DiskImage.
//
// The drive is single (drive 0; the DRV bit of drive/head is not decoded) and
// polled: BSY lasts a set number of status reads rather than a time, so a run
// is the same on every host.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "machine/disk_image.h"
#include "platform/bytes.h"

namespace kbox::machine {

class Trace;

/// The registers of the task file as the adapter addresses them.
enum class AtaRegister : uint8_t {
  data,                ///< 16 bits
  error_features,      ///< error when read, features when written
  sector_count,
  sector_number,
  cylinder_low,
  cylinder_high,
  drive_head,
  status_command,      ///< status when read, command when written
  alt_status_control,  ///< alternate status when read, device control when written
};

namespace ata_status {
inline constexpr uint8_t BSY = 0x80;
inline constexpr uint8_t DRDY = 0x40;
inline constexpr uint8_t DWF = 0x20;
inline constexpr uint8_t DSC = 0x10;
inline constexpr uint8_t DRQ = 0x08;
inline constexpr uint8_t ERR = 0x01;
}  // namespace ata_status

namespace ata_error {
inline constexpr uint8_t UNC = 0x40;
inline constexpr uint8_t IDNF = 0x10;
inline constexpr uint8_t ABRT = 0x04;
inline constexpr uint8_t TK0NF = 0x02;
}  // namespace ata_error

namespace ata_command {
inline constexpr uint8_t RECALIBRATE = 0x10;
inline constexpr uint8_t READ_SECTORS = 0x20;
inline constexpr uint8_t WRITE_SECTORS = 0x30;
inline constexpr uint8_t EXECUTE_DRIVE_DIAGNOSTIC = 0x90;
inline constexpr uint8_t INITIALIZE_DRIVE_PARAMETERS = 0x91;
inline constexpr uint8_t IDLE = 0xE3;
inline constexpr uint8_t IDENTIFY_DRIVE = 0xEC;
}  // namespace ata_command

/// Device control register: soft reset while set.
inline constexpr uint8_t DEVICE_CONTROL_SRST = 0x04;
/// Drive/head register: the address is an LBA, not cylinder/head/sector.
inline constexpr uint8_t DRIVE_HEAD_LBA = 0x40;

/// The task file's address registers, as a command finds them.
struct TaskFileAddress {
  uint8_t sector_number = 1;
  uint8_t cylinder_low = 0;
  uint8_t cylinder_high = 0;
  uint8_t drive_head = 0;
};

/// The sector (0 is C0 H0 S1) that the address registers name: an LBA when
/// drive/head says so, else cylinder, head and sector translated through a
/// geometry of `heads` x `sectors`; nothing when the head or sector lies
/// outside it. Whether the sector is on the disk is the caller's question.
constexpr std::optional<uint32_t> addressed_sector(const TaskFileAddress& a, uint16_t heads,
                                                   uint16_t sectors) {
  const uint32_t head = a.drive_head & 0x0Fu;
  if ((a.drive_head & DRIVE_HEAD_LBA) != 0) {
    return (head << 24) | (uint32_t{a.cylinder_high} << 16) | (uint32_t{a.cylinder_low} << 8) |
           a.sector_number;
  }
  if (a.sector_number == 0 || a.sector_number > sectors || head >= heads) return std::nullopt;
  const uint32_t cylinder = (uint32_t{a.cylinder_high} << 8) | a.cylinder_low;
  return (cylinder * heads + head) * sectors + a.sector_number - 1;
}

/// How a command the drive fails on purpose ends.
enum class FaultKind : uint8_t {
  error,        ///< ERR, with the fault's error bits in the error register
  write_fault,  ///< DWF and ERR
  not_ready,    ///< ERR with DRDY clear
  busy,         ///< BSY from then on, until a soft reset
};

/// Stands for the soft reset in `CommandFault::command`.
inline constexpr uint16_t FAULT_SOFT_RESET = 0x100;

/// A command the drive fails on purpose, for tests of the programs' error
/// paths. Sector transfers are struck sector by sector: a read before its
/// data, a write after its data (nothing reaches the image) unless
/// `before_data`.
struct CommandFault {
  uint16_t command = 0;  ///< an ATA command code, or FAULT_SOFT_RESET
  FaultKind kind = FaultKind::error;
  uint8_t error_bits = ata_error::ABRT;  ///< the error register of FaultKind::error
  uint32_t after = 0;        ///< matching commands (sectors) that succeed first
  uint32_t times = 0;        ///< how often it strikes then; 0: every time
  uint32_t first_lba = 0;    ///< transfers: the sectors it strikes
  uint32_t last_lba = 0xFFFFFFFF;
  bool before_data = false;  ///< writes: strike when the sector is due, before its data
};

struct DriveSettings {
  uint16_t cylinders = 615;  ///< default geometry, also the capacity
  uint16_t heads = 4;
  uint16_t sectors = 17;
  std::string model;   ///< IDENTIFY words 27-46
  std::string serial;  ///< IDENTIFY words 10-19
  std::optional<uint16_t> id_word0;  ///< IDENTIFY word 0; 0040h when unset
  bool stays_busy = false;   ///< BSY from the first status read on, for ever
  bool not_ready = false;    ///< DRDY clear; every command ends in ERR+ABRT
  bool write_fault = false;  ///< every sector written ends in DWF+ERR, nothing written
  bool read_only = false;    ///< WRITE SECTORS ends in ERR+ABRT
  uint8_t diagnostic_code = 0x01;  ///< error register after EXECUTE DRIVE DIAGNOSTIC
  std::vector<std::pair<uint32_t, uint32_t>> bad_sectors;  ///< inclusive LBA ranges: UNC on read
  uint32_t busy_polls = 0;  ///< status reads showing BSY after each command, reset and sector
  std::vector<CommandFault> command_faults;
};

class AtaDrive {
 public:
  /// The image must hold at least cylinders x heads x sectors sectors and
  /// outlive the drive.
  AtaDrive(DiskImage& image, DriveSettings settings);

  /// A register read as the adapter's read request makes it: 8-bit registers
  /// in bits 7-0. Reading data moves the transfer on; reading status or
  /// alternate status is a poll, which counts down BSY.
  [[gnu::always_inline]] uint16_t read(AtaRegister reg) {
    // The status, read on every poll, and a sector's data words take the
    // short way.
    if (reg == AtaRegister::alt_status_control || reg == AtaRegister::status_command) {
      return poll_status();
    }
    if (reg == AtaRegister::data && data_phase_ == DataPhase::in && !busy() &&
        word_index_ + 1 < SECTOR_WORDS) {
      return platform::get_le16(buffer_, 2 * word_index_++);
    }
    return read_slowly(reg);
  }
  /// A register write (8-bit registers take bits 7-0). While BSY shows, only
  /// device control is taken, as on a real drive.
  [[gnu::always_inline]] void write(AtaRegister reg, uint16_t value) {
    // A sector's data words, the bulk of every write, take the short way.
    if (reg == AtaRegister::data && data_phase_ == DataPhase::out && !busy()) {
      take_data_word(value);
      if (word_index_ == SECTOR_WORDS) end_block();
      return;
    }
    write_slowly(reg, value);
  }
  /// Data words the drive now takes with nothing to do but store them: the
  /// words of the sector being written before its last one (0 when no
  /// sector is being written, or the drive is busy).
  [[nodiscard]] std::size_t data_words_open() const {
    if (data_phase_ != DataPhase::out || busy()) return 0;
    return SECTOR_WORDS - 1 - word_index_;
  }
  /// One of those words, as write(AtaRegister::data, value) takes it.
  void take_data_word(uint16_t value) { platform::put_le16(buffer_, 2 * word_index_++, value); }
  /// Those words from the start of `words` (low byte first), as many as
  /// are open; value: how many it took.
  std::size_t take_data_words(std::span<const uint8_t> words) {
    const std::size_t count = std::min(words.size() / 2, data_words_open());
    if (count == 0) return 0;
    std::memcpy(buffer_.data() + 2 * word_index_, words.data(), 2 * count);
    word_index_ += count;
    return count;
  }
  /// The data words read(AtaRegister::data) would give with nothing to do
  /// but give them, into `words` from its start (low byte first): those of
  /// the block being read before its last one. Value: how many it gave.
  std::size_t give_data_words(std::span<uint8_t> words) {
    if (data_phase_ != DataPhase::in || busy()) return 0;
    const std::size_t count = std::min(words.size() / 2, SECTOR_WORDS - 1 - word_index_);
    if (count == 0) return 0;
    std::memcpy(words.data(), buffer_.data() + 2 * word_index_, 2 * count);
    word_index_ += count;
    return count;
  }

  /// The printer port was handed back. Sectors written before are made
  /// durable when the port is taken again (`port_acquired`) or the program
  /// stops for the user (`finish_hand_back`), unless the release was only the
  /// interrupt window of a poll (`cancel_hand_back`): a sync per poll would
  /// cost a sync per sector written.
  [[gnu::always_inline]] void port_released() {
    if (image_.dirty()) hand_back_pending_ = true;
  }
  [[gnu::always_inline]] void port_acquired() { finish_hand_back(); }
  void cancel_hand_back() { hand_back_pending_ = false; }
  /// Throws ImageFailed when the sync fails.
  [[gnu::always_inline]] void finish_hand_back() {
    if (hand_back_pending_) sync_handed_back();
  }

  void set_trace(Trace* trace) { trace_ = trace; }

  [[nodiscard]] const DriveSettings& settings() const { return settings_; }
  [[nodiscard]] uint32_t capacity_sectors() const { return capacity_sectors_; }
  /// Geometry set by the last INITIALIZE DRIVE PARAMETERS (default after reset).
  [[nodiscard]] uint16_t logical_heads() const { return logical_heads_; }
  [[nodiscard]] uint16_t logical_sectors() const { return logical_sectors_; }
  /// Sector count of the last IDLE command, in units of 5 seconds.
  [[nodiscard]] uint8_t standby_timer() const { return standby_timer_; }

  /// Whether command `code` moves sectors of the image, as the command
  /// table says (READ and WRITE SECTORS).
  [[nodiscard]] static bool moves_sectors(uint8_t code) { return COMMANDS[code].sector_transfer; }
  /// Whether command `code` sets the geometry from drive/head and the
  /// sector count (INITIALIZE DRIVE PARAMETERS).
  [[nodiscard]] static bool sets_geometry(uint8_t code) {
    return COMMANDS[code].count == CountUse::sectors_per_track;
  }

 private:
  static constexpr std::size_t SECTOR_WORDS = SECTOR_BYTES / 2;

  /// Which way data words move while a command's data phase is open (DRQ).
  enum class DataPhase : uint8_t { none, in, out };
  /// What the sector count register means to a command.
  enum class CountUse : uint8_t {
    none,
    sectors,            ///< sectors to move; 0 stands for 256
    sectors_per_track,  ///< of the geometry set; 0 is refused (ABRT)
    standby_timer,      ///< in units of 5 seconds
  };
  /// One entry of the command table: everything the drive does differently
  /// for a command besides its own steps.
  struct Command {
    uint8_t code = 0;
    const char* name = nullptr;  ///< nullptr: a code the drive does not know (ABRT)
    void (AtaDrive::*run)() = nullptr;
    /// Runs when the data phase has moved a whole block of 256 words.
    void (AtaDrive::*block_done)() = nullptr;
    DataPhase data = DataPhase::none;
    /// Data moves sector by sector between the image and the buffer, and
    /// faults strike each sector rather than the command.
    bool sector_transfer = false;
    /// Refused (ABRT) by a drive that is not ready.
    bool needs_ready = true;
    CountUse count = CountUse::none;

    /// Changes the image, so a read-only drive refuses it (ABRT).
    [[nodiscard]] constexpr bool writes_image() const {
      return sector_transfer && data == DataPhase::out;
    }
  };
  /// Indexed by opcode.
  static const std::array<Command, 256> COMMANDS;
  static constexpr std::array<Command, 256> command_table();

  void sync_handed_back();
  void write_slowly(AtaRegister reg, uint16_t value);
  [[nodiscard]] bool busy() const {
    return settings_.stays_busy || stuck_busy_ || busy_left_ != 0 ||
           (device_control_ & DEVICE_CONTROL_SRST) != 0;
  }
  [[nodiscard, gnu::always_inline]] uint8_t poll_status() {
    if (settings_.stays_busy || stuck_busy_ || (device_control_ & DEVICE_CONTROL_SRST) != 0) {
      return ata_status::BSY;
    }
    if (busy_left_ != 0) {
      --busy_left_;
      return static_cast<uint8_t>(ata_status::BSY | ready_bits());
    }
    return status_;
  }
  [[nodiscard]] uint16_t read_slowly(AtaRegister reg);
  [[nodiscard]] uint8_t ready_bits() const;
  [[nodiscard]] uint16_t read_data();
  void write_data(uint16_t value);
  void write_register(AtaRegister reg, uint8_t value);
  void write_device_control(uint8_t value);
  void reset_registers();
  void execute(uint8_t code);
  /// The value of the sector count register as `use` takes it.
  [[nodiscard]] uint32_t count_as(CountUse use) const;
  void end_block() { (this->*running_->block_done)(); }

  void initialize_drive_parameters();
  void read_sectors();
  void write_sectors();
  void execute_drive_diagnostic();
  void identify_drive();
  void recalibrate();
  void idle();

  [[nodiscard]] uint32_t lba_registers() const;
  [[nodiscard]] std::optional<uint32_t> current_lba() const;
  void advance_address();
  [[nodiscard]] bool is_bad(uint32_t lba) const;
  /// Throws ImageFailed when an access of the image `failed` for the sake of
  /// its file or its journal: a host error (on a read only EIO), or a file
  /// cut short.
  void end_on_file_failure(const Error& failed, bool reading) const;
  void start_read_sector();
  void finish_read_sector();
  void start_write_sector();
  void finish_write_sector();
  /// Opens the running command's data phase on the buffer's first word.
  void request_data();
  void complete();
  void fail(uint8_t error_bits, uint8_t status_bits = 0);
  /// The first configured fault that strikes this command (or sector), as
  /// counted so far; counts the match either way.
  [[nodiscard]] const CommandFault* fault_for(uint16_t command, std::optional<uint32_t> lba,
                                              bool data_done);
  /// Ends the command as the fault that strikes it says; true when one did.
  [[nodiscard]] bool strike(uint16_t command, std::optional<uint32_t> lba = std::nullopt,
                            bool data_done = false);
  void trace_command(const Command& command) const;
  [[nodiscard]] std::string describe_address() const;

  DiskImage& image_;
  DriveSettings settings_;
  uint32_t capacity_sectors_ = 0;
  Trace* trace_ = nullptr;
  bool hand_back_pending_ = false;  ///< released with written sectors not yet synced
  bool stuck_busy_ = false;         ///< a FaultKind::busy struck; a soft reset ends it
  std::vector<uint32_t> fault_matches_;  ///< per command fault: commands it matched so far

  uint8_t error_ = 0x01;
  uint8_t features_ = 0;
  uint8_t sector_count_ = 1;
  uint8_t sector_number_ = 1;
  uint8_t cylinder_low_ = 0;
  uint8_t cylinder_high_ = 0;
  uint8_t drive_head_ = 0;
  uint8_t device_control_ = 0;
  uint8_t status_ = 0;  ///< the status shown once BSY is over
  uint32_t busy_left_ = 0;

  uint16_t logical_heads_ = 0;
  uint16_t logical_sectors_ = 0;
  uint8_t standby_timer_ = 0;

  DataPhase data_phase_ = DataPhase::none;
  const Command* running_ = &COMMANDS[0];  ///< the last command taken
  uint32_t sectors_left_ = 0;   ///< of the running READ or WRITE SECTORS, this one included
  uint32_t transfer_lba_ = 0;   ///< the sector in the buffer
  std::size_t word_index_ = 0;  ///< next word of the buffer to move
  std::array<uint8_t, SECTOR_BYTES> buffer_{};
};

}  // namespace kbox::machine
