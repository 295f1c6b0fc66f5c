// Drive commands and status: ATA over the printer-port link.
//
// Everything is polled through the alternate status register; every wait is
// bounded by a count of polls, not by time. The caller holds the link
// (link_acquire .. link_release) around every operation here.
#pragma once

#include <cstdint>
#include <span>

#include "drive_link/link.h"

namespace kbox::drive_link {

/// A DOS device-driver status word: 0 is success, every other value has bit
/// 15 set and the driver error number in the low byte.
enum class Status : uint16_t {
  OK = 0x0000,
  ERR_NOT_READY = 0x8002,
  ERR_CRC = 0x8004,
  ERR_SEEK = 0x8006,
  ERR_SECTOR_NOT_FOUND = 0x8008,
  ERR_WRITE_FAULT = 0x800A,
  ERR_GENERAL_FAILURE = 0x800C,
};

/// ATA status register bits.
inline constexpr uint8_t STATUS_BSY = 0x80;
inline constexpr uint8_t STATUS_DRDY = 0x40;
inline constexpr uint8_t STATUS_DWF = 0x20;
inline constexpr uint8_t STATUS_DRQ = 0x08;
inline constexpr uint8_t STATUS_ERR = 0x01;
/// ATA error register bits.
inline constexpr uint8_t ERROR_UNC = 0x40;
inline constexpr uint8_t ERROR_IDNF = 0x10;
inline constexpr uint8_t ERROR_TK0NF = 0x02;

/// ATA commands.
inline constexpr uint8_t CMD_INITIALIZE_DRIVE_PARAMETERS = 0x91;
inline constexpr uint8_t CMD_READ_SECTORS = 0x20;
inline constexpr uint8_t CMD_WRITE_SECTORS = 0x30;
inline constexpr uint8_t CMD_EXECUTE_DRIVE_DIAGNOSTIC = 0x90;
inline constexpr uint8_t CMD_IDENTIFY_DRIVE = 0xEC;
inline constexpr uint8_t CMD_RECALIBRATE = 0x10;
inline constexpr uint8_t CMD_IDLE = 0xE3;

/// Device control register values.
inline constexpr uint16_t DEVICE_CONTROL_SRST = 0x0004;

/// Diagnostic code of a drive that passed.
inline constexpr uint8_t DIAGNOSTIC_PASSED = 0x01;
/// Identification word 0 of a drive that stores its strings low byte first.
inline constexpr uint16_t ID_WORD0_LOW_BYTE_FIRST = 0x0A5A;

inline constexpr uint32_t SECTOR_BYTES = 512;
inline constexpr uint16_t MAX_TRANSFER_SECTORS = 256;
inline constexpr uint32_t BUSY_WAIT_POLLS = 65536;

/// A program's copy of the drive layer.
struct DriveProfile {
  LinkProfile link;
  /// Start values of the inner (16-bit, counting down and wrapping) and outer
  /// counters of drive_wait_ready.
  uint16_t wait_inner_start = 0;
  uint16_t wait_outer_start = 200;
  bool sector_transfers = true;  ///< reads, writes, recalibration
  bool standby = false;          ///< drive_set_standby
};

inline constexpr DriveProfile CARVE_DRIVE{.link = CARVE_LINK};
inline constexpr DriveProfile CARVE40_DRIVE{.link = CARVE40_LINK};
inline constexpr DriveProfile PORTCHK_DRIVE{.link = PORTCHK_LINK,
                                            .wait_inner_start = 1,
                                            .wait_outer_start = 2,
                                            .sector_transfers = false,
                                            .standby = true};

/// The poll on which drive_wait_ready gives up: its inner counter (16 bits,
/// from 0 it wraps) runs out once from its start and then 65536 polls for
/// each further count of the outer one.
constexpr uint32_t wait_ready_polls(const DriveProfile& p) {
  const uint32_t inner = p.wait_inner_start == 0 ? 65536u : p.wait_inner_start;
  return inner + (static_cast<uint32_t>(p.wait_outer_start) - 1u) * 65536u;
}

template <DriveProfile P>
class Drive {
 public:
  using LinkType = Link<P.link>;
  static_assert(P.wait_outer_start != 0);
  static constexpr uint32_t WAIT_READY_POLLS = wait_ready_polls(P);

  explicit Drive(LinkType& link) : link_(link) {}

  LinkType& link() { return link_; }

  /// Linear sector number of the transfer, as its caller gave it; 0 is C0 H0
  /// S1. drive_set_address addresses it.
  uint32_t sector_address = 0;
  /// Sectors of the last transfer still to move: counted down as they move,
  /// 0 after success, the failed sector and those after it after a failure.
  uint16_t sector_count = 0;
  uint16_t sectors_per_track = 17;
  uint16_t head_count = 4;
  uint16_t cylinder_count = 615;
  /// 0: identification strings have their first character in bits 15-8.
  uint8_t id_byte_order = 0;

  /// Waits, bounded by WAIT_READY_POLLS, until the drive is no longer busy.
  [[nodiscard]] Status drive_wait_ready() {
    uint32_t left = WAIT_READY_POLLS;
    const uint8_t s = poll_alt_status_while(STATUS_BSY, STATUS_BSY, left);
    // The count is tested before the status: the last poll times out
    // whatever it shows.
    if (left == 0) return timed_out();
    read_register(REG_STATUS_COMMAND);
    return (s & STATUS_ERR) ? drive_map_status(s) : Status::OK;
  }

  /// Waits until the drive is no longer busy or requests data. Bounded like
  /// drive_wait_ready, so a drive that stays busy cannot hang the program.
  [[nodiscard]] Status drive_wait_drq() {
    uint32_t left = WAIT_READY_POLLS;
    // On while BSY shows with neither ERR nor DRQ.
    const uint8_t s = poll_alt_status_while(STATUS_BSY | STATUS_DRQ | STATUS_ERR, STATUS_BSY, left);
    if (left == 0) return timed_out();
    read_register(REG_STATUS_COMMAND);
    return (s & STATUS_ERR) ? drive_map_status(s) : Status::OK;
  }

  /// Turns a status byte (and, when needed, the error register) into a
  /// status code.
  [[nodiscard]] Status drive_map_status(uint8_t s) {
    if (s & STATUS_DWF) return Status::ERR_WRITE_FAULT;
    if (!(s & STATUS_DRDY)) return Status::ERR_NOT_READY;
    if (s & STATUS_BSY) {
      uint32_t left = BUSY_WAIT_POLLS;
      poll_alt_status_while(STATUS_BSY, STATUS_BSY, left);
      if (left == 0) return timed_out();
    }
    const uint8_t e = read_register(REG_ERROR);
    if (e & ERROR_UNC) return Status::ERR_CRC;
    if (e & ERROR_TK0NF) return Status::ERR_SEEK;
    if (e & ERROR_IDNF) return Status::ERR_SECTOR_NOT_FOUND;
    return Status::ERR_GENERAL_FAILURE;
  }

  /// Sends the geometry (INITIALIZE DRIVE PARAMETERS) and loads cylinder,
  /// head and sector of `sector_address`. The caller has checked
  /// `address_fits()`.
  void drive_set_address()
    requires(P.sector_transfers)
  {
    link_.reg_write(REG_DRIVE_HEAD, static_cast<uint16_t>((head_count - 1) & 0x0F));
    link_.reg_write(REG_SECTOR_COUNT, sectors_per_track);
    link_.reg_write(REG_STATUS_COMMAND, CMD_INITIALIZE_DRIVE_PARAMETERS);
    // The wait only lets the command finish; its result is not examined.
    static_cast<void>(drive_wait_ready());
    const auto track = static_cast<uint16_t>(sector_address / sectors_per_track);
    const auto cylinder = static_cast<uint16_t>(track / head_count);
    const auto head = static_cast<uint16_t>(track - cylinder * head_count);
    link_.reg_write(REG_CYLINDER_LOW, static_cast<uint16_t>(cylinder & 0xFF));
    link_.reg_write(REG_CYLINDER_HIGH, static_cast<uint16_t>(cylinder >> 8));
    link_.reg_write(REG_DRIVE_HEAD, static_cast<uint16_t>(head & 0x0F));
    const auto first = static_cast<uint16_t>((cylinder * head_count + head) * sectors_per_track);
    link_.reg_write(REG_SECTOR_NUMBER,
                    static_cast<uint16_t>(static_cast<uint16_t>(sector_address) - first + 1));
  }

  /// Whether `sector_address` can be addressed with the geometry in use: the
  /// track number must fit 16 bits (the drive would be sent a wrong sector
  /// otherwise) and the geometry must not be zero.
  bool address_fits() const {
    if (sectors_per_track == 0 || head_count == 0) return false;
    return sector_address / sectors_per_track <= 0xFFFF;
  }

  /// Reads `count` sectors from sector `address` into `buffer`; they become
  /// `sector_address` and `sector_count`.
  [[nodiscard]] Status drive_read_sectors(uint32_t address, uint16_t count,
                                          std::span<uint8_t> buffer)
    requires(P.sector_transfers)
  {
    sector_address = address;
    sector_count = count;
    if (!address_fits()) return Status::ERR_SECTOR_NOT_FOUND;
    if (!buffer_holds(buffer.size())) return Status::ERR_GENERAL_FAILURE;
    drive_set_address();
    if (sector_count == 0) return Status::OK;
    link_.reg_write(REG_SECTOR_COUNT, sector_count);
    return drive_read_loaded(count, buffer);
  }

  /// Reads `count` sectors (`sector_count`) with the address registers and
  /// the sector count register already loaded by the caller.
  [[nodiscard]] Status drive_read_loaded(uint16_t count, std::span<uint8_t> buffer)
    requires(P.sector_transfers)
  {
    sector_count = count;
    if (!buffer_holds(buffer.size())) return Status::ERR_GENERAL_FAILURE;
    link_.reg_write(REG_STATUS_COMMAND, CMD_READ_SECTORS);
    for (size_t pos = 0; sector_count != 0; pos += SECTOR_BYTES) {
      if (const Status st = drive_wait_drq(); st != Status::OK) return st;
      link_.link_select(REG_DATA);
      link_.link_read_words(buffer.subspan(pos, SECTOR_BYTES), FLAGS_READ_COMMAND);
      --sector_count;
    }
    return Status::OK;
  }

  /// Writes `count` sectors from `buffer` to sector `address` and waits for
  /// the drive to finish; they become `sector_address` and `sector_count`.
  [[nodiscard]] Status drive_write_sectors(uint32_t address, uint16_t count,
                                           std::span<const uint8_t> buffer)
    requires(P.sector_transfers)
  {
    sector_address = address;
    sector_count = count;
    if (!address_fits()) return Status::ERR_SECTOR_NOT_FOUND;
    if (!buffer_holds(buffer.size())) return Status::ERR_GENERAL_FAILURE;
    drive_set_address();
    if (sector_count == 0) return drive_wait_ready();
    link_.reg_write(REG_SECTOR_COUNT, sector_count);
    return drive_write_loaded(count, buffer);
  }

  /// Writes `count` sectors (`sector_count`) with the address registers and
  /// the sector count register already loaded by the caller.
  [[nodiscard]] Status drive_write_loaded(uint16_t count, std::span<const uint8_t> buffer)
    requires(P.sector_transfers)
  {
    sector_count = count;
    if (!buffer_holds(buffer.size())) return Status::ERR_GENERAL_FAILURE;
    link_.reg_write(REG_STATUS_COMMAND, CMD_WRITE_SECTORS);
    for (size_t pos = 0; sector_count != 0; pos += SECTOR_BYTES) {
      if (const Status st = drive_wait_drq(); st != Status::OK) return st;
      link_.link_select(REG_DATA);
      link_.link_write_words(buffer.subspan(pos, SECTOR_BYTES), FLAGS_WRITE_COMMAND);
      --sector_count;
    }
    return drive_wait_ready();
  }

  /// Soft reset through the device control register; the caller then waits
  /// with drive_wait_ready.
  void drive_reset() {
    link_.link_select(REG_ALT_STATUS_CONTROL);
    link_.link_write_word(DEVICE_CONTROL_SRST, FLAGS_WRITE_CONTROL);
    link_.link_write_word(0x0000, FLAGS_WRITE_CONTROL);
  }

  /// EXECUTE DRIVE DIAGNOSTIC; on success `diagnostic_code` holds the error
  /// register (01h: passed).
  [[nodiscard]] Status drive_diagnose(uint8_t& diagnostic_code) {
    link_.reg_write(REG_DRIVE_HEAD, 0);
    link_.reg_write(REG_STATUS_COMMAND, CMD_EXECUTE_DRIVE_DIAGNOSTIC);
    if (const Status st = drive_wait_ready(); st != Status::OK) return st;
    diagnostic_code = read_register(REG_ERROR);
    return Status::OK;
  }

  /// IDENTIFY DRIVE into 256 words (low byte first). The drive/head register
  /// still holds 0 from drive_diagnose.
  [[nodiscard]] Status drive_identify(std::span<uint8_t, SECTOR_BYTES> block) {
    link_.reg_write(REG_STATUS_COMMAND, CMD_IDENTIFY_DRIVE);
    if (const Status st = drive_wait_ready(); st != Status::OK) return st;
    link_.link_select(REG_DATA);
    link_.link_read_words(block, FLAGS_READ_COMMAND);
    return Status::OK;
  }

  [[nodiscard]] Status drive_recalibrate()
    requires(P.sector_transfers)
  {
    link_.reg_write(REG_DRIVE_HEAD, 0);
    link_.reg_write(REG_STATUS_COMMAND, CMD_RECALIBRATE);
    return drive_wait_ready();
  }

  /// IDLE with a standby timer of 2 x 5 seconds.
  [[nodiscard]] Status drive_set_standby()
    requires(P.standby)
  {
    link_.reg_write(REG_SECTOR_COUNT, 0x02);
    link_.reg_write(REG_STATUS_COMMAND, CMD_IDLE);
    return drive_wait_ready();
  }

  /// Selects a register and reads its low byte.
  uint8_t read_register(uint8_t code) {
    link_.link_select(code);
    const uint8_t flags =
        code == REG_ALT_STATUS_CONTROL ? FLAGS_READ_CONTROL : FLAGS_READ_COMMAND;
    return static_cast<uint8_t>(link_.link_read_word(flags) & 0xFF);
  }

 private:
  /// Polls the alternate status while `mask` of it shows `match`, at most
  /// `left` times (counted down); the status of the last poll.
  uint8_t poll_alt_status_while(uint8_t mask, uint8_t match, uint32_t& left) {
    return static_cast<uint8_t>(
        link_.link_poll_while(REG_ALT_STATUS_CONTROL, FLAGS_READ_CONTROL, mask, match, left) &
        0xFF);
  }

  Status timed_out() {
    read_register(REG_STATUS_COMMAND);
    return Status::ERR_GENERAL_FAILURE;
  }

  bool buffer_holds(size_t bytes) const {
    return sector_count <= MAX_TRANSFER_SECTORS &&
           bytes >= static_cast<size_t>(sector_count) * SECTOR_BYTES;
  }

  LinkType& link_;
};

}  // namespace kbox::drive_link
