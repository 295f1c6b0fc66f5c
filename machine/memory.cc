#include "machine/memory.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "platform/hex.h"

namespace kbox::machine {

namespace de = platform::dos_error;
using platform::DosResult;
using platform::hex4;
using Chain = std::vector<Memory::Block>;

namespace {

constexpr uint32_t PARAGRAPH_BYTES = 16;
constexpr uint32_t ADDRESS_MASK = 0xFFFFF;  // 20 address lines
constexpr uint8_t MCB_LINK = 'M';
constexpr uint8_t MCB_LAST = 'Z';
constexpr uint32_t MCB_TYPE = 0;
constexpr uint32_t MCB_OWNER = 1;
constexpr uint32_t MCB_SIZE = 3;

constexpr uint32_t PSP_CALL_DOS = 0x05;
constexpr uint32_t PSP_HANDLE_TABLE = 0x18;
constexpr uint32_t PSP_HANDLE_COUNT = 0x32;
constexpr uint32_t PSP_HANDLE_POINTER = 0x34;
constexpr uint32_t PSP_INT21_RETURN = 0x50;
constexpr std::array<uint32_t, 2> PSP_FCBS = {0x5C, 0x6C};
constexpr uint8_t HANDLE_TABLE_SIZE = 20;
constexpr uint8_t CR = 0x0D;

/// The chain is broken where `fault` says: a program wrote over it.
Error broken(std::string fault) { return {ErrorKind::software, std::move(fault)}; }

uint16_t largest_free(const Chain& chain) {
  uint16_t largest = 0;
  for (const Memory::Block& b : chain) {
    if (b.owner == 0) largest = std::max(largest, b.paragraphs);
  }
  return largest;
}

// Index of the allocated block at `segment`, or chain.size().
size_t find_allocated(const Chain& chain, uint16_t segment) {
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].segment == segment) return chain[i].owner != 0 ? i : chain.size();
  }
  return chain.size();
}

// Cuts block i down to `keep` paragraphs; the rest, less one paragraph for
// its MCB, becomes a free block behind it.
void split(Chain& chain, size_t i, uint16_t keep) {
  const Memory::Block block = chain[i];
  if (block.paragraphs <= keep) return;
  chain[i].paragraphs = keep;
  const Memory::Block rest{.segment = static_cast<uint16_t>(block.segment + keep + 1),
                           .paragraphs = static_cast<uint16_t>(block.paragraphs - keep - 1),
                           .owner = 0};
  chain.insert(chain.begin() + static_cast<ptrdiff_t>(i) + 1, rest);
}

void merge_free(Chain& chain) {
  for (size_t i = 0; i + 1 < chain.size();) {
    if (chain[i].owner == 0 && chain[i + 1].owner == 0) {
      chain[i].paragraphs =
          static_cast<uint16_t>(chain[i].paragraphs + chain[i + 1].paragraphs + 1);
      chain.erase(chain.begin() + static_cast<ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
}

}  // namespace

Memory::Memory(uint32_t size_kb)
    : size_kb_(std::clamp(size_kb, MIN_MEMORY_KB, MAX_MEMORY_KB)),
      size_bytes_(static_cast<size_t>(size_kb_) * 1024),
      bytes_(static_cast<uint8_t*>(std::calloc(size_bytes_, 1))) {
  if (!bytes_) throw std::bad_alloc();
  set_word(BIOS_DATA_SEGMENT, BIOS_MEMORY_SIZE_OFFSET, static_cast<uint16_t>(size_kb_));
  write_mcb(ARENA_START_SEGMENT, true, 0,
            static_cast<uint16_t>(top_segment() - ARENA_START_SEGMENT - 1));
}

uint32_t Memory::physical(uint16_t segment, uint32_t offset) const {
  return (static_cast<uint32_t>(segment) * PARAGRAPH_BYTES + offset) & ADDRESS_MASK;
}

uint8_t Memory::byte(uint32_t address) const {
  return address < size_bytes_ ? bytes_[address] : uint8_t{0xFF};
}

void Memory::put_byte(uint32_t address, uint8_t value) {
  if (address < size_bytes_) bytes_[address] = value;
}

uint16_t Memory::word(uint16_t segment, uint16_t offset) const {
  const uint16_t high_offset = static_cast<uint16_t>(offset + 1);  // wraps inside the segment
  return static_cast<uint16_t>(byte(physical(segment, offset)) |
                               byte(physical(segment, high_offset)) << 8);
}

void Memory::set_word(uint16_t segment, uint16_t offset, uint16_t value) {
  put_byte(physical(segment, offset), static_cast<uint8_t>(value));
  put_byte(physical(segment, static_cast<uint16_t>(offset + 1)), static_cast<uint8_t>(value >> 8));
}

std::span<uint8_t> Memory::bytes(uint16_t segment, uint32_t length) {
  const size_t start = static_cast<size_t>(segment) * PARAGRAPH_BYTES;
  if (length == 0 || start + length > size_bytes_) return {};
  return {bytes_.get() + start, length};
}

void Memory::write_mcb(uint16_t mcb_segment, bool last, uint16_t owner, uint16_t paragraphs) {
  const uint32_t at = static_cast<uint32_t>(mcb_segment) * PARAGRAPH_BYTES;
  for (uint32_t i = 0; i < PARAGRAPH_BYTES; ++i) put_byte(at + i, 0);
  put_byte(at + MCB_TYPE, last ? MCB_LAST : MCB_LINK);
  set_word(mcb_segment, MCB_OWNER, owner);
  set_word(mcb_segment, MCB_SIZE, paragraphs);
}

void Memory::write_chain(const Chain& chain) {
  for (size_t i = 0; i < chain.size(); ++i) {
    const Block& b = chain[i];
    write_mcb(static_cast<uint16_t>(b.segment - 1), i + 1 == chain.size(), b.owner, b.paragraphs);
  }
}

Result<Chain> Memory::walk() const {
  Chain chain;
  const uint32_t top = top_segment();
  uint32_t mcb = ARENA_START_SEGMENT;
  for (;;) {
    if (mcb >= top) return broken("chain runs to " + hex4(mcb) + ", past the top of memory");
    const uint8_t type = byte(mcb * PARAGRAPH_BYTES + MCB_TYPE);
    if (type != MCB_LINK && type != MCB_LAST) {
      return broken("no memory control block at " + hex4(mcb));
    }
    const Block b{.segment = static_cast<uint16_t>(mcb + 1),
                  .paragraphs = word(static_cast<uint16_t>(mcb), MCB_SIZE),
                  .owner = word(static_cast<uint16_t>(mcb), MCB_OWNER)};
    chain.push_back(b);
    const uint32_t next = mcb + 1 + b.paragraphs;
    if (type == MCB_LAST) {
      if (next != top) return broken("last block ends at " + hex4(next) + ", not at the top");
      return chain;
    }
    mcb = next;
  }
}

std::vector<Memory::Block> Memory::blocks() const {
  Result<Chain> chain = walk();
  return chain ? std::move(*chain) : Chain{};
}

Result<void> Memory::check_arena() const {
  const Result<Chain> chain = walk();
  if (!chain) return chain.error();
  for (size_t i = 0; i + 1 < chain->size(); ++i) {
    if ((*chain)[i].owner == 0 && (*chain)[i + 1].owner == 0) {
      return broken("free blocks at " + hex4((*chain)[i].segment) + " and " +
                    hex4((*chain)[i + 1].segment) + " are not merged");
    }
  }
  return {};
}

DosResult<uint16_t> Memory::allocate(uint16_t paragraphs) {
  Result<Chain> walked = walk();
  if (!walked) return {de::MCB_DESTROYED, 0};
  Chain& chain = *walked;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].owner != 0 || chain[i].paragraphs < paragraphs) continue;
    split(chain, i, paragraphs);
    chain[i].owner = psp_segment_ != 0 ? psp_segment_ : SYSTEM_OWNER;
    merge_free(chain);
    write_chain(chain);
    return {de::NONE, chain[i].segment};
  }
  return {de::INSUFFICIENT_MEMORY, largest_free(chain)};
}

uint16_t Memory::free(uint16_t segment) {
  Result<Chain> walked = walk();
  if (!walked) return de::MCB_DESTROYED;
  Chain& chain = *walked;
  const size_t i = find_allocated(chain, segment);
  if (i == chain.size()) return de::INVALID_BLOCK;
  chain[i].owner = 0;
  merge_free(chain);
  write_chain(chain);
  return de::NONE;
}

DosResult<uint16_t> Memory::resize(uint16_t segment, uint16_t paragraphs) {
  Result<Chain> walked = walk();
  if (!walked) return {de::MCB_DESTROYED, 0};
  Chain& chain = *walked;
  const size_t i = find_allocated(chain, segment);
  if (i == chain.size()) return {de::INVALID_BLOCK, 0};
  const bool free_behind = i + 1 < chain.size() && chain[i + 1].owner == 0;
  const uint32_t available =
      chain[i].paragraphs + (free_behind ? uint32_t{chain[i + 1].paragraphs} + 1 : 0);
  if (paragraphs > available) {
    return {de::INSUFFICIENT_MEMORY, static_cast<uint16_t>(std::min<uint32_t>(available, 0xFFFF))};
  }
  if (free_behind && paragraphs > chain[i].paragraphs) {
    chain[i].paragraphs = static_cast<uint16_t>(available);
    chain.erase(chain.begin() + static_cast<ptrdiff_t>(i) + 1);
  }
  split(chain, i, paragraphs);
  merge_free(chain);
  write_chain(chain);
  return {de::NONE, segment};
}

DosResult<uint16_t> Memory::create_program(uint16_t psp_paragraphs_min,
                                           std::span<const uint8_t> command_tail) {
  Result<Chain> walked = walk();
  if (!walked) return {de::MCB_DESTROYED, 0};
  Chain& chain = *walked;
  size_t chosen = chain.size();
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].owner == 0 &&
        (chosen == chain.size() || chain[i].paragraphs > chain[chosen].paragraphs)) {
      chosen = i;
    }
  }
  const uint16_t needed = std::max(psp_paragraphs_min, PSP_PARAGRAPHS);
  if (chosen == chain.size() || chain[chosen].paragraphs < needed) {
    return {de::INSUFFICIENT_MEMORY, largest_free(chain)};
  }
  Block& block = chain[chosen];
  block.owner = block.segment;  // a program's block belongs to its own PSP
  write_chain(chain);
  fill_psp(block.segment, static_cast<uint16_t>(block.segment + block.paragraphs), command_tail);
  psp_segment_ = block.segment;
  return {de::NONE, block.segment};
}

void Memory::fill_psp(uint16_t psp, uint16_t top, std::span<const uint8_t> command_tail) {
  std::span<uint8_t> p = bytes(psp, uint32_t{PSP_PARAGRAPHS} * PARAGRAPH_BYTES);
  std::fill(p.begin(), p.end(), uint8_t{0});
  p[0] = 0xCD;  // INT 20h
  p[1] = 0x20;
  set_word(psp, PSP_TOP_SEGMENT_OFFSET, top);
  // The CP/M-style far call into DOS, F01D:FEF0 (wrapping to 0000:00C0);
  // its offset word doubles as the bytes available in the segment.
  constexpr std::array<uint8_t, 5> CALL_DOS = {0x9A, 0xF0, 0xFE, 0x1D, 0xF0};
  std::copy(CALL_DOS.begin(), CALL_DOS.end(), p.begin() + PSP_CALL_DOS);
  // Handles 0-4 are CON, CON, CON, AUX and PRN; the rest unused.
  constexpr std::array<uint8_t, 5> STANDARD_HANDLES = {0x01, 0x01, 0x01, 0x00, 0x02};
  std::fill_n(p.begin() + PSP_HANDLE_TABLE, HANDLE_TABLE_SIZE, uint8_t{0xFF});
  std::copy(STANDARD_HANDLES.begin(), STANDARD_HANDLES.end(), p.begin() + PSP_HANDLE_TABLE);
  set_word(psp, PSP_HANDLE_COUNT, HANDLE_TABLE_SIZE);
  set_word(psp, PSP_HANDLE_POINTER, PSP_HANDLE_TABLE);
  set_word(psp, PSP_HANDLE_POINTER + 2, psp);
  p[PSP_INT21_RETURN] = 0xCD;  // INT 21h, RETF
  p[PSP_INT21_RETURN + 1] = 0x21;
  p[PSP_INT21_RETURN + 2] = 0xCB;
  for (const uint32_t fcb : PSP_FCBS) std::fill_n(p.begin() + fcb + 1, 11, uint8_t{' '});
  const size_t tail_chars = std::min<size_t>(command_tail.size(), MAX_COMMAND_TAIL_CHARS);
  p[PSP_COMMAND_TAIL_OFFSET] = static_cast<uint8_t>(tail_chars);
  std::copy_n(command_tail.begin(), tail_chars, p.begin() + PSP_COMMAND_TAIL_OFFSET + 1);
  p[PSP_COMMAND_TAIL_OFFSET + 1 + tail_chars] = CR;
}

}  // namespace kbox::machine
