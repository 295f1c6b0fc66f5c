/*
 * Emulates a polled ATA drive behind its task-file registers, with the sectors kept in a disk
 * image. A write to the command register looks the opcode up in a table, and the entry's run
 * method completes, fails or opens a data phase on a one-sector buffer. Moving the last word of a
 * block calls the entry's block_done, which for sector transfers steps the address and starts the
 * next sector, so the host's data accesses drive a transfer, not a loop. Configured faults can cut
 * in on a command or a sector, and a failing image file surfaces as a thrown ImageFailed.
 */
#include "machine/ata_drive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "machine/identify_block.h"
#include "machine/run_end.h"
#include "machine/trace.h"
#include "platform/bytes.h"

namespace kbox::machine {

namespace {

using platform::get_le16;
using platform::put_le16;

// The product is formed in 64 bits because three 16-bit factors can exceed 32. The default
// geometry gives 615 x 4 x 17 = 41820 sectors.
uint32_t capacity_of(const DriveSettings& s) {
  const uint64_t sectors = static_cast<uint64_t>(s.cylinders) * s.heads * s.sectors;
  // Beyond 28-bit LBA no command can reach a sector anyway.
  return static_cast<uint32_t>(std::min<uint64_t>(sectors, 0x0FFFFFFF + 1ULL));
}

// Joins the names of the set bits with single spaces, for the trace: 0x44 gives "UNC ABRT". A bit
// without a name here is left out, and 0 gives an empty string.
std::string error_names(uint8_t error) {
  std::string names;
  auto add = [&](uint8_t bit, const char* name) {
    if ((error & bit) == 0) return;
    names += names.empty() ? "" : " ";
    names += name;
  };
  add(ata_error::UNC, "UNC");
  add(ata_error::IDNF, "IDNF");
  add(ata_error::ABRT, "ABRT");
  add(ata_error::TK0NF, "TK0NF");
  return names;
}

}  // namespace

// The commands the drive knows, and how each one runs. Every decision the
// drive makes by command is a field here; a code without an entry is
// refused.
constexpr std::array<AtaDrive::Command, 256> AtaDrive::command_table() {
  std::array<Command, 256> table{};
  // Every slot gets its own opcode first, so an unknown command can still be traced by number. Its
  // run stays null, which is what execute refuses it by.
  for (std::size_t code = 0; code < table.size(); ++code) {
    table[code].code = static_cast<uint8_t>(code);
  }
  const auto add = [&table](const Command& c) { table[c.code] = c; };
  add({.code = ata_command::INITIALIZE_DRIVE_PARAMETERS,
       .name = "INITIALIZE DRIVE PARAMETERS",
       .run = &AtaDrive::initialize_drive_parameters,
       .count = CountUse::sectors_per_track});
  add({.code = ata_command::READ_SECTORS,
       .name = "READ SECTORS",
       .run = &AtaDrive::read_sectors,
       .block_done = &AtaDrive::finish_read_sector,
       .data = DataPhase::in,
       .sector_transfer = true,
       .count = CountUse::sectors});
  add({.code = ata_command::WRITE_SECTORS,
       .name = "WRITE SECTORS",
       .run = &AtaDrive::write_sectors,
       .block_done = &AtaDrive::finish_write_sector,
       .data = DataPhase::out,
       .sector_transfer = true,
       .count = CountUse::sectors});
  add({.code = ata_command::EXECUTE_DRIVE_DIAGNOSTIC,
       .name = "EXECUTE DRIVE DIAGNOSTIC",
       .run = &AtaDrive::execute_drive_diagnostic});
  // The block goes out once and ends in complete. As this is no sector transfer, a configured
  // fault strikes the whole command in execute, before the buffer is filled.
  add({.code = ata_command::IDENTIFY_DRIVE,
       .name = "IDENTIFY DRIVE",
       .run = &AtaDrive::identify_drive,
       .block_done = &AtaDrive::complete,
       .data = DataPhase::in});
  add({.code = ata_command::RECALIBRATE, .name = "RECALIBRATE", .run = &AtaDrive::recalibrate});
  add({.code = ata_command::IDLE,
       .name = "IDLE",
       .run = &AtaDrive::idle,
       .count = CountUse::standby_timer});
  return table;
}

// constinit has the compiler build the table, so no dynamic initialiser elsewhere can see it half
// filled.
constinit const std::array<AtaDrive::Command, 256> AtaDrive::COMMANDS = command_table();

// The capacity and the fault counters are taken from settings_, not from the parameter, which has
// been moved from by then. This relies on settings_ being declared before both members.
// fault_matches_ runs parallel to command_faults, one counter per index.
AtaDrive::AtaDrive(DiskImage& image, DriveSettings settings)
    : image_(image),
      settings_(std::move(settings)),
      capacity_sectors_(capacity_of(settings_)),
      fault_matches_(settings_.command_faults.size(), 0) {
  reset_registers();  // power-on: the reset state, ready at once
}

// Takes what the inline read does not handle itself: the last data word of a block, data reads
// while no word is due, and the plain registers. Those can be read during BSY and do not count it
// down.
uint16_t AtaDrive::read_slowly(AtaRegister reg) {
  switch (reg) {
    case AtaRegister::data:
      return read_data();
    case AtaRegister::error_features:
      return error_;
    case AtaRegister::sector_count:
      return sector_count_;
    case AtaRegister::sector_number:
      return sector_number_;
    case AtaRegister::cylinder_low:
      return cylinder_low_;
    case AtaRegister::cylinder_high:
      return cylinder_high_;
    case AtaRegister::drive_head:
      return drive_head_;
    case AtaRegister::status_command:
    case AtaRegister::alt_status_control:
      return poll_status();
  }
  return 0xFF;
}

void AtaDrive::write_slowly(AtaRegister reg, uint16_t value) {
  const auto byte = static_cast<uint8_t>(value & 0xFF);
  // Device control is handled before the busy test because busy() holds while SRST is set. Tested
  // the other way round, the write that clears SRST would be ignored and the reset could not end.
  if (reg == AtaRegister::alt_status_control) {
    write_device_control(byte);
    return;
  }
  if (busy()) {
    if (trace_ != nullptr) trace_->line("drive busy: write ignored");
    return;
  }
  if (reg == AtaRegister::data) {
    write_data(value);
  } else if (reg == AtaRegister::status_command) {
    execute(byte);
  } else {
    write_register(reg, byte);
  }
}

void AtaDrive::sync_handed_back() {
  // Cleared before the flush, so a failure that throws does not leave the same sync pending for
  // the next port_acquired.
  hand_back_pending_ = false;
  const Result<void> flushed = image_.flush();
  if (trace_ != nullptr) trace_->line(flushed ? "image flushed" : "image flush failed");
  if (!flushed) {
    throw ImageFailed{image_.path(), flushed.error().host_error, flushed.error().message};
  }
}

// Callers run fail first, so the registers already show the error when this throws. A plain return
// leaves it at that: the program sees the drive error and carries on. On a write, any io_error
// throws, whatever its host error.
void AtaDrive::end_on_file_failure(const Error& failed, bool reading) const {
  const bool backup = failed.kind == ErrorKind::backup_failed;
  if (!backup && failed.kind != ErrorKind::io_error) return;  // refused: no fault of the file
  // A host error but EIO on a read is a sector the drive reports and goes on
  // past; 0 there is a file cut short.
  if (reading && failed.host_error != 0 && failed.host_error != EIO) return;
  if (trace_ != nullptr) trace_->line(backup ? "backup file failed" : "image file failed");
  if (backup) {
    throw ImageFailed{image_.path(), failed.host_error, std::strerror(failed.host_error),
                      image_.journal_path()};
  }
  throw ImageFailed{image_.path(), failed.host_error, failed.message};
}

// The base of each status the drive builds: 0x50 when ready, 0 when not.
uint8_t AtaDrive::ready_bits() const {
  return settings_.not_ready ? uint8_t{0} : static_cast<uint8_t>(ata_status::DRDY | ata_status::DSC);
}

// Register writes are only latched; nothing acts on them until a command arrives. Error and
// features share an address but not storage, so writing features leaves the last error readable.
void AtaDrive::write_register(AtaRegister reg, uint8_t value) {
  switch (reg) {
    case AtaRegister::error_features:
      features_ = value;
      break;
    case AtaRegister::sector_count:
      sector_count_ = value;
      break;
    case AtaRegister::sector_number:
      sector_number_ = value;
      break;
    case AtaRegister::cylinder_low:
      cylinder_low_ = value;
      break;
    case AtaRegister::cylinder_high:
      cylinder_high_ = value;
      break;
    case AtaRegister::drive_head:
      drive_head_ = value;
      break;
    default:
      break;
  }
}

void AtaDrive::write_device_control(uint8_t value) {
  const bool was_reset = (device_control_ & DEVICE_CONTROL_SRST) != 0;
  const bool in_reset = (value & DEVICE_CONTROL_SRST) != 0;
  device_control_ = value;
  // Raising SRST drops an open transfer at once. Writing it as set again changes nothing, since
  // only the edges count: 0x04, 0x04, 0x00 makes one reset.
  if (in_reset && !was_reset) data_phase_ = DataPhase::none;
  // The reset runs when SRST is cleared again.
  if (was_reset && !in_reset) {
    // The reset state goes in before strike, because a fault on the reset writes its outcome to
    // the same fields: a busy fault sets stuck_busy_ again, an error fault replaces error_ and
    // status_.
    stuck_busy_ = false;
    reset_registers();
    busy_left_ = settings_.busy_polls;
    if (trace_ != nullptr) trace_->line("soft reset");
    // Whether a fault struck is dropped on purpose: the reset has nothing
    // left to do either way.
    (void)strike(FAULT_SOFT_RESET);
  }
}

// Returns the task file to C0 H0 S1 with the LBA bit clear and drops any geometry a program had
// set. The standby timer, device control and BSY countdown are not touched here.
void AtaDrive::reset_registers() {
  error_ = 0x01;  // the diagnostic code of a drive that passed
  features_ = 0;
  sector_count_ = 1;
  sector_number_ = 1;
  cylinder_low_ = 0;
  cylinder_high_ = 0;
  drive_head_ = 0;
  status_ = ready_bits();
  logical_heads_ = settings_.heads;
  logical_sectors_ = settings_.sectors;
  data_phase_ = DataPhase::none;
}

void AtaDrive::execute(uint8_t code) {
  const Command& command = COMMANDS[code];
  // A new command abandons a transfer still open. The BSY countdown is loaded before any check, so
  // a refused command also shows BSY for the set number of polls before its error.
  data_phase_ = DataPhase::none;
  busy_left_ = settings_.busy_polls;
  if (trace_ != nullptr) trace_command(command);
  if (command.run == nullptr || (command.needs_ready && settings_.not_ready)) {
    fail(ata_error::ABRT);
    return;
  }
  // A sector transfer meets its faults sector by sector.
  if (!command.sector_transfer && strike(code)) return;
  // A geometry of 0 sectors per track would leave no valid cylinder/head/sector address. Because
  // this comes after strike, a configured fault on such a command takes precedence over the
  // refusal.
  if ((command.writes_image() && settings_.read_only) ||
      (command.count == CountUse::sectors_per_track && sector_count_ == 0)) {
    fail(ata_error::ABRT);
    return;
  }
  // Must be set before run is called: the transfer methods read running_->count and
  // running_->code, request_data reads running_->data, and end_block calls running_->block_done.
  running_ = &command;
  (this->*command.run)();
}

uint32_t AtaDrive::count_as(CountUse use) const {
  return use == CountUse::sectors && sector_count_ == 0 ? 256u : sector_count_;
}

// --- commands ---------------------------------------------------------------

void AtaDrive::initialize_drive_parameters() {
  // The low four bits hold the highest head number, so drive/head 0xA3 sets 4 heads. Only address
  // translation changes; the capacity stays that of the configured geometry.
  logical_heads_ = static_cast<uint16_t>((drive_head_ & 0x0F) + 1);
  logical_sectors_ = sector_count_;
  complete();
}

void AtaDrive::read_sectors() {
  // Prepares the first sector only. The others follow from finish_read_sector, each time the host
  // has taken a whole block.
  sectors_left_ = count_as(running_->count);
  start_read_sector();
}

void AtaDrive::write_sectors() {
  sectors_left_ = count_as(running_->count);
  start_write_sector();
}

void AtaDrive::execute_drive_diagnostic() {
  complete();
  error_ = settings_.diagnostic_code;  // a code, not an error: ERR stays clear
}

void AtaDrive::identify_drive() {
  const IdentifyFields fields{
      .general_configuration = settings_.id_word0.value_or(0x0040),
      .cylinders = settings_.cylinders,
      .heads = settings_.heads,
      .sectors_per_track = settings_.sectors,
      .serial = settings_.serial,
      .firmware = "1.00",
      .model = settings_.model,
      .current_heads = logical_heads_,
      .current_sectors_per_track = logical_sectors_,
      .total_sectors = capacity_sectors_,
  };
  const IdentifyBlock block = build_identify_block(fields);
  // Word i goes to bytes 2i and 2i + 1, low byte first, the layout in which data reads take words
  // out again.
  for (std::size_t i = 0; i < block.size(); ++i) put_le16(buffer_, 2 * i, block[i]);
  request_data();
}

void AtaDrive::recalibrate() { complete(); }

void AtaDrive::idle() {
  standby_timer_ = sector_count_;
  complete();
}

// --- sector transfers ---------------------------------------------------------

uint32_t AtaDrive::lba_registers() const {
  // The raw 28-bit number, with no check against the disk: head bits 1, cylinder bytes 02 and 03
  // and sector 04 give 0x01020304.
  return (static_cast<uint32_t>(drive_head_ & 0x0F) << 24) |
         (static_cast<uint32_t>(cylinder_high_) << 16) |
         (static_cast<uint32_t>(cylinder_low_) << 8) | sector_number_;
}

std::optional<uint32_t> AtaDrive::current_lba() const {
  // Two limits apply: the geometry in use, then the capacity. With 4 heads and 17 sectors, C1 H0
  // S1 is (1 x 4 + 0) x 17 + 1 - 1 = 68, and C614 H3 S17 is 41819, the last sector of the default
  // disk.
  const std::optional<uint32_t> lba =
      addressed_sector({sector_number_, cylinder_low_, cylinder_high_, drive_head_}, logical_heads_,
                       logical_sectors_);
  if (!lba || *lba >= capacity_sectors_) return std::nullopt;
  return lba;
}

// The task file steps to the next sector as the drive moves on: sector, then
// head, then cylinder, through the geometry in use.
void AtaDrive::advance_address() {
  if ((drive_head_ & DRIVE_HEAD_LBA) != 0) {
    // transfer_lba_ was set when the current sector was started. The upper four bits of drive/head
    // are kept, so the LBA flag survives the step.
    const uint32_t next = transfer_lba_ + 1;
    sector_number_ = static_cast<uint8_t>(next & 0xFF);
    cylinder_low_ = static_cast<uint8_t>((next >> 8) & 0xFF);
    cylinder_high_ = static_cast<uint8_t>((next >> 16) & 0xFF);
    drive_head_ = static_cast<uint8_t>((drive_head_ & 0xF0) | ((next >> 24) & 0x0F));
    return;
  }
  // Held in 32 bits, so that S255 steps to 256 and compares as past a 255-sector track instead of
  // wrapping to 0. With 4 heads and 17 sectors, C0 H3 S17 steps to C1 H0 S1.
  uint32_t sector = sector_number_ + 1u;
  uint32_t head = drive_head_ & 0x0Fu;
  uint32_t cylinder = static_cast<uint32_t>(cylinder_high_ << 8) | cylinder_low_;
  if (sector > logical_sectors_) {
    sector = 1;
    if (++head >= logical_heads_) {
      head = 0;
      ++cylinder;
    }
  }
  sector_number_ = static_cast<uint8_t>(sector);
  cylinder_low_ = static_cast<uint8_t>(cylinder & 0xFF);
  cylinder_high_ = static_cast<uint8_t>((cylinder >> 8) & 0xFF);
  drive_head_ = static_cast<uint8_t>((drive_head_ & 0xF0) | (head & 0x0F));
}

bool AtaDrive::is_bad(uint32_t lba) const {
  return std::any_of(settings_.bad_sectors.begin(), settings_.bad_sectors.end(),
                     [lba](const auto& range) { return range.first <= lba && lba <= range.second; });
}

void AtaDrive::start_read_sector() {
  // Any failure below leaves the registers at the failing sector and the count at the sectors not
  // delivered. Reading 5 sectors from LBA 10 with LBA 12 bad ends with the address at 12 and a
  // count of 3.
  const std::optional<uint32_t> lba = current_lba();
  if (!lba) {
    fail(ata_error::IDNF);
    return;
  }
  transfer_lba_ = *lba;
  if (strike(running_->code, *lba)) return;
  if (is_bad(*lba)) {
    fail(ata_error::UNC);
    return;
  }
  if (const Result<void> read = image_.read_sector(*lba, buffer_); !read) {
    // The drive's own error is settled first, because the next call may throw and would skip it.
    fail(ata_error::UNC);
    end_on_file_failure(read.error(), true);
    return;
  }
  request_data();
}

void AtaDrive::start_write_sector() {
  const std::optional<uint32_t> lba = current_lba();
  if (!lba) {
    fail(ata_error::IDNF);
    return;
  }
  transfer_lba_ = *lba;
  // Meets the faults marked before_data; the others get their turn in finish_write_sector, once
  // the data has arrived.
  if (strike(running_->code, *lba, false)) return;
  request_data();
}

uint16_t AtaDrive::read_data() {
  if (data_phase_ != DataPhase::in || busy()) return 0xFFFF;  // no DRQ: nothing drives the bus
  // The word is taken out before end_block runs, since finish_read_sector may load the next sector
  // into the same buffer.
  const uint16_t value = get_le16(buffer_, 2 * word_index_);
  if (++word_index_ == SECTOR_WORDS) end_block();
  return value;
}

void AtaDrive::write_data(uint16_t value) {
  if (data_phase_ != DataPhase::out) return;
  take_data_word(value);
  if (word_index_ == SECTOR_WORDS) end_block();
}

void AtaDrive::finish_read_sector() {
  if (--sectors_left_ == 0) {
    sector_count_ = 0;
    complete();  // the task file keeps the last sector read
    return;
  }
  sector_count_ = static_cast<uint8_t>(sectors_left_);
  advance_address();
  // Data reads give 0xFFFF until this runs out, even though the next sector is already in the
  // buffer. With busy_polls at 2 on a ready drive, two status reads show 0xD0 and the third 0x58,
  // which carries DRQ.
  busy_left_ = settings_.busy_polls;
  start_read_sector();
}

// The sector reaches the file before BSY clears: a sector the drive reports
// written is on the image, whatever happens to this process next.
void AtaDrive::finish_write_sector() {
  busy_left_ = settings_.busy_polls;
  // On this and the other failures below, neither the count nor the address has moved, so both
  // still include the sector that was not written.
  if (strike(running_->code, transfer_lba_, true)) return;
  if (settings_.write_fault) {
    fail(ata_error::ABRT, ata_status::DWF);
    return;
  }
  if (const Result<void> written = image_.write_sector(transfer_lba_, buffer_); !written) {
    fail(ata_error::ABRT, ata_status::DWF);
    end_on_file_failure(written.error(), false);
    return;
  }
  if (--sectors_left_ == 0) {
    sector_count_ = 0;
    complete();
    return;
  }
  sector_count_ = static_cast<uint8_t>(sectors_left_);
  advance_address();
  start_write_sector();
}

void AtaDrive::request_data() {
  data_phase_ = running_->data;
  word_index_ = 0;
  status_ = static_cast<uint8_t>(ready_bits() | ata_status::DRQ);
}

// error_ is left as it was; the clear ERR bit says the command succeeded. execute_drive_diagnostic
// relies on this separation to report a code in error_ without an error status.
void AtaDrive::complete() {
  data_phase_ = DataPhase::none;
  status_ = ready_bits();
}

// Closes the data phase, so no further words move. On a ready drive the status becomes 0x51, or
// 0x71 with DWF, and shows once the BSY countdown is over.
void AtaDrive::fail(uint8_t error_bits, uint8_t status_bits) {
  data_phase_ = DataPhase::none;
  error_ = error_bits;
  status_ = static_cast<uint8_t>(ready_bits() | ata_status::ERR | status_bits);
  if (trace_ != nullptr) {
    trace_->line("  failed: status " + hex8(status_) + ", error " + hex8(error_) + " (" +
                 error_names(error_) + ")");
  }
}

const CommandFault* AtaDrive::fault_for(uint16_t command, std::optional<uint32_t> lba,
                                        bool data_done) {
  // A fault on data that goes out strikes either before or after it.
  const bool data_out = command < COMMANDS.size() && COMMANDS[command].data == DataPhase::out;
  const CommandFault* found = nullptr;
  // The loop goes on after a hit, so later faults also count this match. With after = 2 and times
  // = 1, matches 1 and 2 pass, the third strikes (3 - 2 = 1) and the fourth passes again.
  for (std::size_t i = 0; i < settings_.command_faults.size(); ++i) {
    const CommandFault& f = settings_.command_faults[i];
    if (f.command != command) continue;
    if (lba && (*lba < f.first_lba || *lba > f.last_lba)) continue;
    if (data_out && f.before_data == data_done) continue;
    const uint32_t seen = ++fault_matches_[i];
    const bool strikes = seen > f.after && (f.times == 0 || seen - f.after <= f.times);
    if (strikes && found == nullptr) found = &f;
  }
  return found;
}

bool AtaDrive::strike(uint16_t command, std::optional<uint32_t> lba, bool data_done) {
  const CommandFault* f = fault_for(command, lba, data_done);
  if (f == nullptr) return false;
  if (trace_ != nullptr) trace_->line("  fault injected");
  switch (f->kind) {
    case FaultKind::error:
      fail(f->error_bits);
      break;
    case FaultKind::write_fault:
      fail(ata_error::ABRT, ata_status::DWF);
      break;
    case FaultKind::not_ready:
      fail(ata_error::ABRT);
      // Has to follow fail, which stores a status with the ready bits in it: 0x51 becomes 0x01.
      status_ = ata_status::ERR;  // DRDY and DSC drop with it
      break;
    case FaultKind::busy:
      // No status is stored: poll_status answers with BSY alone while stuck_busy_ is set, and the
      // reset that clears it also replaces status_.
      data_phase_ = DataPhase::none;
      stuck_busy_ = true;
      break;
  }
  return true;
}

// --- trace --------------------------------------------------------------------

void AtaDrive::trace_command(const Command& command) const {
  // Called by execute before its checks and before run, so refused commands are traced too, and
  // the registers are shown as the program wrote them.
  std::string text = "command " + hex8(command.code) + " " +
                     (command.name != nullptr ? command.name : "(unknown)");
  switch (command.count) {
    case CountUse::none: break;
    case CountUse::sectors:
      text += " " + describe_address() + " count " + std::to_string(count_as(command.count));
      break;
    case CountUse::sectors_per_track:
      text += " heads " + std::to_string((drive_head_ & 0x0F) + 1) + " sectors " +
              std::to_string(sector_count_);
      break;
    case CountUse::standby_timer: text += " standby timer " + std::to_string(sector_count_); break;
  }
  trace_->line(text);
}

std::string AtaDrive::describe_address() const {
  // Empty for an address outside the geometry as well as one past the capacity, so both read as
  // off the disk. The LBA form therefore prints the raw registers, which still hold a number then.
  const std::optional<uint32_t> lba = current_lba();
  if ((drive_head_ & DRIVE_HEAD_LBA) != 0) {
    return "LBA " + std::to_string(lba_registers()) + (lba ? "" : " (off the disk)");
  }
  return "C" + std::to_string((cylinder_high_ << 8) | cylinder_low_) + " H" +
         std::to_string(drive_head_ & 0x0F) + " S" + std::to_string(sector_number_) +
         (lba ? " LBA " + std::to_string(*lba) : std::string(" (off the disk)"));
}

}  // namespace kbox::machine
