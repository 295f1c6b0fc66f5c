/*
 * Checks the stored sector templates byte by byte against the on-disk layouts that the rest of the
 * program relies on. Three parameterised tests run over both master boot record editions, each
 * paired with its own layout constants, and plain tests then compare the editions and cover the
 * two boot sector templates. No boot code is executed: programs are judged by their size, their
 * jump target and the message addresses found in them. Small helpers read numbers, text and runs
 * of zeros out of a sector.
 */
#include "partitioner/templates/templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>

namespace kbox::partitioner {
namespace {

using Sector = std::array<uint8_t, 512>;

// Reads a little-endian number of up to four bytes, starting from the highest byte. The bytes 00
// 02 give 2 first, then 2 * 256 + 0 = 512.
uint32_t le(const Sector& s, size_t offset, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = bytes; i-- > 0;) value = (value << 8) | s[offset + i];
  return value;
}

// Takes an exact byte count, so zero bytes are kept in the result and do not end it early.
std::string text_at(const Sector& s, size_t offset, size_t bytes) {
  return {s.begin() + static_cast<std::ptrdiff_t>(offset),
          s.begin() + static_cast<std::ptrdiff_t>(offset + bytes)};
}

// The range excludes `to`, so neighbouring checks can share a boundary; an empty range passes.
bool all_zero(const Sector& s, size_t from, size_t to) {
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from),
                     s.begin() + static_cast<std::ptrdiff_t>(to), [](uint8_t b) { return b == 0; });
}

constexpr std::string_view INVALID_TABLE = "Invalid partition table.";
constexpr std::string_view ERROR_LOADING = "Error loading operating system.";
constexpr std::string_view MISSING_OS = "Missing operating system.";

// `mbr` is a reference, so an Edition must refer to a template that outlives the tests. `name`
// becomes part of the test name, where GoogleTest accepts only letters, digits and underscores.
struct Edition {
  const char* name;
  const Sector& mbr;
  MbrLayout layout;
};

// GoogleTest finds this through the namespace of Edition, so it must stay beside the type;
// failures then show the name instead of a generic dump.
void PrintTo(const Edition& e, std::ostream* os) { *os << e.name; }

class TemplateMbrEdition : public testing::TestWithParam<Edition> {};

TEST_P(TemplateMbrEdition, MessagesFollowTheProgramWithTheirZeroBytes) {
  const auto& [name, mbr, layout] = GetParam();
  const struct {
    size_t offset;
    std::string_view text;
  } messages[] = {{layout.message_invalid_table, INVALID_TABLE},
                  {layout.message_error_loading, ERROR_LOADING},
                  {layout.message_missing_os, MISSING_OS}};
  // The program may use its whole room but no more: the first message
  // begins right where the room ends.
  EXPECT_EQ(layout.message_invalid_table, layout.program_bytes);
  // Each message must start right after the zero byte of the one before. In the standard edition
  // the starts are 146, 171 and 203, and the end is 229, or E5h.
  size_t next = layout.program_bytes;
  for (const auto& m : messages) {
    EXPECT_EQ(m.offset, next) << m.text;
    EXPECT_EQ(text_at(mbr, m.offset, m.text.size()), m.text);
    EXPECT_EQ(mbr[m.offset + m.text.size()], 0) << m.text;
    next = m.offset + m.text.size() + 1;
  }
  EXPECT_EQ(next, layout.zero_from);
}

TEST_P(TemplateMbrEdition, ProgramShowsMessagesFromTheRelocatedCopy) {
  const auto& [name, mbr, layout] = GetParam();
  // The copy at 0000:0600 is the only one left once the boot sector has been
  // read over 7C00h, so each message must be addressed as 0600h + offset.
  for (size_t offset :
       {layout.message_invalid_table, layout.message_error_loading, layout.message_missing_os}) {
    const auto address = static_cast<uint16_t>(0x0600 + offset);
    // x86 code stores a word low byte first: offset 146 (92h) gives address 0692h, sought as 92
    // 06.
    const uint8_t word[] = {static_cast<uint8_t>(address & 0xFF),
                            static_cast<uint8_t>(address >> 8)};
    const auto program_end = mbr.begin() + static_cast<std::ptrdiff_t>(layout.program_bytes);
    // The search stops at the end of the program, so a match among the messages or tables does not
    // count. It shows that the address bytes occur, not which instruction uses them.
    EXPECT_NE(std::search(mbr.begin(), program_end, std::begin(word), std::end(word)), program_end)
        << std::hex << address;
  }
}

TEST_P(TemplateMbrEdition, GeometryRecordTableAreaAndSignature) {
  const auto& [name, mbr, layout] = GetParam();
  EXPECT_TRUE(all_zero(mbr, layout.zero_from, GEOMETRY_RECORD_OFFSET));
  EXPECT_EQ(GEOMETRY_RECORD_OFFSET, 0x1B0u);
  EXPECT_EQ(mbr[GEOMETRY_RECORD_OFFSET], 0xCD);  // the mark ABCDh, then three zero words
  EXPECT_EQ(mbr[GEOMETRY_RECORD_OFFSET + 1], 0xAB);
  EXPECT_TRUE(all_zero(mbr, GEOMETRY_RECORD_OFFSET + 2,
                       GEOMETRY_RECORD_OFFSET + GEOMETRY_RECORD_BYTES));
  // The six bytes between the geometry record and the partition table.
  EXPECT_TRUE(all_zero(mbr, 0x1B8, 0x1BE));
  // Four entries of 16 bytes fill 1BEh up to the signature at 1FEh.
  EXPECT_TRUE(all_zero(mbr, 0x1BE, 0x1FE)) << "table area";
  EXPECT_EQ(mbr[0x1FE], 0x55);
  EXPECT_EQ(mbr[0x1FF], 0xAA);
}

INSTANTIATE_TEST_SUITE_P(TemplateEditions, TemplateMbrEdition,
                         testing::Values(Edition{"standard", MBR_TEMPLATE, MBR_LAYOUT},
                                         Edition{"columns40", MBR_TEMPLATE_40, MBR_LAYOUT_40}),
                         [](const auto& edition) { return std::string(edition.param.name); });

TEST(TemplateMbr, EditionsDifferOnlyInProgramAndMessagePlace) {
  EXPECT_EQ(MBR_LAYOUT.program_bytes, 146u);
  EXPECT_EQ(MBR_LAYOUT_40.program_bytes, 139u);
  // E5h is where the standard edition's messages end. The shorter program ends its messages 7
  // bytes earlier, at DEh, so from E5h on both hold the same zeros, record and signature.
  EXPECT_TRUE(std::equal(MBR_TEMPLATE.begin() + 0xE5, MBR_TEMPLATE.end(),
                         MBR_TEMPLATE_40.begin() + 0xE5));
}

TEST(TemplateBootSector, JumpLandsOnTheBootProgram) {
  const Sector& bs = BOOT_SECTOR_TEMPLATE;
  EXPECT_EQ(bs[0], 0xEB);
  EXPECT_EQ(bs[1], 0x28);
  EXPECT_EQ(bs[2], 0x90);
  // A short jump counts from the end of its own two bytes, so 2 + 28h lands on 2Ah. The third
  // byte, 90h, is a NOP that fills the jump field.
  EXPECT_EQ(2u + bs[1], BS_BOOT_PROGRAM);
  EXPECT_EQ(BS_BOOT_PROGRAM, 0x2Au);
  EXPECT_NE(bs[BS_BOOT_PROGRAM], 0) << "no code at the jump's target";
}

TEST(TemplateBootSector, ParameterBlock) {
  const Sector& bs = BOOT_SECTOR_TEMPLATE;
  EXPECT_EQ(text_at(bs, SYSTEM_NAME_OFFSET, SYSTEM_NAME_BYTES), "QMT 2.00");
  // The zeros are checked as strictly as the fixed values: a stray number in the template would
  // show up in any field that was not filled in later.
  const struct {
    size_t offset, bytes;
    uint32_t value;
    const char* field;
  } fields[] = {
      {0x0B, 2, 512, "bytes per sector"},
      {BS_SECTORS_PER_CLUSTER, 1, 0, "sectors per cluster"},
      {0x0E, 2, 1, "reserved sectors"},
      {0x10, 1, 2, "FATs"},
      {0x11, 2, 512, "root entries"},
      {BS_TOTAL_SECTORS_16, 2, 0, "total sectors 16"},
      {0x15, 1, 0xF8, "media"},
      {BS_SECTORS_PER_FAT, 2, 0, "sectors per FAT"},
      {BS_SECTORS_PER_TRACK, 2, 0, "sectors per track"},
      {BS_HEADS, 2, 0, "heads"},
      {BS_HIDDEN_SECTORS, 4, 0, "hidden sectors"},
      {BS_TOTAL_SECTORS_32, 4, 0, "total sectors 32"},
      {0x24, 2, 0, "reserved 24h"},
      {0x26, 4, 0, "reserved 26h"},
  };
  for (const auto& f : fields) EXPECT_EQ(le(bs, f.offset, f.bytes), f.value) << f.field;
  // The offsets the program writes through, pinned to the on-disk layout.
  EXPECT_EQ(BS_SECTORS_PER_CLUSTER, 0x0Du);
  EXPECT_EQ(BS_TOTAL_SECTORS_16, 0x13u);
  EXPECT_EQ(BS_SECTORS_PER_FAT, 0x16u);
  EXPECT_EQ(BS_SECTORS_PER_TRACK, 0x18u);
  EXPECT_EQ(BS_HEADS, 0x1Au);
  EXPECT_EQ(BS_HIDDEN_SECTORS, 0x1Cu);
  EXPECT_EQ(BS_TOTAL_SECTORS_32, 0x20u);
}

TEST(TemplateBootSector, MessageBlanksAndSignature) {
  const Sector& bs = BOOT_SECTOR_TEMPLATE;
  const std::string message =
      "This disk is not formatted for\r\n bootstrap loading.\r\n\n$";
  // The size is asserted first because the comparison below reads exactly BS_MESSAGE_BYTES. The 55
  // characters, with the final '$', run from 33h to 6Ah, where the four blanks begin.
  ASSERT_EQ(message.size(), BS_MESSAGE_BYTES);
  EXPECT_EQ(BS_MESSAGE, 0x33u);
  EXPECT_EQ(text_at(bs, BS_MESSAGE, BS_MESSAGE_BYTES), message);
  EXPECT_EQ(text_at(bs, 0x6A, 4), "    ");
  // The program continues past the message within 6Eh-8Fh; the rest is zero.
  EXPECT_TRUE(all_zero(bs, 0x90, 0x1FE));
  EXPECT_EQ(bs[0x1FE], 0x55);
  EXPECT_EQ(bs[0x1FF], 0xAA);
}

TEST(TemplateBlankBootSector, OnlyTheSystemName) {
  const Sector& blank = BLANK_BOOT_SECTOR;
  EXPECT_EQ(text_at(blank, SYSTEM_NAME_OFFSET, SYSTEM_NAME_BYTES), "QMT 2.00");
  EXPECT_TRUE(all_zero(blank, 0, SYSTEM_NAME_OFFSET));
  // The range reaches the last byte, so this sector must not carry the 55 AA signature.
  EXPECT_TRUE(all_zero(blank, SYSTEM_NAME_OFFSET + SYSTEM_NAME_BYTES, blank.size()));
}

}  // namespace
}  // namespace kbox::partitioner
