#include "machine/memory.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace kbox::machine {

static void PrintTo(const Memory::Block& b, std::ostream* os) {
  *os << std::hex << "{" << b.segment << ", " << b.paragraphs << ", owner " << b.owner << "}";
}

namespace {

namespace de = platform::dos_error;
using Block = Memory::Block;
using Blocks = std::vector<Block>;

constexpr uint16_t FIRST = ARENA_START_SEGMENT + 1;

/// The arena of `m` is sound; `when` says at which case it is not.
void expect_sound(const Memory& m, uint32_t when = 0) {
  const Result<void> sound = m.check_arena();
  EXPECT_TRUE(sound) << when << ": " << sound.error().message;
}

TEST(ConventionalMemory, StartsAsOneFreeBlockUpToTheTop) {
  struct Case {
    uint32_t size_kb;
    uint16_t top;
  } cases[] = {{640, 0xA000}, {256, 0x4000}, {16, 0x0400}, {8, 0x0400}, {1024, 0xA000}};
  for (const Case& c : cases) {
    Memory m(c.size_kb);
    EXPECT_EQ(m.top_segment(), c.top) << c.size_kb;
    EXPECT_EQ(m.word(BIOS_DATA_SEGMENT, BIOS_MEMORY_SIZE_OFFSET), c.top / 64) << c.size_kb;
    EXPECT_EQ(m.blocks(), (Blocks{{FIRST, static_cast<uint16_t>(c.top - FIRST), 0}}));
    // The control block is DOS's own, in the memory itself.
    EXPECT_EQ(m.bytes(ARENA_START_SEGMENT, 1)[0], 'Z');
  }
}

TEST(ConventionalMemory, WordsAndBytesStayInsideConventionalMemory) {
  Memory m(640);
  m.set_word(0x0000, 0x0028, 0x3BC);
  EXPECT_EQ(m.word(0x0002, 0x0008), 0x3BC);  // same physical address
  EXPECT_EQ(m.bytes(0, 0x2A)[0x28], 0xBC);
  m.set_word(0xB800, 0, 0x1234);  // video memory is not conventional memory
  EXPECT_EQ(m.word(0xB800, 0), 0xFFFF);
  EXPECT_EQ(m.word(0xFFFF, 0x0028 + 0x10), 0x3BC);  // wraps at 1 MB
  EXPECT_EQ(m.bytes(0x9FFF, 16).size(), 16u);
  EXPECT_TRUE(m.bytes(0x9FFF, 17).empty());
  EXPECT_TRUE(m.bytes(0xA000, 1).empty());
}

class MemoryArena : public ::testing::Test {
 protected:
  void TearDown() override { expect_sound(m); }

  uint16_t allocate(uint16_t paragraphs) {
    const auto r = m.allocate(paragraphs);
    EXPECT_TRUE(r.ok()) << paragraphs;
    return r.value;
  }

  Memory m{64};  // top 1000h: arena FFFh paragraphs less the first MCB
  static constexpr uint16_t ALL = 0x1000 - FIRST;
};

TEST_F(MemoryArena, AllocatesFirstFitAndSplits) {
  EXPECT_EQ(allocate(0x10), FIRST);
  EXPECT_EQ(allocate(0x20), FIRST + 0x11);
  EXPECT_EQ(allocate(0), FIRST + 0x32);  // DOS allows an empty block
  EXPECT_EQ(m.blocks(), (Blocks{{FIRST, 0x10, SYSTEM_OWNER},
                                {FIRST + 0x11, 0x20, SYSTEM_OWNER},
                                {FIRST + 0x32, 0, SYSTEM_OWNER},
                                {FIRST + 0x33, ALL - 0x33, 0}}));
  ASSERT_EQ(m.free(FIRST), de::NONE);
  EXPECT_EQ(allocate(0x20), FIRST + 0x33);  // the hole is too small
  EXPECT_EQ(allocate(0x08), FIRST);         // ... but fits this one
  EXPECT_EQ(m.blocks()[1], (Block{FIRST + 0x09, 0x10 - 0x09, 0}));
}

TEST_F(MemoryArena, ExactFitLeavesNoEmptyBlockBehind) {
  EXPECT_EQ(allocate(ALL), FIRST);
  EXPECT_EQ(m.blocks(), (Blocks{{FIRST, ALL, SYSTEM_OWNER}}));
  const auto r = m.allocate(0);
  EXPECT_EQ(r.error, de::INSUFFICIENT_MEMORY);
  EXPECT_EQ(r.value, 0);
}

TEST_F(MemoryArena, FailedAllocationReportsTheLargestFreeBlock) {
  const uint16_t a = allocate(0x100);
  allocate(0x10);
  ASSERT_EQ(m.free(a), de::NONE);
  const uint16_t largest = ALL - 0x100 - 1 - 0x10 - 1;
  const auto r = m.allocate(largest + 1);
  EXPECT_EQ(r.error, de::INSUFFICIENT_MEMORY);
  EXPECT_EQ(r.value, largest);
  EXPECT_EQ(m.allocate(0xFFFF).value, largest);
}

TEST_F(MemoryArena, FreedNeighboursMerge) {
  const uint16_t a = allocate(0x10), b = allocate(0x10), c = allocate(0x10);
  ASSERT_EQ(m.free(a), de::NONE);
  ASSERT_EQ(m.free(c), de::NONE);  // merges with the free rest
  EXPECT_EQ(m.blocks().size(), 3u);
  ASSERT_EQ(m.free(b), de::NONE);  // merges both ways
  EXPECT_EQ(m.blocks(), (Blocks{{FIRST, ALL, 0}}));
}

TEST_F(MemoryArena, FreeAndResizeRefuseWhatIsNotAnAllocatedBlock) {
  const uint16_t a = allocate(0x10);
  const uint16_t b = allocate(0x10);
  ASSERT_EQ(m.free(b), de::NONE);
  for (const uint16_t segment : {uint16_t{0}, uint16_t{ARENA_START_SEGMENT},
                                 static_cast<uint16_t>(a + 1), b, uint16_t{0xFFFF}}) {
    EXPECT_EQ(m.free(segment), de::INVALID_BLOCK) << segment;
    EXPECT_EQ(m.resize(segment, 1).error, de::INVALID_BLOCK) << segment;
  }
}

TEST_F(MemoryArena, ResizeShrinksAndGrowsIntoTheFreeSpaceBehind) {
  struct Case {
    uint16_t to;
    uint16_t error;
    uint16_t value;
    Blocks after;
  } cases[] = {
      // Block of 10h, then a free hole of 1Fh, then an allocated block.
      {0x08, de::NONE, FIRST, {{FIRST, 0x08, 8}, {FIRST + 0x09, 0x27, 0}}},
      {0x2F, de::NONE, FIRST, {{FIRST, 0x2F, 8}, {FIRST + 0x30, 0, 0}}},  // an empty rest
      {0x30, de::NONE, FIRST, {{FIRST, 0x30, 8}}},  // block and hole, MCB included
      {0x31, de::INSUFFICIENT_MEMORY, 0x30, {{FIRST, 0x10, 8}, {FIRST + 0x11, 0x1F, 0}}},
      {0x10, de::NONE, FIRST, {{FIRST, 0x10, 8}, {FIRST + 0x11, 0x1F, 0}}},
  };
  for (const Case& c : cases) {
    m = Memory(64);
    const uint16_t a = allocate(0x10);
    const uint16_t hole = allocate(0x1F);
    const uint16_t wall = allocate(0x10);
    ASSERT_EQ(m.free(hole), de::NONE);
    const auto r = m.resize(a, c.to);
    EXPECT_EQ(r.error, c.error) << c.to;
    EXPECT_EQ(r.value, c.value) << c.to;
    Blocks blocks = m.blocks();
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks.back().owner, 0);  // the free rest of the arena
    blocks.pop_back();
    EXPECT_EQ(blocks.back(), (Block{wall, 0x10, 8}));
    blocks.pop_back();
    EXPECT_EQ(blocks, c.after) << c.to;
    expect_sound(m, c.to);
  }
}

TEST_F(MemoryArena, GrowingAgainstAnAllocatedBlockReportsItsOwnSize) {
  const uint16_t a = allocate(0x10);
  allocate(0x10);
  const auto r = m.resize(a, 0x11);
  EXPECT_EQ(r.error, de::INSUFFICIENT_MEMORY);
  EXPECT_EQ(r.value, 0x10);
}

TEST_F(MemoryArena, ProgramOwnsAllMemoryUntilItShrinks) {
  const auto psp = m.create_program(0x20, {});
  ASSERT_TRUE(psp.ok());
  EXPECT_EQ(psp.value, FIRST);
  EXPECT_EQ(m.psp_segment(), FIRST);
  EXPECT_EQ(m.blocks(), (Blocks{{FIRST, ALL, FIRST}}));
  const auto refused = m.allocate(1);
  EXPECT_EQ(refused.error, de::INSUFFICIENT_MEMORY);
  EXPECT_EQ(refused.value, 0);

  ASSERT_TRUE(m.resize(psp.value, 0x100).ok());
  const auto buffer = m.allocate(0x40);
  ASSERT_TRUE(buffer.ok());
  EXPECT_EQ(buffer.value, FIRST + 0x101);
  EXPECT_EQ(m.blocks()[1].owner, psp.value);  // allocations belong to the program
  EXPECT_EQ(m.free(buffer.value), de::NONE);
}

TEST(ConventionalMemory, TinyMemoryCannotGiveTheProgramWhatItWants) {
  Memory m(16);
  const auto psp = m.create_program(0x20, {});
  ASSERT_TRUE(psp.ok());
  const auto r = m.resize(psp.value, 0x4000);
  EXPECT_EQ(r.error, de::INSUFFICIENT_MEMORY);
  EXPECT_EQ(r.value, 0x0400 - FIRST);
  expect_sound(m);
}

TEST(ConventionalMemory, ProgramNeedsAtLeastItsMinimum) {
  Memory m(16);
  const auto r = m.create_program(0x400, {});
  EXPECT_EQ(r.error, de::INSUFFICIENT_MEMORY);
  EXPECT_EQ(r.value, 0x0400 - FIRST);
  EXPECT_EQ(m.psp_segment(), 0);
}

TEST(ConventionalMemory, ProgramSegmentPrefixBytes) {
  Memory m(640);
  const std::string tail = " /H=16 /S=63";
  const auto psp =
      m.create_program(0x20, {reinterpret_cast<const uint8_t*>(tail.data()), tail.size()});
  ASSERT_TRUE(psp.ok());
  const std::span<uint8_t> p = m.bytes(psp.value, 0x100);
  EXPECT_EQ(p[0], 0xCD);
  EXPECT_EQ(p[1], 0x20);
  EXPECT_EQ(m.word(psp.value, PSP_TOP_SEGMENT_OFFSET), 0xA000);
  EXPECT_EQ(m.word(psp.value, 0x04), 0x9A00);  // byte 4 and the far call into DOS
  EXPECT_EQ(p[0x50], 0xCD);
  EXPECT_EQ(p[0x51], 0x21);
  EXPECT_EQ(size_t{p[0x80]}, tail.size());
  EXPECT_EQ(std::string(p.begin() + 0x81, p.begin() + 0x81 + static_cast<ptrdiff_t>(tail.size())),
            tail);
  EXPECT_EQ(p[0x81 + tail.size()], 0x0D);
}

TEST(ConventionalMemory, CommandTailKeepsRoomForItsCarriageReturn) {
  for (const size_t length : {size_t{0}, size_t{126}, size_t{127}, size_t{300}}) {
    Memory m(64);
    const std::vector<uint8_t> tail(length, 'x');
    const auto psp = m.create_program(0x10, tail);
    ASSERT_TRUE(psp.ok());
    const std::span<uint8_t> p = m.bytes(psp.value, 0x100);
    const size_t kept = std::min<size_t>(length, 126);
    EXPECT_EQ(size_t{p[0x80]}, kept) << length;
    EXPECT_EQ(p[0x81 + kept], 0x0D) << length;
  }
}

TEST(ConventionalMemory, OverwrittenControlBlocksAreReportedNotFollowed) {
  Memory m(64);
  const auto a = m.allocate(0x10);
  ASSERT_TRUE(a.ok());
  m.set_word(static_cast<uint16_t>(a.value + 0x10), 0, 0x4141);  // the next MCB
  EXPECT_FALSE(m.check_arena());
  EXPECT_TRUE(m.blocks().empty());
  EXPECT_EQ(m.allocate(1).error, de::MCB_DESTROYED);
  EXPECT_EQ(m.free(a.value), de::MCB_DESTROYED);
  EXPECT_EQ(m.resize(a.value, 1).error, de::MCB_DESTROYED);

  // A size past the top: the fault names where the block ends, all of it.
  struct Case {
    uint16_t paragraphs;
    const char* fault;
  };
  for (const Case& c : {Case{0x2000, "last block ends at 2101, not at the top"},
                        Case{0xFFFF, "last block ends at 10100, not at the top"}}) {
    Memory n(64);
    n.set_word(ARENA_START_SEGMENT, 3, c.paragraphs);
    const Result<void> sound = n.check_arena();
    ASSERT_FALSE(sound) << c.fault;
    EXPECT_EQ(sound.error().kind, ErrorKind::software);
    EXPECT_EQ(sound.error().message, c.fault);
    EXPECT_EQ(n.allocate(1).error, de::MCB_DESTROYED);
  }
}

// Random calls against a model of which blocks are allocated: the arena must
// stay sound and agree with the model after every call.
TEST(ConventionalMemory, RandomCallsKeepTheArenaSound) {
  std::mt19937 rng(1234);
  Memory m(64);
  std::map<uint16_t, uint16_t> model;  // segment -> paragraphs
  for (int step = 0; step < 5000; ++step) {
    const uint32_t choice = static_cast<uint32_t>(rng() % 3);
    const uint16_t size = static_cast<uint16_t>(rng() % 0x300);
    auto pick = model.begin();
    if (!model.empty()) std::advance(pick, static_cast<ptrdiff_t>(rng() % model.size()));
    if (choice == 0 || model.empty()) {
      const auto r = m.allocate(size);
      if (r.ok()) model[r.value] = size;
    } else if (choice == 1) {
      ASSERT_EQ(m.free(pick->first), de::NONE);
      model.erase(pick);
    } else if (m.resize(pick->first, size).ok()) {
      pick->second = size;
    }
    const Result<void> sound = m.check_arena();
    ASSERT_TRUE(sound) << "step " << step << ": " << sound.error().message;
    std::map<uint16_t, uint16_t> seen;
    uint16_t largest = 0;
    for (const Block& b : m.blocks()) {
      if (b.owner != 0) seen[b.segment] = b.paragraphs;
      if (b.owner == 0) largest = std::max(largest, b.paragraphs);
    }
    ASSERT_EQ(seen, model) << "step " << step;
    if (largest < 0xFFFF) {
      ASSERT_EQ(m.allocate(0xFFFF).value, largest);
    }
  }
}

}  // namespace
}  // namespace kbox::machine
