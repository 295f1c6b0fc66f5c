// The drive commands of one port as its link writes them, for a waveform that
// shows only the commands that touch some sectors: the task file's registers
// as written, the geometry of the last INITIALIZE DRIVE PARAMETERS, and for
// every command written the sectors it addresses.
//
// It reads the link's words, not the drive, so that it works alike on a real
// port, where there is no simulated drive to ask.
#pragma once

#include <cstdint>
#include <optional>

#include "machine/ata_drive.h"

namespace kbox::machine {

/// Sectors from `first` to `last`, both included; 0 is C0 H0 S1.
struct SectorRange {
  uint32_t first = 0;
  uint32_t last = 0;
  [[nodiscard]] bool overlaps(const SectorRange& other) const {
    return first <= other.last && other.first <= last;
  }
  bool operator==(const SectorRange&) const = default;
};

/// A command written to the command register, as the drive's command table
/// (AtaDrive) tells what it does.
struct WrittenCommand {
  uint8_t code = 0;
  bool transfer = false;  ///< READ or WRITE SECTORS
  /// A transfer's sectors; nothing when its address cannot be translated
  /// (no geometry known, or a head or sector outside it).
  std::optional<SectorRange> sectors;
  /// Sets the geometry (INITIALIZE DRIVE PARAMETERS): part of the setup of
  /// the command after it.
  bool geometry = false;
  bool operator==(const WrittenCommand&) const = default;
};

class CommandWatch {
 public:
  /// The drive's geometry after a reset; 0 when it is not known (a real
  /// drive): then only an INITIALIZE DRIVE PARAMETERS tells it.
  CommandWatch(uint16_t heads, uint16_t sectors)
      : default_heads_(heads), default_sectors_(sectors) {
    reset();
  }

  /// The link latches the register of `code`.
  void select(uint8_t code);
  /// The link writes `value` to the register latched: the command, when it
  /// is the command register.
  std::optional<WrittenCommand> write(uint16_t value);

 private:
  void reset();
  WrittenCommand command(uint8_t code);

  uint16_t default_heads_;
  uint16_t default_sectors_;
  std::optional<AtaRegister> selected_;
  TaskFileAddress address_;
  uint8_t sector_count_ = 1;
  uint16_t heads_ = 0;
  uint16_t sectors_ = 0;
};

/// Whether a waveform of the commands that touch `wanted` shows `command`: a
/// transfer whose sectors overlap them, or whose sectors are not known.
bool touches(const WrittenCommand& command, const SectorRange& wanted);

/// The drive register a register address code selects, as the adapter
/// decodes it; nothing for its own latch or a register not wired.
std::optional<AtaRegister> register_selected_by(uint8_t code);

}  // namespace kbox::machine
