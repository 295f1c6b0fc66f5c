#include "machine/vcd_commands.h"

#include "machine/adapter.h"

namespace kbox::machine {

std::optional<AtaRegister> register_selected_by(uint8_t code) {
  const adapter_lines::Selection selected = adapter_lines::selection(code);
  if (selected.target != AdapterTarget::drive_register) return std::nullopt;
  return selected.reg;
}

void CommandWatch::select(uint8_t code) { selected_ = register_selected_by(code); }

std::optional<WrittenCommand> CommandWatch::write(uint16_t value) {
  if (!selected_) return std::nullopt;
  // Every register but data takes the low byte.
  const auto byte = static_cast<uint8_t>(value & 0xFF);
  switch (*selected_) {
    case AtaRegister::sector_count: sector_count_ = byte; break;
    case AtaRegister::sector_number: address_.sector_number = byte; break;
    case AtaRegister::cylinder_low: address_.cylinder_low = byte; break;
    case AtaRegister::cylinder_high: address_.cylinder_high = byte; break;
    case AtaRegister::drive_head: address_.drive_head = byte; break;
    case AtaRegister::status_command: return command(byte);
    case AtaRegister::alt_status_control:
      // A soft reset puts the registers and the geometry back, as the drive does.
      if ((byte & DEVICE_CONTROL_SRST) != 0) reset();
      break;
    default: break;
  }
  return std::nullopt;
}

void CommandWatch::reset() {
  address_ = {};
  sector_count_ = 1;
  heads_ = default_heads_;
  sectors_ = default_sectors_;
}

WrittenCommand CommandWatch::command(uint8_t code) {
  WrittenCommand c{.code = code, .geometry = AtaDrive::sets_geometry(code)};
  // A geometry of 0 sectors the drive refuses.
  if (c.geometry && sector_count_ != 0) {
    heads_ = static_cast<uint16_t>((address_.drive_head & 0x0F) + 1);
    sectors_ = sector_count_;
  }
  if (AtaDrive::moves_sectors(code)) {
    c.transfer = true;
    const uint32_t count = sector_count_ == 0 ? 256u : sector_count_;
    if (const std::optional<uint32_t> first = addressed_sector(address_, heads_, sectors_)) {
      c.sectors = SectorRange{*first, *first + (count - 1)};
    }
  }
  return c;
}

bool touches(const WrittenCommand& command, const SectorRange& wanted) {
  if (!command.transfer) return false;
  return !command.sectors || command.sectors->overlaps(wanted);
}

}  // namespace kbox::machine
