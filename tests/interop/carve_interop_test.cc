// The partitioning utility's disks read by tools nobody here wrote: sfdisk
// reads the tables, fsck.fat and mtools the file systems, the utility reads
// fdisk's tables, and a real BIOS under QEMU boots what it wrote.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>

#include "support/process.h"
#include "interop/carve_disk.h"
#include "interop/qemu_pc.h"
#include "support/temp_dir.h"

namespace kbox::test {
namespace {

using namespace std::chrono_literals;

constexpr auto CHILD_LIMIT = 30s;
constexpr auto BOOT_LIMIT = 20s;
constexpr uint8_t TYPE_FAT12 = 0x01, TYPE_FAT16 = 0x04, TYPE_EXTENDED = 0x05, TYPE_BIG_DOS = 0x06;
constexpr DiskChs SMALL_DISK{615, 4, 17};
constexpr DiskChs LARGE_DISK{1023, 16, 63};
const std::string RESTART_LINE = "System must be restarted before using disk!";

/// Runs the utility and the tools on images in a folder of its own.
class Workbench {
 public:
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string folder() const { return dir_.path().string(); }

  static testing::AssertionResult have(const Tool& t) {
    if (find_tool(t.program)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << t.program << " is not installed: install the " << t.package
                                       << " package (apt-get install " << t.package
                                       << "; scripts/test installs it)";
  }

  RunResult run(const Tool& t, std::vector<std::string> args, const std::string& input = "/dev/null") const {
    const auto path = find_tool(t.program);
    if (!path) return {-1, false, "", std::string(have(t).message())};
    args.insert(args.begin(), *path);
    return run_bounded(args, tool_environment(dir_.path().string()), dir_.path().string(), CHILD_LIMIT, input);
  }

  /// The utility on one drive, headless; `image` is created when missing.
  RunResult carve(const std::string& image, DiskChs g, const std::string& keys,
                      const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args = {carve_path(), "--drive", image + ",create,chs=" + chs_text(g), "--keys", keys};
    args.insert(args.end(), options.begin(), options.end());
    return run_bounded(args, tool_environment(dir_.path().string()), dir_.path().string(), CHILD_LIMIT);
  }

  /// Lays out, writes and formats `l` on a new image.
  testing::AssertionResult lay_out(const Layout& l, const std::string& image) const {
    if (::access(carve_path().c_str(), X_OK) != 0) {
      return testing::AssertionFailure() << carve_path() << " is missing: build the carve target";
    }
    const RunResult r = carve(image, l.chs, l.keys, l.options);
    // The exit status is the DOS major version's: 3 under DOS 3.x, else 4.
    const bool dos_status = r.status == 3 || r.status == 4;
    if (dos_status && r.out.find(RESTART_LINE) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "carve ended with " << r.status << (r.timed_out ? " (killed)" : "")
                                       << "\n" << r.out << r.err;
  }

  /// A copy of one partition's sectors, for tools that take a whole file.
  std::string extract(const std::string& image, const Placed& p) const {
    const std::string copy = file("partition.img");
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
    const RunResult r = run(DD, {"if=" + image, "of=" + copy, "bs=512", "skip=" + std::to_string(p.start),
                                     "count=" + std::to_string(p.size), "conv=sparse", "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    return copy;
  }

 private:
  static std::string carve_path() { return std::string(KBOX_BIN_DIR) + "/carve"; }
  TempDir dir_;
};

std::string layout_name(const testing::TestParamInfo<Layout>& p) { return p.param.name; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The decimal number that ends where `marker` begins in `text`.
std::optional<uint32_t> number_before(const std::string& text, const std::string& marker) {
  const size_t end = text.find(marker);
  if (end == std::string::npos) return std::nullopt;
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1])) != 0) --begin;
  if (begin == end) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(text.substr(begin, end - begin)));
}

/// The number after `key` in `text` (blanks skipped), in `base`.
uint32_t number_after(const std::string& text, const std::string& key, int base = 10) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(text.substr(at + key.size()), nullptr, base));
}

// --- The tables, as sfdisk reads them -------------------------------------

/// From `sfdisk -d`: "IMAGE5 : start=         357, size=        3383, type=1".
std::vector<Placed> parse_dump(const std::string& text) {
  std::vector<Placed> parts;
  for (const auto& l : lines_of(text)) {
    const auto number = number_before(l, " : start=");
    if (!number) continue;
    parts.push_back({static_cast<int>(*number), number_after(l, "start="), number_after(l, "size="),
                     static_cast<uint8_t>(number_after(l, "type=", 16)), l.find(", bootable") != std::string::npos});
  }
  return parts;
}

/// From `sfdisk --json`: one object per partition, from its "node" to its "}".
std::vector<Placed> parse_json(const std::string& text) {
  std::vector<Placed> parts;
  for (size_t at = text.find("\"node\": "); at != std::string::npos; at = text.find("\"node\": ", at + 1)) {
    const std::string object = text.substr(at, text.find('}', at) - at);
    const auto number = number_before(object, "\",");
    parts.push_back({number ? static_cast<int>(*number) : 0, number_after(object, "\"start\": "),
                     number_after(object, "\"size\": "), static_cast<uint8_t>(number_after(object, "\"type\": \"", 16)),
                     object.find("\"bootable\": true") != std::string::npos});
  }
  return parts;
}

// Partition 1 of 5 cylinders (12-bit FAT), the extended partition over the
// other 610, and logical drives of 50 (12-bit), 200 and 360 cylinders.
const Layout CHAIN{"Chain",
                   SMALL_DISK,
                   "1<Enter>1<Enter>5<Enter>2<Enter><Enter>3<Enter>50<Enter>200<Enter><Enter><Esc>"
                   "3<Enter>2<Enter>yy<Esc>n",
                   {},
                   {place(SMALL_DISK, 1, 0, 5, Track::first_of_record, TYPE_FAT12, true),
                    place(SMALL_DISK, 2, 5, 610, Track::whole, TYPE_EXTENDED),
                    place(SMALL_DISK, 5, 5, 50, Track::first_of_record, TYPE_FAT12),
                    place(SMALL_DISK, 6, 55, 200, Track::first_of_record, TYPE_FAT16),
                    place(SMALL_DISK, 7, 255, 360, Track::first_of_record, TYPE_FAT16)}};

const Layout WHOLE_SMALL = whole_disk("WholeSmallDisk", SMALL_DISK, TYPE_FAT16);
const Layout WHOLE_LARGE = whole_disk("WholeLargeDisk", LARGE_DISK, TYPE_BIG_DOS);

class CarveSfdisk : public testing::TestWithParam<Layout> {
 protected:
  Workbench bench_;
};

TEST_P(CarveSfdisk, ReadsTheStartsSizesTypesAndFlagsCarveWrote) {
  ASSERT_TRUE(Workbench::have(SFDISK));
  const Layout& l = GetParam();
  const std::string image = bench_.file("disk.img");
  ASSERT_TRUE(bench_.lay_out(l, image));
  const RunResult dump = bench_.run(SFDISK, {"-d", image});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // sfdisk, like the Linux kernel and DOS, follows the chain by the relative
  // start of each link entry, counted from the start of the extended
  // partition: from the third logical drive on, a wrong count loses drives.
  EXPECT_EQ(parse_dump(dump.out), l.parts) << dump.out << dump.err;
  const RunResult json = bench_.run(SFDISK, {"--json", image});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(parse_json(json.out), l.parts) << json.out;
}

INSTANTIATE_TEST_SUITE_P(Interop, CarveSfdisk, testing::Values(WHOLE_SMALL, WHOLE_LARGE, CHAIN),
                         layout_name);

// --- The file systems, as fsck.fat reads them -----------------------------

/// The numbers of a boot sector's parameter block that size the file system.
struct BootNumbers {
  uint32_t per_cluster = 0;
  uint32_t fat_sectors = 0;
  uint32_t total = 0;
  uint32_t hidden = 0;
  uint32_t clusters = 0;  ///< data clusters: what is left after the FATs and the root directory
};

BootNumbers boot_numbers(const Sector& boot) {
  BootNumbers b;
  b.per_cluster = boot[0x0D];
  b.fat_sectors = get_le16(boot, 0x16);
  b.total = get_le16(boot, 0x13) != 0 ? get_le16(boot, 0x13) : get_le32(boot, 0x20);
  b.hidden = get_le32(boot, 0x1C);
  const uint32_t root_sectors = get_le16(boot, 0x11) * 32u / SECTOR_BYTES;
  const uint32_t overhead = get_le16(boot, 0x0E) + boot[0x10] * b.fat_sectors + root_sectors;
  if (b.per_cluster != 0 && b.total > overhead) b.clusters = (b.total - overhead) / b.per_cluster;
  return b;
}

/// The width a type byte promises: 01h 12-bit, 04h 16-bit. Type 06h is
/// chosen by the space that was offered, not by the FAT (a small partition
/// carved out of a large free space under DOS 4 and later), so it promises
/// nothing: readers go by the cluster count.
int width_of_type(uint8_t type, int fsck_width) {
  if (type == TYPE_FAT12) return 12;
  if (type == TYPE_BIG_DOS) return fsck_width;
  return type == TYPE_FAT16 ? 16 : 0;
}

// Readers tell the width by the cluster count; 4085 and 4086 clusters are
// read as 12-bit by some DOS versions and as 16-bit by others.
int width_of_clusters(uint32_t clusters) {
  if (clusters < 4085) return 12;
  return clusters > 4086 ? 16 : 0;
}

/// The media byte and the end marks that open the FAT, packed as 12 or 16 bits.
int width_of_fat_start(const Sector& fat) {
  if (fat[0] != 0xF8 || fat[1] != 0xFF || fat[2] != 0xFF) return 0;
  if (fat[3] == 0x00) return 12;
  return fat[3] == 0xFF ? 16 : 0;
}

/// fsck.fat 4.2 takes a boot sector with no extended parameter block (no
/// 29h at offset 26h, as DOS wrote them before 4.0) for one with an empty,
/// invalid label and proposes to remove it: exit status 1 under -n. That
/// remark, on such a boot sector, is the only one allowed.
const std::vector<std::string> LABEL_REMARK = {"Label '' stored in boot sector is not valid.",
                                               "  Auto-removing label from boot sector."};

std::vector<std::string> fsck_remarks(const std::string& out) {
  std::vector<std::string> remarks;
  for (const auto& l : lines_of(out)) {
    // The last line: "IMAGE: 0 files, 0/4083 clusters".
    const bool summary = l.find(" files, ") != std::string::npos && l.ends_with(" clusters");
    if (l.empty() || l.starts_with("fsck.fat ") || l == "Leaving filesystem unchanged." || summary) {
      continue;
    }
    remarks.push_back(l);
  }
  return remarks;
}

/// fsck.fat finds nothing wrong with the file system copied to `copy`.
void expect_clean(const Workbench& bench, const std::string& copy, const Sector& boot) {
  const RunResult r = bench.run(FSCK_FAT, {"-n", copy});
  const auto remarks = fsck_remarks(r.out);
  if (boot[0x26] != 0x29 && remarks == LABEL_REMARK) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
  } else {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(remarks.empty()) << r.out;
  }
}

/// "2 FATs, 12 bit entries" and "4083 data clusters" from `fsck.fat -n -v`.
std::pair<int, uint32_t> fsck_width_and_clusters(const Workbench& bench, const std::string& copy) {
  const RunResult r = bench.run(FSCK_FAT, {"-n", "-v", copy});
  const int width = static_cast<int>(number_before(r.out, " bit entries").value_or(0));
  EXPECT_NE(width, 0) << r.out << r.err;
  return {width, number_before(r.out, " data clusters").value_or(0)};
}

/// The entry, the boot sector and fsck.fat agree on where the partition is
/// and how wide its FAT is, and fsck.fat finds nothing wrong.
void check_file_system(const Workbench& bench, const std::string& image, DiskChs g, const Placed& p) {
  const uint32_t record_lba = record_of(g, p);
  const Sector record = read_sector(image, record_lba);
  const size_t entry = 0x1BE + 16 * slot_of(p);
  const uint8_t type = record[entry + 4];
  EXPECT_EQ(record_lba + get_le32(record, entry + 8), p.start);
  EXPECT_EQ(get_le32(record, entry + 12), p.size);
  if (p.type != 0) {
    EXPECT_EQ(type, p.type);
  }

  const Sector boot = read_sector(image, p.start);
  const BootNumbers b = boot_numbers(boot);
  EXPECT_EQ(b.hidden, p.start);
  EXPECT_EQ(b.total, p.size);
  const std::string copy = bench.extract(image, p);
  expect_clean(bench, copy, boot);
  const auto [fsck_width, fsck_clusters] = fsck_width_and_clusters(bench, copy);
  EXPECT_EQ(fsck_clusters, b.clusters);

  const int by_type = width_of_type(type, fsck_width);
  const int by_clusters = width_of_clusters(b.clusters);
  const int by_fat_start = width_of_fat_start(read_sector(image, p.start + 1));
  EXPECT_TRUE(by_type == fsck_width && by_clusters == fsck_width && by_fat_start == fsck_width)
      << "partition " << p.number << ": " << p.size << " sectors, " << b.fat_sectors << " sectors per FAT, "
      << b.per_cluster << " per cluster, " << b.clusters << " data clusters; FAT width by type "
      << std::hex << int{type} << std::dec << "h: " << by_type << ", fsck.fat: " << fsck_width
      << ", cluster count: " << by_clusters << ", FAT start: " << by_fat_start;
}

class CarveFileSystems : public testing::TestWithParam<Layout> {
 protected:
  Workbench bench_;
};

TEST_P(CarveFileSystems, FsckFindsNothingWrongAndOneFatWidth) {
  ASSERT_TRUE(Workbench::have(FSCK_FAT));
  const Layout& l = GetParam();
  const std::string image = bench_.file("disk.img");
  ASSERT_TRUE(bench_.lay_out(l, image));
  for (const Placed& p : l.parts) {
    if (p.type == TYPE_EXTENDED) continue;
    SCOPED_TRACE(l.name + ", partition " + std::to_string(p.number));
    check_file_system(bench_, image, l.chs, p);
  }
}

/// Every layout whose file systems are checked: whole disks, the chain, and
/// sizes on both sides of each FAT width and cluster size boundary.
std::vector<Layout> file_system_layouts() {
  std::vector<Layout> layouts = {WHOLE_SMALL, WHOLE_LARGE, CHAIN};
  // 59 to 63 cylinders: 3995 to 4267 sectors as partition 1, 4012 to 4284 as partition 2.
  for (uint32_t c = 59; c <= 63; ++c) {
    layouts.push_back(two_primaries("Cylinders" + std::to_string(c), SMALL_DISK, c, c));
  }
  // Whole disks of exactly 4084 to 4154 sectors, where the count of clusters
  // crosses the limit of a 12-bit FAT: (cylinders x heads - 1) x sectors.
  for (const DiskChs g : {DiskChs{73, 14, 4}, DiskChs{6, 16, 43}, DiskChs{35, 13, 9}, DiskChs{17, 4, 61},
                          DiskChs{54, 11, 7}, DiskChs{29, 6, 24}, DiskChs{9, 15, 31}}) {
    const uint32_t sectors = (g.cylinders * uint32_t{g.heads} - 1) * g.sectors;
    layouts.push_back(whole_disk("Sectors" + std::to_string(sectors), g));
  }
  // 512-sector cylinders: partition 1 ends 32 sectors short of 2^k
  // sectors, partition 2 is exactly 2^k (16384 to 131072): each doubling of
  // the cluster size.
  for (uint32_t c : {32u, 64u, 128u, 256u}) {
    layouts.push_back(two_primaries("Clusters" + std::to_string(c * 512), DiskChs{1023, 16, 32}, c, c));
  }
  // A small partition carved out of a large free space.
  layouts.push_back(two_primaries("SmallOfLargeDos5", LARGE_DISK, 3, 64));
  layouts.push_back(two_primaries("SmallOfLargeDos33", LARGE_DISK, 3, 64, {"--dos", "3.30"}));
  return layouts;
}

INSTANTIATE_TEST_SUITE_P(Interop, CarveFileSystems, testing::ValuesIn(file_system_layouts()),
                         layout_name);

// --- A file through mtools ------------------------------------------------

std::string payload(size_t bytes) {
  std::string data(bytes, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A line of `mdir` that begins with these words: name, extension, size.
bool lists(const std::string& listing, const std::vector<std::string>& words) {
  for (const auto& l : lines_of(listing)) {
    std::istringstream in(l);
    std::vector<std::string> got;
    for (std::string w; got.size() < words.size() && in >> w;) got.push_back(w);
    if (got == words) return true;
  }
  return false;
}

class CarveMtools : public testing::TestWithParam<Layout> {
 protected:
  Workbench bench_;
};

TEST_P(CarveMtools, CopiesAFileInAndReadsItBack) {
  ASSERT_TRUE(Workbench::have(MCOPY));
  ASSERT_TRUE(Workbench::have(MDIR));
  ASSERT_TRUE(Workbench::have(FSCK_FAT));
  const Layout& l = GetParam();
  const std::string image = bench_.file("disk.img");
  ASSERT_TRUE(bench_.lay_out(l, image));
  // 70000 bytes fit the smallest partition (323 sectors, 288 clusters).
  const std::string data = payload(70000);
  std::ofstream(bench_.file("in.bin"), std::ios::binary) << data;
  for (const Placed& p : l.parts) {
    if (p.type == TYPE_EXTENDED) continue;
    SCOPED_TRACE(l.name + ", partition " + std::to_string(p.number));
    const std::string drive = image + "@@" + std::to_string(uint64_t{p.start} * SECTOR_BYTES);
    const RunResult in = bench_.run(MCOPY, {"-i", drive, bench_.file("in.bin"), "::HELLO.BIN"});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    const RunResult dir = bench_.run(MDIR, {"-i", drive, "::"});
    EXPECT_EQ(dir.status, 0) << dir.err;
    EXPECT_TRUE(lists(dir.out, {"HELLO", "BIN", "70000"})) << dir.out;
    const std::string back = bench_.file("back.bin");
    std::error_code ignored;
    std::filesystem::remove(back, ignored);
    const RunResult out = bench_.run(MCOPY, {"-n", "-i", drive, "::HELLO.BIN", back});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(slurp(back) == data);
    // mtools put the file in by its own reading of the FAT; fsck.fat's must agree.
    const std::string copy = bench_.extract(image, p);
    const RunResult check = bench_.run(FSCK_FAT, {"-n", copy});
    EXPECT_NE(check.out.find(": 1 files, "), std::string::npos) << check.out;
    expect_clean(bench_, copy, read_sector(image, p.start));
  }
}

INSTANTIATE_TEST_SUITE_P(Interop, CarveMtools,
                         testing::Values(CHAIN, two_primaries("Cylinders61", SMALL_DISK, 61, 61), WHOLE_LARGE),
                         layout_name);

// --- fdisk's table, as carve shows it ---------------------------------------

TEST(CarveInterop, ShowsTheTableFdiskMade) {
  ASSERT_TRUE(Workbench::have(FDISK));
  Workbench bench;
  const std::string image = bench.file("fdisk.img");
  std::ofstream(image, std::ios::binary).close();
  std::filesystem::resize_file(image, image_bytes(SMALL_DISK));
  // DOS-compatible mode, counted in cylinders from 1: partition 1 over
  // cylinders 1-100 (active, FAT16), the extended partition over the rest,
  // logical drives 5 (FAT16) and 6 (left as Linux) in it.
  std::ofstream(bench.file("fdisk.keys")) << "o\nn\np\n1\n1\n100\nn\ne\n2\n101\n615\nn\n101\n300\nn\n301\n615\n"
                                             "a\n1\nt\n1\n6\nt\n5\n6\nw\n";
  const RunResult made = bench.run(FDISK, {"-c=dos", "-u=cylinders", "-H", "4", "-S", "17", "-C", "615", image},
                                       bench.file("fdisk.keys"));
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  struct Screen {
    const char* keys;
    std::vector<std::string> rows;  ///< from row 9
  } screens[] = {
      {"<Enter>",
       {"    1          0    99   100 (  4 Mb)  DOS  A  No system",
        "             100   614   515 ( 18 Mb)  EXT      2 Logical Drives"}},
      {"<Enter>y",
       {"    2        100   299   200 (  7 Mb)  DOS     No system",
        "             300   614   315 ( 11 Mb)  EXT      1 Logical Drives"}},
      {"<Enter>yy", {"    3        300   614   315 ( 11 Mb)  R/W     No system", ""}},
  };
  for (const auto& s : screens) {
    const RunResult shown = bench.carve(image, SMALL_DISK, s.keys);
    EXPECT_EQ(shown.status, 65) << s.keys << "\n" << shown.err;  // the keys ran out in the display
    const auto rows = lines_of(shown.out);
    ASSERT_GE(rows.size(), 11u) << shown.out;
    EXPECT_EQ(std::vector<std::string>(rows.begin() + 9, rows.begin() + 11), s.rows) << s.keys << "\n"
                                                                                      << shown.out;
  }
}

// --- Booting under QEMU -------------------------------------------------------

bool shows_rows(const Screen& screen, const std::vector<std::string>& rows) {
  for (size_t top = 0; top + rows.size() <= screen.size(); ++top) {
    if (std::equal(rows.begin(), rows.end(), screen.begin() + static_cast<std::ptrdiff_t>(top))) return true;
  }
  return false;
}

class CarveBoot : public testing::TestWithParam<Layout> {
 protected:
  Workbench bench_;
};

TEST_P(CarveBoot, FormattedPartitionBootsToItsMessage) {
  const auto qemu = find_qemu();
  ASSERT_TRUE(qemu) << "qemu-system-i386 is not installed: install the qemu-system-x86 package "
                       "(apt-get install qemu-system-x86; scripts/test installs it)";
  const Layout& l = GetParam();
  const std::string image = bench_.file("disk.img");
  ASSERT_TRUE(bench_.lay_out(l, image));
  const std::vector<std::string> message = {"This disk is not formatted for", " bootstrap loading."};
  QemuPc pc(*qemu, image, l.chs, bench_.folder());
  ASSERT_TRUE(pc.running()) << "the emulator did not start:\n" << pc.log();
  const Screen screen = pc.wait_for([&](const Screen& s) { return shows_rows(s, message); }, BOOT_LIMIT);
  std::string text;
  for (const auto& row : screen) text += "|" + row + "\n";
  EXPECT_TRUE(shows_rows(screen, message)) << "not on the screen after " << BOOT_LIMIT.count() << " s\n"
                                           << text << pc.log();
}

INSTANTIATE_TEST_SUITE_P(Interop, CarveBoot, testing::Values(WHOLE_SMALL, WHOLE_LARGE),
                         layout_name);

}  // namespace
}  // namespace kbox::test
