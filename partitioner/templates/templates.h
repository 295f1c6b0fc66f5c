// The 512-byte boot records the partitioning utility writes to the drive,
// assembled from the NASM sources beside this file at build time. The
// program copies a template and fills the fields named below in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kbox::partitioner {

/// `mbr_template`, standard edition: master boot program and its messages,
/// an all-zero geometry record and table area, signature 55h AAh.
extern const std::array<uint8_t, 512> MBR_TEMPLATE;
/// `mbr_template` of the 40-column edition: a shorter program, messages lower.
extern const std::array<uint8_t, 512> MBR_TEMPLATE_40;
/// `boot_sector_template`: jump, "QMT 2.00", parameter block, boot program.
extern const std::array<uint8_t, 512> BOOT_SECTOR_TEMPLATE;
/// `blank_boot_sector`: zero but for "QMT 2.00" at bytes 3 to 10.
extern const std::array<uint8_t, 512> BLANK_BOOT_SECTOR;

/// Where one edition's master boot program ends and its messages lie. Each
/// message is stored with a terminating 0 byte.
struct MbrLayout {
  size_t program_bytes = 0;          ///< room of the program, from offset 0
  size_t message_invalid_table = 0;  ///< "Invalid partition table."
  size_t message_error_loading = 0;  ///< "Error loading operating system."
  size_t message_missing_os = 0;     ///< "Missing operating system."
  size_t zero_from = 0;              ///< first byte after the messages
};

inline constexpr MbrLayout MBR_LAYOUT{.program_bytes = 146,
                                      .message_invalid_table = 0x092,
                                      .message_error_loading = 0x0AB,
                                      .message_missing_os = 0x0CB,
                                      .zero_from = 0x0E5};
inline constexpr MbrLayout MBR_LAYOUT_40{.program_bytes = 139,
                                         .message_invalid_table = 0x08B,
                                         .message_error_loading = 0x0A4,
                                         .message_missing_os = 0x0C4,
                                         .zero_from = 0x0DE};

/// `geometry_record` in every boot record: four little-endian words, mark
/// ABCDh, heads, sectors per track, cylinders.
inline constexpr size_t GEOMETRY_RECORD_OFFSET = 0x1B0;
inline constexpr size_t GEOMETRY_RECORD_BYTES = 8;
inline constexpr uint16_t GEOMETRY_RECORD_MARK = 0xABCD;

// Parameter block fields of `boot_sector_template` that are set for each
// partition; the others keep the template's values.
inline constexpr size_t BS_SECTORS_PER_CLUSTER = 0x0D;  ///< 8 bits
inline constexpr size_t BS_TOTAL_SECTORS_16 = 0x13;     ///< 16 bits, 0 when the size needs 32
inline constexpr size_t BS_SECTORS_PER_FAT = 0x16;      ///< 16 bits
inline constexpr size_t BS_SECTORS_PER_TRACK = 0x18;    ///< 16 bits
inline constexpr size_t BS_HEADS = 0x1A;                ///< 16 bits
inline constexpr size_t BS_HIDDEN_SECTORS = 0x1C;       ///< 32 bits, from sector 0 of the drive
inline constexpr size_t BS_TOTAL_SECTORS_32 = 0x20;     ///< 32 bits, 0 when the size fits 16

/// The boot sector's program, its '$'-terminated message and the system name.
inline constexpr size_t BS_BOOT_PROGRAM = 0x2A;
inline constexpr size_t BS_MESSAGE = 0x33;
inline constexpr size_t BS_MESSAGE_BYTES = 55;
inline constexpr size_t SYSTEM_NAME_OFFSET = 0x03;
inline constexpr size_t SYSTEM_NAME_BYTES = 8;

}  // namespace kbox::partitioner
