// Conventional memory of the simulated PC as real bytes, with the DOS memory
// arena inside it.
//
// The arena is kept as DOS keeps it: a chain of 16-byte memory control blocks
// in the memory itself, each in the paragraph before its block ('M' for a
// link of the chain, 'Z' for the last; owner, 0 when free; size in
// paragraphs). Every call walks the chain from its start and answers
// MCB_DESTROYED when a program has written over it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "machine/error.h"
#include "platform/platform.h"

namespace kbox::machine {

inline constexpr uint32_t MIN_MEMORY_KB = 16;
inline constexpr uint32_t MAX_MEMORY_KB = 640;
/// Paragraph of the first memory control block: below it lie the interrupt
/// vectors, the BIOS data area and DOS itself.
inline constexpr uint16_t ARENA_START_SEGMENT = 0x0100;
inline constexpr uint16_t BIOS_DATA_SEGMENT = 0x0040;
/// BIOS data area word: conventional memory in KB.
inline constexpr uint16_t BIOS_MEMORY_SIZE_OFFSET = 0x0013;
/// Owner of blocks allocated while no program is loaded.
inline constexpr uint16_t SYSTEM_OWNER = 0x0008;
inline constexpr uint16_t PSP_PARAGRAPHS = 0x10;
inline constexpr uint16_t PSP_TOP_SEGMENT_OFFSET = 0x02;
inline constexpr uint16_t PSP_COMMAND_TAIL_OFFSET = 0x80;
/// Characters a command tail holds before its CR.
inline constexpr uint8_t MAX_COMMAND_TAIL_CHARS = 126;

class Memory {
 public:
  /// One block of the arena, as its memory control block describes it.
  struct Block {
    uint16_t segment = 0;     ///< first paragraph of the block (its MCB is one below)
    uint16_t paragraphs = 0;  ///< size, without the MCB
    uint16_t owner = 0;       ///< 0 = free
    bool operator==(const Block&) const = default;
  };

  /// `size_kb` is brought into MIN_MEMORY_KB .. MAX_MEMORY_KB. The arena is
  /// one free block from ARENA_START_SEGMENT to the top of memory.
  explicit Memory(uint32_t size_kb = MAX_MEMORY_KB);

  [[nodiscard]] uint32_t size_kb() const { return size_kb_; }
  /// The first paragraph beyond conventional memory (A000h for 640 KB).
  [[nodiscard]] uint16_t top_segment() const { return static_cast<uint16_t>(size_kb_ * 64); }

  /// A little-endian word at segment:offset; addresses wrap at 1 MB as on an
  /// 8086. Bytes beyond conventional memory read FFh and ignore writes.
  [[nodiscard]] uint16_t word(uint16_t segment, uint16_t offset) const;
  void set_word(uint16_t segment, uint16_t offset, uint16_t value);
  /// `length` bytes from segment:0, or empty when they do not all lie inside
  /// conventional memory.
  std::span<uint8_t> bytes(uint16_t segment, uint32_t length);

  /// 48h, first fit. On failure INSUFFICIENT_MEMORY and the largest free
  /// block in paragraphs.
  platform::DosResult<uint16_t> allocate(uint16_t paragraphs);
  /// 49h: INVALID_BLOCK unless `segment` is an allocated block.
  uint16_t free(uint16_t segment);
  /// 4Ah: shrinks, or grows into the free block that follows. On failure
  /// INSUFFICIENT_MEMORY and the largest size the block could take; the
  /// block is then unchanged.
  platform::DosResult<uint16_t> resize(uint16_t segment, uint16_t paragraphs);

  /// Loads a program as DOS loads one that asks for all memory: its block
  /// is the largest free block, whatever it needs, and it must shrink it
  /// before it can allocate. Fills the program segment prefix (INT 20h, top
  /// of memory, the DOS call at 5, INT 21h at 50h, handle table, command
  /// tail at 80h: length, characters, CR; at most 126 characters are kept).
  /// Value: the PSP segment; INSUFFICIENT_MEMORY and the largest free block
  /// when that is smaller than `psp_paragraphs_min` (at least the PSP).
  platform::DosResult<uint16_t> create_program(uint16_t psp_paragraphs_min,
                                               std::span<const uint8_t> command_tail);
  /// The loaded program's PSP segment; 0 before create_program.
  [[nodiscard]] uint16_t psp_segment() const { return psp_segment_; }

  /// The arena's blocks in address order; empty when the chain is broken.
  [[nodiscard]] std::vector<Block> blocks() const;
  /// Whether the arena is sound: a chain that runs from ARENA_START_SEGMENT
  /// to the top of memory with 'M' links and a last 'Z', no two free blocks
  /// side by side. What is wrong with it is an ErrorKind::software.
  [[nodiscard]] Result<void> check_arena() const;

 private:
  /// The chain of blocks, or where it breaks (ErrorKind::software).
  [[nodiscard]] Result<std::vector<Block>> walk() const;
  [[nodiscard]] uint32_t physical(uint16_t segment, uint32_t offset) const;
  [[nodiscard]] uint8_t byte(uint32_t address) const;
  void put_byte(uint32_t address, uint8_t value);
  void write_mcb(uint16_t mcb_segment, bool last, uint16_t owner, uint16_t paragraphs);
  void write_chain(const std::vector<Block>& chain);
  void fill_psp(uint16_t psp, uint16_t top, std::span<const uint8_t> command_tail);

  uint32_t size_kb_ = MAX_MEMORY_KB;
  // Zeroed pages from the allocator (calloc of this size maps them): the
  // memory costs nothing until a program touches it.
  struct FreeBytes {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  std::size_t size_bytes_ = 0;
  std::unique_ptr<uint8_t[], FreeBytes> bytes_;
  uint16_t psp_segment_ = 0;
};

}  // namespace kbox::machine
