// The one door to the outside world for the DOS programs: I/O ports, the
// interrupt flag, conventional memory (BIOS data area, program segment prefix,
// DOS memory blocks), BIOS video, the DOS services and the ways a run ends.
//
// The programs include this header and nothing of machine/ or host/. The
// simulated PC in machine/ implements it; a test may implement it too (a
// recording port, for instance).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kbox::platform {

/// DOS error codes as the DOS services return them (AX after a carry).
namespace dos_error {
inline constexpr uint16_t NONE = 0x0000;
inline constexpr uint16_t INVALID_FUNCTION = 0x0001;
inline constexpr uint16_t FILE_NOT_FOUND = 0x0002;
inline constexpr uint16_t PATH_NOT_FOUND = 0x0003;
inline constexpr uint16_t TOO_MANY_OPEN_FILES = 0x0004;
inline constexpr uint16_t ACCESS_DENIED = 0x0005;
inline constexpr uint16_t INVALID_HANDLE = 0x0006;
inline constexpr uint16_t MCB_DESTROYED = 0x0007;
inline constexpr uint16_t INSUFFICIENT_MEMORY = 0x0008;
inline constexpr uint16_t INVALID_BLOCK = 0x0009;
inline constexpr uint16_t INVALID_DRIVE = 0x000F;
inline constexpr uint16_t WRITE_FAULT = 0x001D;
inline constexpr uint16_t READ_FAULT = 0x001E;
inline constexpr uint16_t GENERAL_FAILURE = 0x001F;
}  // namespace dos_error

/// Result of a DOS call that yields a value: `error` 0 is success (carry
/// clear). On failure `value` holds what DOS returns beside the error, where
/// it returns anything (the largest free block for the memory calls).
template <typename T>
struct DosResult {
  uint16_t error = dos_error::NONE;
  T value{};
  [[nodiscard]] bool ok() const { return error == dos_error::NONE; }
};

/// DOS version (function 30h): major in AL, minor in AH.
struct DosVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
};

/// What a program records as its DOS level when it refuses the DOS it runs
/// under (too old a version): it then ends without a return code.
inline constexpr uint8_t DOS_REFUSED = 0xFF;

/// Time of day (function 2Ch).
struct DosTime {
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t hundredths = 0;
};

/// A file's date and time stamps as DOS packs them (functions 5700h, 5701h).
struct DosFileStamp {
  uint16_t date = 0;  ///< bits 15-9 year-1980, 8-5 month, 4-0 day
  uint16_t time = 0;  ///< bits 15-11 hour, 10-5 minute, 4-0 seconds/2
};

/// Origin of a file pointer move (function 42h, AL).
enum class SeekOrigin : uint8_t { start = 0, current = 1, end = 2 };

/// File attribute bits (function 3Ch, CX).
namespace file_attribute {
inline constexpr uint8_t READ_ONLY = 0x01;
inline constexpr uint8_t ARCHIVE = 0x20;
}  // namespace file_attribute

/// How a program's link expects a printer port's registers to be wired.
enum class PortLayout : uint8_t {
  standard,   ///< data, status, control at base, base+1, base+2
  alternate,  ///< data, control, status at base, base+1, base+2
};

/// The layout as options and settings name it: "standard", "alternate".
constexpr const char* port_layout_name(PortLayout layout) {
  return layout == PortLayout::standard ? "standard" : "alternate";
}

/// A layout written to a stream is its name, also where a test prints the
/// value it failed on. A template, so that this header needs no <ostream>.
template <typename Stream>
auto operator<<(Stream& out, PortLayout layout) -> decltype(out << "") {
  return out << port_layout_name(layout);
}

class FusedPort;  // fused_port.h

class Platform {
 public:
  virtual ~Platform() = default;

  // --- PC I/O ports and the processor -----------------------------------

  virtual uint8_t port_in(uint16_t address) = 0;
  virtual void port_out(uint16_t address, uint8_t value) = 0;
  /// The settle pause: on the original machine the cost of a call to a
  /// routine of four no-operation instructions.
  virtual void io_delay() = 0;
  virtual void interrupts_enable() = 0;   ///< STI
  virtual void interrupts_disable() = 0;  ///< CLI
  /// Optional: the link's sequences in one call each (fused_port.h) for the
  /// printer port at `base`, wired as `layout` says, valid while the
  /// platform lives. Null (the default): the platform has none for that
  /// port, and every access goes through port_in and port_out. The link asks
  /// once per link_acquire.
  virtual FusedPort* fused_port(uint16_t /*base*/, PortLayout /*layout*/) { return nullptr; }

  // --- Conventional memory ----------------------------------------------

  /// A 16-bit word at segment:offset (BIOS data area at segment 0040h, the
  /// low-memory word at 0000:0028h, the program segment prefix, ...).
  virtual uint16_t memory_word(uint16_t segment, uint16_t offset) = 0;
  virtual void set_memory_word(uint16_t segment, uint16_t offset, uint16_t value) = 0;
  /// `length` bytes of memory from segment:0. Empty when the range does not
  /// lie inside the machine's memory.
  virtual std::span<uint8_t> memory(uint16_t segment, uint32_t length) = 0;

  /// Jump to the processor's reset entry FFFF:0000h.
  [[noreturn]] virtual void processor_reset() = 0;
  /// BIOS interrupt 19h, the bootstrap loader.
  [[noreturn]] virtual void bios_bootstrap() = 0;

  // --- BIOS video (INT 10h), page 0 of the current text mode ------------

  virtual void bios_set_cursor(uint8_t row, uint8_t column) = 0;  ///< 02h
  /// 09h with a count of 1: the character and attribute at the cursor; the
  /// cursor does not move.
  virtual void bios_write_char(uint8_t character, uint8_t attribute) = 0;
  /// 06h: scroll the window up by `lines`; 0 blanks it with `attribute`.
  virtual void bios_scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                              uint8_t bottom, uint8_t right) = 0;

  // --- DOS (INT 21h) ----------------------------------------------------

  virtual DosVersion dos_version() = 0;  ///< 30h
  /// Segment of the program segment prefix (62h, or 51h from DOS 2.0); its
  /// command tail is the length byte and characters at offset 80h.
  virtual uint16_t dos_psp_segment() = 0;

  /// 09h: writes the characters of `text` up to, not including, the first
  /// '$'. A text without '$' is written whole.
  virtual void dos_print(std::span<const uint8_t> text) = 0;
  virtual void dos_put_char(uint8_t character) = 0;  ///< 02h

  virtual uint8_t dos_read_key() = 0;       ///< 08h: no echo; Ctrl-C ends the run
  virtual uint8_t dos_read_key_echo() = 0;  ///< 01h: echoed; Ctrl-C ends the run
  /// 0Ch: discard keys typed ahead, then read with `function` 01h or 08h.
  virtual uint8_t dos_flush_and_read_key(uint8_t function) = 0;

  virtual uint8_t dos_current_drive() = 0;  ///< 19h: 0 = A
  virtual DosTime dos_time() = 0;           ///< 2Ch

  /// Paths are DOS paths in code page 437: "C:\CONFIG.SYS".
  virtual DosResult<uint16_t> dos_create(std::string_view path, uint8_t attribute) = 0;  ///< 3Ch
  virtual DosResult<uint16_t> dos_open_read(std::string_view path) = 0;  ///< 3D00h
  /// 3D01h: an existing file for writing in place, the pointer at its start.
  virtual DosResult<uint16_t> dos_open_write(std::string_view path) = 0;
  /// 3Fh: value is the number of bytes read.
  virtual DosResult<uint16_t> dos_read(uint16_t handle, std::span<uint8_t> buffer) = 0;
  /// 40h: value is the number of bytes written.
  virtual DosResult<uint16_t> dos_write(uint16_t handle, std::span<const uint8_t> data) = 0;
  /// 42h: value is the new file pointer.
  virtual DosResult<uint32_t> dos_seek(uint16_t handle, SeekOrigin origin, int32_t offset) = 0;
  virtual uint16_t dos_close(uint16_t handle) = 0;                    ///< 3Eh: error code
  virtual DosResult<DosFileStamp> dos_file_stamp(uint16_t handle) = 0;  ///< 5700h
  virtual uint16_t dos_set_file_stamp(uint16_t handle, DosFileStamp stamp) = 0;  ///< 5701h

  /// 48h: value is the new block's segment, or on failure the size of the
  /// largest free block in paragraphs.
  virtual DosResult<uint16_t> dos_allocate(uint16_t paragraphs) = 0;
  virtual uint16_t dos_free(uint16_t segment) = 0;  ///< 49h: error code
  /// 4Ah: value on failure is the largest size the block could take.
  virtual DosResult<uint16_t> dos_resize(uint16_t segment, uint16_t paragraphs) = 0;

  [[noreturn]] virtual void dos_terminate(uint8_t return_code) = 0;  ///< 4Ch
  [[noreturn]] virtual void dos_terminate_plain() = 0;               ///< 00h
};

}  // namespace kbox::platform
