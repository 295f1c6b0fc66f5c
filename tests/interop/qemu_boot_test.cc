// The boot records booted by a real PC BIOS: disk images built from the
// templates, started under QEMU, judged by the text on the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "interop/qemu_pc.h"
#include "partitioner/templates/templates.h"
#include "support/temp_dir.h"

namespace kbox::partitioner {
namespace {

using Sector = std::array<uint8_t, 512>;

constexpr test::DiskChs CHS{615, 4, 17};
// This is only an upper bound: wait_for returns as soon as the expected rows are on the screen, so
// a passing case ends much sooner.
constexpr auto BOOT_LIMIT = std::chrono::seconds(20);

// The first partition, as the utility lays it over the whole disk: from
// cylinder 0, head 1, sector 1 to the last sector.
constexpr uint32_t FIRST_SECTOR = CHS.sectors;
// 615 * 4 * 17 gives 41820 sectors. Less the 17 of the first track, the partition has 41803, which
// still fits the 16-bit total in the boot sector.
constexpr uint32_t DISK_SECTORS = uint32_t{CHS.cylinders} * CHS.heads * CHS.sectors;
constexpr uint32_t PARTITION_SECTORS = DISK_SECTORS - FIRST_SECTOR;

void put16(Sector& s, size_t offset, uint16_t value) {
  s[offset] = static_cast<uint8_t>(value & 0xFF);
  s[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Low word first, so the bytes on disk are little-endian: 41803 (0000A34Bh) is stored as 4B A3 00
// 00.
void put32(Sector& s, size_t offset, uint32_t value) {
  put16(s, offset, static_cast<uint16_t>(value & 0xFFFF));
  put16(s, offset + 2, static_cast<uint16_t>(value >> 16));
}

// Packs an address the way INT 13h and the partition table do: the sector has the low six bits of
// the middle byte, and bits 8 and 9 of the cylinder go above it. Cylinder 614 (266h), head 3,
// sector 17 becomes 03 91 66. Cylinders above 1023 do not fit.
void put_chs(Sector& s, size_t offset, uint16_t cylinder, uint8_t head, uint8_t sector) {
  s[offset] = head;
  s[offset + 1] = static_cast<uint8_t>(sector | ((cylinder >> 8) << 6));
  s[offset + 2] = static_cast<uint8_t>(cylinder & 0xFF);
}

enum class FirstSector { formatted = 0, blank = 1 };

struct BootCase {
  const char* name;
  std::array<uint8_t, 4> boot_flags;  ///< of the four slots; slot 0 holds the partition
  uint16_t start_cylinder;            ///< of slot 0; past the disk's end it cannot be read
  FirstSector first_sector;
  std::vector<std::string> rows;  ///< consecutive screen rows expected, from column 0
};

constexpr FirstSector FORMATTED = FirstSector::formatted;

// The three "Invalid partition table." cases differ in where the bad flag is: in slot 0 itself, in
// a slot after a good active entry, and in a second active entry. The last two need the boot
// program to go on checking after it has found an active slot. The expected rows must have no
// trailing blanks, because the screen is read with them cut off.
const BootCase CASES[] = {
    {"FormattedPartitionBoots", {0x80, 0, 0, 0}, 0, FORMATTED,
     {"This disk is not formatted for", " bootstrap loading."}},
    {"BadBootFlag", {0x81, 0, 0, 0}, 0, FORMATTED, {"Invalid partition table."}},
    {"FlagAfterActiveEntry", {0x80, 0, 0x01, 0}, 0, FORMATTED, {"Invalid partition table."}},
    {"SecondActiveEntry", {0, 0x80, 0, 0x80}, 0, FORMATTED, {"Invalid partition table."}},
    {"BlankBootSectorHasNoSignature", {0x80, 0, 0, 0}, 0, FirstSector::blank,
     {"Missing operating system."}},
    {"UnreadableFirstSector", {0x80, 0, 0, 0}, 1000, FORMATTED,
     {"Error loading operating system."}},
    // The master boot program hands back through INT 18h; this BIOS then
    // tries its other boot devices and gives up with its own text.
    {"NoActivePartition", {0, 0, 0, 0}, 0, FORMATTED, {"No bootable device."}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

/// Every line our boot records can show.
const std::string OUR_LINES[] = {"Invalid partition table.", "Error loading operating system.",
                                 "Missing operating system.", "This disk is not formatted for"};

// Only the flags are written in all four slots; the address, type and size go into slot 0. A
// case's start cylinder changes the CHS start alone: the linear start stays at FIRST_SECTOR, so
// the unreadable case depends on the boot program loading by CHS.
Sector master_boot_record(const Sector& mbr_template, const BootCase& c) {
  Sector mbr = mbr_template;
  for (size_t slot = 0; slot < 4; ++slot) mbr[0x1BE + slot * 16] = c.boot_flags[slot];
  const size_t entry = 0x1BE;
  put_chs(mbr, entry + 1, c.start_cylinder, 1, 1);
  // Offset 4 of an entry is the partition type; 04h is FAT16 below 32 MB, and 41803 sectors are
  // about 20 MB.
  mbr[entry + 4] = 0x04;
  put_chs(mbr, entry + 5, static_cast<uint16_t>(CHS.cylinders - 1),
          static_cast<uint8_t>(CHS.heads - 1), static_cast<uint8_t>(CHS.sectors));
  put32(mbr, entry + 8, FIRST_SECTOR);
  put32(mbr, entry + 12, PARTITION_SECTORS);
  return mbr;
}

/// The boot sector as formatting fills it for this partition.
Sector formatted_boot_sector() {
  Sector bs = BOOT_SECTOR_TEMPLATE;
  bs[BS_SECTORS_PER_CLUSTER] = 4;
  put16(bs, BS_TOTAL_SECTORS_16, static_cast<uint16_t>(PARTITION_SECTORS));
  // 41803 sectors at 4 per cluster make at most 10450 clusters. With two bytes for each FAT16
  // entry that is just under 41 sectors, so the value must change with the geometry or the cluster
  // size.
  put16(bs, BS_SECTORS_PER_FAT, 41);
  put16(bs, BS_SECTORS_PER_TRACK, CHS.sectors);
  put16(bs, BS_HEADS, CHS.heads);
  put32(bs, BS_HIDDEN_SECTORS, FIRST_SECTOR);
  return bs;
}

void write_image(const std::string& path, const Sector& mbr, const Sector& first) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto put = [&](const Sector& s) {
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  };
  put(mbr);
  // The partition's first sector goes to byte 17 * 512 = 8704; the skipped range reads as zeros.
  out.seekp(std::streamoff{FIRST_SECTOR} * 512);
  put(first);
  out.close();
  // The file must be closed first, so that buffered data is written before the size is set.
  // Growing it to 41820 sectors gives the emulator a disk that matches the geometry it is told.
  std::filesystem::resize_file(path, uint64_t{DISK_SECTORS} * 512);
}

bool shows_rows(const test::Screen& screen, const std::vector<std::string>& rows) {
  // Tries each top row at which the block still fits: two expected rows on a 25-row screen start
  // at rows 0 to 23. The sum on the left avoids an unsigned underflow when the screen is empty, as
  // it is when no read succeeded; the answer is then false. Rows must match whole, not in part.
  for (size_t top = 0; top + rows.size() <= screen.size(); ++top) {
    const auto from = screen.begin() + static_cast<std::ptrdiff_t>(top);
    if (std::equal(rows.begin(), rows.end(), from)) return true;
  }
  return false;
}

std::string dump(const test::Screen& screen) {
  std::string text;
  // The bar marks column 0, so that leading blanks can be seen in a failure message.
  for (const auto& row : screen) text += "|" + row + "\n";
  return text;
}

// Holds a reference, so the template named here must outlive every copy of the Edition.
struct Edition {
  const char* name;
  const Sector& mbr;
};

void PrintTo(const Edition& e, std::ostream* os) { *os << e.name; }

const Edition EDITIONS[] = {{"Standard", MBR_TEMPLATE}, {"Columns40", MBR_TEMPLATE_40}};

class QemuBoot : public testing::TestWithParam<std::tuple<Edition, BootCase>> {
 protected:
  void SetUp() override {
    qemu_ = test::find_qemu();
    // A fatal failure in SetUp keeps the test body from running, so the body can dereference qemu_
    // without a check.
    ASSERT_TRUE(qemu_) << "qemu-system-i386 is not installed: the boot check needs it "
                          "(apt-get install qemu-system-x86; scripts/test installs it)";
    ASSERT_FALSE(dir_.path().empty());
  }

  std::optional<std::string> qemu_;
  test::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  std::string folder_ = dir_.path().string();
};

TEST_P(QemuBoot, ScreenShowsWhatTheBootRecordsSay) {
  const auto& [edition, c] = GetParam();
  const std::string image = folder_ + "/disk.img";
  const Sector first =
      c.first_sector == FirstSector::blank ? BLANK_BOOT_SECTOR : formatted_boot_sector();
  write_image(image, master_boot_record(edition.mbr, c), first);

  test::QemuPc pc(*qemu_, image, CHS, folder_);
  ASSERT_TRUE(pc.running()) << "the emulator did not start:\n" << pc.log();
  const auto expected = [&](const test::Screen& s) { return shows_rows(s, c.rows); };
  const test::Screen screen = pc.wait_for(expected, BOOT_LIMIT);
  // wait_for also returns its last screen on a time-out or when the emulator ends, so the
  // condition is tested again here.
  ASSERT_TRUE(expected(screen)) << "not on the screen after " << BOOT_LIMIT.count()
                                << " s: " << c.rows.front() << "\n"
                                << dump(screen) << pc.log();
  // The other messages must be absent, which catches a boot program that prints one error and then
  // carries on to another. In the NoActivePartition case the expected text is the BIOS's own, so
  // all four lines are checked.
  for (const auto& line : OUR_LINES) {
    if (line == c.rows.front()) continue;
    EXPECT_FALSE(shows_rows(screen, {line})) << line << "\n" << dump(screen);
  }
}

// Two editions by seven cases make 14 tests, with names such as Standard_BadBootFlag. Case names
// must be unique and made of letters, digits or underscores, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(Interop, QemuBoot,
                         testing::Combine(testing::ValuesIn(EDITIONS), testing::ValuesIn(CASES)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).name) + "_" +
                                  std::get<1>(param.param).name;
                         });

}  // namespace
}  // namespace kbox::partitioner
