// Disks that fdisk, sfdisk, parted and sgdisk made, with file systems and
// files that mkfs.fat and mtools put on them: the utility writes no sector it
// did not create or was not asked to replace, refuses what would lose an
// entry it cannot show, never writes to a GPT disk, and says when a table was
// made for another geometry. Every result is read back by those tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <tuple>

#include "interop/carve_disk.h"
#include "interop/qemu_pc.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox::test {
namespace {

using namespace std::chrono_literals;

constexpr DiskChs DISK{200, 16, 63};
constexpr uint32_t DISK_SECTORS = 200u * 16 * 63;

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OtherTools : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(image_, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(image_, uint64_t{DISK_SECTORS} * 512);
  }

  /// A tool from the system's folders, with `input` on its standard input;
  /// a tool missing fails the test.
  RunResult tool(const std::string& name, const std::vector<std::string>& args,
                 const std::string& input = "") const {
    const std::optional<std::string> path = find_tool(name);
    EXPECT_TRUE(path) << name << " is not installed";
    std::vector<std::string> argv{path.value_or(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = tool_environment(dir_.path().string());
    env.push_back("MTOOLS_SKIP_CHECK=1");
    return run_process({.argv = argv, .env = env, .input = input, .folder = dir_.path().string(),
                        .out_path = dir_.file(".tool-out"), .err_path = dir_.file(".tool-err"),
                        .limit = 60s});
  }

  void ok(const std::string& name, const std::vector<std::string>& args, const std::string& input = "") {
    const RunResult r = tool(name, args, input);
    ASSERT_EQ(r.status, 0) << name << ": " << r.out << r.err;
  }

  /// fdisk's dialogue from `script`, with the CHS fields laid out for the
  /// drive's own 16 heads and 63 sectors.
  void by_fdisk(const std::string& script) { ok("fdisk", {"-H", "16", "-S", "63", image_}, script + "w\n"); }
  /// sfdisk's table from `script`, its CHS fields for 255 heads and 63
  /// sectors. (fdisk drops the logical drives of an extended partition whose
  /// type it changes, so a 0Fh chain comes from here.)
  void by_sfdisk(const std::string& script) {
    ok("sfdisk", {"-q", "--no-reread", "--no-tell-kernel", image_}, script);
  }

  /// A FAT file system from mkfs.fat at `start` and `size`, and `name`
  /// holding `text` on it, through mtools.
  void file_system_with(uint32_t start, uint32_t size, const std::string& name, const std::string& text) {
    ok("mkfs.fat", {"-F", "16", "--offset=" + std::to_string(start), "-h", std::to_string(start), image_,
                    std::to_string(size / 2)});
    const std::string local = dir_.file(name);
    std::ofstream(local) << text;
    ok("mcopy", {"-i", at(start), local, "::" + name});
  }

  std::string at(uint32_t start) const { return image_ + "@@" + std::to_string(uint64_t{start} * 512); }

  /// The file's text as mtools reads it back, and fsck.fat's verdict on the
  /// partition copied out on its own.
  void expect_file(uint32_t start, uint32_t size, const std::string& name, const std::string& text) {
    const RunResult typed = tool("mtype", {"-i", at(start), "::" + name});
    EXPECT_EQ(typed.status, 0) << typed.err;
    EXPECT_EQ(typed.out, text);
    const std::vector<uint8_t> image = read_all(image_);
    const std::string part = dir_.file("part.img");
    std::ofstream(part, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()) + uint64_t{start} * 512,
               static_cast<std::streamsize>(uint64_t{size} * 512));
    const RunResult fsck = tool("fsck.fat", {"-n", part});
    // fsck.fat 4.2 proposes to drop the "label" of a boot sector without an
    // extended parameter block, as the utility's format lays it.
    EXPECT_TRUE(fsck.status == 0 ||
                (fsck.status == 1 && fsck.out.find("Auto-removing label") != std::string::npos))
        << fsck.out << fsck.err;
  }

  std::string sfdisk_dump() const { return tool("sfdisk", {"-d", image_}).out; }

  RunResult carve(const std::string& keys, std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"--drive", image_ + ",chs=" + chs_, "--keys", keys};
    args.insert(args.end(), more.begin(), more.end());
    return run_binary("carve", args, dir_.path().string());
  }

  nlohmann::json listing() const {
    const RunResult r = run_binary("carve", {"--drive", image_ + ",chs=200/16/63", "--list=json"},
                                   dir_.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_object() ? j["listing"]["drives"][0] : nlohmann::json::object();
  }

  TempDir dir_;
  const std::string image_ = dir_.file("disk.img");
  std::string chs_ = "200/16/63";  ///< the drive's geometry for `carve`
};

/// The lines of `sfdisk -d` that name partitions, and its label-id.
std::vector<std::string> dump_lines(const std::string& dump) {
  std::vector<std::string> lines;
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) {
    if (l.find(" : start=") != std::string::npos || l.starts_with("label-id:")) lines.push_back(l);
  }
  return lines;
}

// fdisk's p1, an extended p2 and logical drives p5, p6 at its 1 MiB
// alignment; sectors from sfdisk -d.
constexpr uint32_t P1 = 2048, P1_SIZE = 40960;
constexpr uint32_t P5 = 45056, P5_SIZE = 40960;
constexpr uint32_t P6 = 88064, P6_SIZE = 113536;
const std::string THREE_FILE_SYSTEMS =
    "o\nn\np\n1\n\n+20M\nt\n6\nn\ne\n2\n\n\nn\n\n+20M\nt\n5\n6\nn\n\n\nt\n6\n6\n";

// Deleting the last logical drive and writing keeps the two other file
// systems whole (their first sectors were once blanked), the other entries
// byte for byte and the disk identifier.
TEST_F(OtherTools, DeletingOneLogicalDriveKeepsTheOtherFileSystems) {
  by_fdisk(THREE_FILE_SYSTEMS);
  file_system_with(P1, P1_SIZE, "ONE.TXT", "first partition\n");
  file_system_with(P5, P5_SIZE, "FIVE.TXT", "first logical drive\n");
  file_system_with(P6, P6_SIZE, "SIX.TXT", "second logical drive\n");
  std::vector<std::string> before = dump_lines(sfdisk_dump());
  ASSERT_EQ(before.size(), 5u) << sfdisk_dump();

  const RunResult r = carve("2<Enter>1<Enter>y<Esc><Esc>yn");
  ASSERT_EQ(r.status, 4) << r.out << r.err;
  expect_file(P1, P1_SIZE, "ONE.TXT", "first partition\n");
  expect_file(P5, P5_SIZE, "FIVE.TXT", "first logical drive\n");
  before.pop_back();  // the p6 line
  EXPECT_EQ(dump_lines(sfdisk_dump()), before);
}

// A partition CARVE made and formatted, with a file mtools put on it, is
// still whole after a second partition is created and written.
TEST_F(OtherTools, CreatingAPartitionKeepsTheOneFormattedBefore) {
  ASSERT_EQ(carve("1<Enter>1<Enter>100<Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n").status, 4);
  const uint32_t start = 63, size = 100 * 16 * 63 - 63;
  const std::string local = dir_.file("NOTE.TXT");
  std::ofstream(local) << "kept\n";
  ok("mcopy", {"-i", at(start), local, "::NOTE.TXT"});
  ASSERT_EQ(carve("1<Enter>1<Enter><Enter><Esc><Esc>yn").status, 4);
  expect_file(start, size, "NOTE.TXT", "kept\n");
  EXPECT_EQ(dump_lines(sfdisk_dump()).size(), 3u) << sfdisk_dump();
}

// A boot program another system put in the master boot record stays when
// the table is written, and the disk identifier with it: only the table
// area changes. The geometry record of /H=, /S= and /C= goes into its place
// only where the program leaves that place free.
TEST_F(OtherTools, AnotherSystemsBootProgramStays) {
  struct Case {
    const char* name;
    size_t program_bytes;  ///< of sector 0, from offset 0
    bool geometry_record;  ///< written at 1B0h
  };
  const Case cases[] = {
      {"program up to the disk identifier", 0x1B8, false},
      {"program short of the geometry record", 0x1B0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    by_fdisk(THREE_FILE_SYSTEMS);
    file_system_with(P5, P5_SIZE, "FIVE.TXT", "first logical drive\n");
    std::vector<uint8_t> image = read_all(image_);
    image[0] = 0xEB;  // a jump over what follows, as boot programs start
    for (size_t i = 1; i < c.program_bytes; ++i) image[i] = static_cast<uint8_t>(0x40 + i % 0x3F);
    std::ofstream(image_, std::ios::binary | std::ios::in)
        .write(reinterpret_cast<const char*>(image.data()), 512);
    std::vector<std::string> before = dump_lines(sfdisk_dump());

    const RunResult r = carve("2<Enter>1<Enter>y<Esc><Esc>yn", {"/H=16", "/S=63", "/C=200"});
    ASSERT_EQ(r.status, 4) << r.out << r.err;
    const std::vector<uint8_t> after = read_all(image_);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0x1B0, image.begin())) << "the program changed";
    const std::vector<uint8_t> geometry(after.begin() + 0x1B0, after.begin() + 0x1B8);
    const std::vector<uint8_t> record{0xCD, 0xAB, 16, 0, 63, 0, 200, 0};
    EXPECT_EQ(geometry, c.geometry_record ? record
                                          : std::vector<uint8_t>(image.begin() + 0x1B0, image.begin() + 0x1B8));
    EXPECT_TRUE(std::equal(after.begin() + 0x1B8, after.begin() + 0x1BE, image.begin() + 0x1B8));
    before.pop_back();  // the p6 line
    EXPECT_EQ(dump_lines(sfdisk_dump()), before);
    expect_file(P5, P5_SIZE, "FIVE.TXT", "first logical drive\n");
  }
}

// Format lays no file system over sectors another entry claims or past the
// drive's end: the refusal waits for a key, and nothing is written.
TEST_F(OtherTools, FormatLaysNoFileSystemOverWhatItDoesNotOwn) {
  constexpr uint32_t P2 = 43008, P2_SIZE = 40960;
  struct Case {
    const char* name;
    const char* chs;   ///< the drive
    const char* keys;  ///< format partition 1 or 2
  };
  const Case cases[] = {
      // Partition 1's end and size fields run on over partition 2.
      {"entry over the next partition", "200/16/63", "3<Enter>1<Enter><Bksp>1<Enter>"},
      // The image was cut short: partition 2 runs past its end.
      {"partition past the end of the image", "60/16/63", "3<Enter>1<Enter><Bksp>2<Enter>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    by_fdisk("o\nn\np\n1\n\n+20M\nt\n6\nn\np\n2\n\n+20M\nt\n2\n6\n");
    file_system_with(P2, P2_SIZE, "TWO.TXT", "second partition\n");
    std::vector<uint8_t> image = read_all(image_);
    if (std::string(c.chs) == "200/16/63") {
      // Partition 1's end fields become partition 2's.
      std::copy_n(image.begin() + 0x1CE + 5, 3, image.begin() + 0x1BE + 5);
      const uint32_t size = P2 + P2_SIZE - P1;
      for (size_t i = 0; i < 4; ++i) image[0x1BE + 12 + i] = static_cast<uint8_t>(size >> (8 * i));
      std::ofstream(image_, std::ios::binary | std::ios::in)
          .write(reinterpret_cast<const char*>(image.data()), 512);
    } else {
      image.resize(60u * 16 * 63 * 512);
      std::filesystem::resize_file(image_, image.size());
    }
    chs_ = c.chs;
    // The keys run out while the refusal waits: it is the final screen.
    const RunResult r = carve(c.keys);
    EXPECT_NE(r.out.find("Partition entry inconsistent - can't format"), std::string::npos) << r.out;
    EXPECT_TRUE(read_all(image_) == image) << "the image changed";
    const RunResult typed = tool("mtype", {"-i", at(P2), "::TWO.TXT"});
    EXPECT_EQ(typed.out, "second partition\n") << typed.err;
  }
}

// Entries the table cannot hold: writes that would drop them are refused,
// nothing changes, and the listing names them.
TEST_F(OtherTools, EntriesTheTableCannotHoldAreNeverDropped) {
  struct Case {
    const char* name;
    std::string script;
    bool sfdisk;       ///< the script is sfdisk's, else fdisk's
    std::string keys;  ///< an ESC for each notice first
    uint32_t unshown;  ///< entries --list reports
  };
  const Case cases[] = {
      // p3 after the extended p2: the master boot record, which every write
      // rewrites, would lose it. Deleting p2 and writing is refused.
      {"primary after the extended entry", "o\nn\np\n1\n\n+20M\nn\ne\n2\n\n+40M\nn\np\n3\n\n\n", false,
       "<Esc>2<Enter>1<Enter>y<Esc><Esc><Esc>", 1},
      // p2 behind an empty slot 1: a new partition would lie over it.
      {"entry after an empty slot", "o\nn\np\n2\n\n+20M\n", false,
       "<Esc>1<Enter>1<Enter><Enter><Esc><Esc><Esc>", 1},
      // The logical drives of a 0Fh extended partition go with it.
      {"deleting a 0Fh extended partition", "label: dos\n,20M,83\n,,f\n,20M,6\n,,6\n", true,
       "<Esc><Esc>2<Enter>1<Enter>y<Esc><Esc><Esc>", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.sfdisk) {
      by_sfdisk(c.script);
    } else {
      by_fdisk(c.script);
    }
    const std::vector<uint8_t> before = read_all(image_);
    const RunResult r = carve(c.keys);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_TRUE(read_all(image_) == before) << "the image changed\n" << r.out;
    EXPECT_NE(r.out.find("Changes have not been written to disk."), std::string::npos) << r.out;
    const nlohmann::json l = listing();
    EXPECT_EQ(l.value("unshown", nlohmann::json::array()).size(), c.unshown) << l.dump(2);
  }
}

// Beside a 0Fh extended partition no second extended partition is made.
TEST_F(OtherTools, NoSecondExtendedPartitionBesideAnother) {
  by_sfdisk("label: dos\n,20M,83\n,,f\n,20M,6\n");
  const std::vector<uint8_t> before = read_all(image_);
  // The keys run out while the refusal waits: it is the final screen.
  const RunResult shown = carve("<Esc><Esc>1<Enter>2<Enter>");
  EXPECT_NE(shown.out.find("Only one Extended DOS partition allowed"), std::string::npos) << shown.out;
  EXPECT_TRUE(read_all(image_) == before);
}

// An emulator's image file in a format of its own is no raw disk: a table
// written over its header would lose the whole disk it holds. It is refused
// before anything is read or written, with the command that makes a raw one.
TEST_F(OtherTools, EmulatorImageFormatsAreRefused) {
  for (const char* format : {"qcow2", "vmdk", "vdi", "vpc", "vhdx"}) {
    SCOPED_TRACE(format);
    const std::string file = dir_.file(std::string("disk.") + format);
    ok("qemu-img", {"create", "-q", "-f", format, file, "100M"});
    const std::vector<uint8_t> before = read_all(file);
    // With a geometry or without: the refusal, not a geometry to give.
    for (const std::string& drive : {file + ",chs=1/2/17", file}) {
      const RunResult r =
          run_binary("carve", {"--drive", drive, "--keys", WHOLE_DISK_KEYS}, dir_.path().string());
      EXPECT_EQ(r.status, 66) << r.out << r.err;
      EXPECT_NE(r.err.find("not a raw one (qemu-img convert -O raw"), std::string::npos) << r.err;
      EXPECT_TRUE(read_all(file) == before);
    }
  }
}

/// Whether sectors 1-33 and the last 33, the GPT headers and entry arrays,
/// are the same in both images.
bool same_gpt_areas(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  constexpr size_t AREA = 33 * 512;
  if (a.size() != b.size() || a.size() < 512 + 2 * AREA) return false;
  return std::equal(a.begin() + 512, a.begin() + 512 + AREA, b.begin() + 512) &&
         std::equal(a.end() - AREA, a.end(), b.end() - AREA);
}

// GPT disks, protective and hybrid, by sgdisk and parted: shown, said to be
// GPT, and never written, neither the partition data nor a format.
TEST_F(OtherTools, GptDisksAreNeverWritten) {
  struct Case {
    const char* name;
    const char* tool;
    std::vector<std::string> args;  ///< before the image
    std::vector<std::string> then;  ///< a second call, before the image; empty: none
  };
  const Case cases[] = {
      {"sgdisk", "sgdisk", {"-n", "1:2048:+20M", "-t", "1:0700"}, {}},
      {"sgdisk hybrid", "sgdisk", {"-n", "1:2048:+20M", "-t", "1:0700"}, {"-h", "1"}},
      {"parted", "parted", {"-s"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (std::string(c.tool) == "parted") {
      ok("parted", {"-s", image_, "mklabel", "gpt", "mkpart", "p", "fat16", "1MiB", "21MiB"});
    } else {
      std::vector<std::string> args = c.args;
      args.push_back(image_);
      ok(c.tool, args);
      if (!c.then.empty()) {
        args = c.then;
        args.push_back(image_);
        ok(c.tool, args);
      }
    }
    const std::vector<uint8_t> before = read_all(image_);
    // Create and write; format partition 1; format all.
    // (The ESCs a refusal does not take are left over.)
    for (const char* keys : {"<Esc>1<Enter>1<Enter><Enter><Esc><Esc><Esc><Esc>",
                             "<Esc>3<Enter>1<Enter><Esc><Esc>", "<Esc>3<Enter>2<Enter><Esc><Esc>"}) {
      const RunResult r = carve(keys);
      EXPECT_EQ(r.status, 4) << keys << r.out << r.err;
      const std::vector<uint8_t> after = read_all(image_);
      EXPECT_TRUE(same_gpt_areas(after, before)) << keys;
      EXPECT_TRUE(after == before) << keys;
    }
    const RunResult verify = tool("sgdisk", {"-v", image_});
    EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
    EXPECT_EQ(listing().value("gpt", false), true);
    const RunResult text = run_binary("carve", {"--drive", image_ + ",chs=200/16/63", "--list"},
                                      dir_.path().string());
    EXPECT_NE(text.out.find("GPT disk"), std::string::npos) << text.out;
  }
}

// mkfs.fat on the whole image leaves no partition table: the first screen
// after the drive's says writing partition data destroys the file system,
// in both editions, and the listing warns of it. A disk with a table, by
// fdisk or by CARVE, with FAT on a partition, gets no such notice.
TEST_F(OtherTools, FatFileSystemOnTheWholeDiskIsTold) {
  struct Case {
    const char* name;
    std::vector<std::string> fat_bits;  ///< mkfs.fat on the whole image; empty: a table made first
    bool by_carve;                      ///< the table by CARVE, else by fdisk
  };
  const Case cases[] = {
      {"FAT12 on the whole image", {"-F", "12"}, false},
      {"FAT16 on the whole image", {"-F", "16"}, false},
      {"FAT32 on the whole image", {"-F", "32"}, false},
      {"fdisk table, FAT on partition 1", {}, false},
      {"CARVE table, partition 1 formatted", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const bool whole = !c.fat_bits.empty();
    if (whole) {
      std::vector<std::string> args = c.fat_bits;
      args.push_back(image_);
      ok("mkfs.fat", args);
    } else if (c.by_carve) {
      ASSERT_EQ(carve("1<Enter>1<Enter>100<Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n").status, 4);
    } else {
      by_fdisk("o\nn\np\n1\n\n+20M\nt\n6\n");
      file_system_with(P1, P1_SIZE, "ONE.TXT", "first partition\n");
    }
    const std::vector<uint8_t> before = read_all(image_);
    // The keys run out while the notice waits: it is the final screen. The
    // forty-column edition's drive screen takes a key first.
    for (const auto& [program, keys, line1, line2] :
         {std::tuple{"carve", "", "FAT file system on the whole disk, no table;",
                     "writing partition data will destroy it."},
          std::tuple{"carve40", "x", "Whole-disk FAT file system, no table;",
                     "writing partition data destroys it."}}) {
      SCOPED_TRACE(program);
      const RunResult r = run_binary(program, {"--drive", image_ + ",chs=" + chs_, "--keys", keys},
                                     dir_.path().string());
      EXPECT_EQ(r.out.find(line1) != std::string::npos, whole) << r.out << r.err;
      EXPECT_EQ(r.out.find(line2) != std::string::npos, whole) << r.out;
    }
    EXPECT_TRUE(read_all(image_) == before) << "the image changed";
    EXPECT_EQ(listing().value("whole_disk_fat", !whole), whole);
    const RunResult text = run_binary("carve", {"--drive", image_ + ",chs=200/16/63", "--list"},
                                      dir_.path().string());
    EXPECT_EQ(text.out.find("Warning: sector 0 holds a FAT file system on the whole disk, with no partition "
                            "table; writing partition data destroys it.") != std::string::npos,
              whole)
        << text.out;
  }
}

// sfdisk lays its CHS fields out for 255 heads: formatting by the CHS start
// would land in the gap before the partition, so format refuses, and the
// listing warns that no geometry of up to 16 heads reads the table.
TEST_F(OtherTools, TableForAnotherGeometryIsToldAndNotFormatted) {
  by_sfdisk("label: dos\n,20M,6\n,,6\n");
  const std::vector<uint8_t> before = read_all(image_);
  const RunResult r = carve("<Esc>3<Enter>1<Enter><Bksp>1<Enter><Esc><Esc>");
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(read_all(image_) == before);

  const nlohmann::json warning = listing().value("geometry_warning", nlohmann::json());
  ASSERT_TRUE(warning.is_object()) << warning;
  EXPECT_EQ(warning["made_for"], (nlohmann::json{{"heads", 255}, {"sectors", 63}}));
  EXPECT_TRUE(warning["suggestion"].is_null());
  const RunResult text = run_binary("carve", {"--drive", image_ + ",chs=200/16/63", "--list"},
                                    dir_.path().string());
  EXPECT_NE(text.out.find("Warning: the partition table was made for 255 heads and 63 sectors per track; "
                          "no geometry of up to 16 heads reads it right."),
            std::string::npos)
      << text.out;
}

// The same table read with 8 heads of 63 sectors: the notice names the
// drive's own 16/63, which reads it right.
TEST_F(OtherTools, TableForASixteenHeadGeometryIsNamed) {
  by_fdisk("o\nn\np\n1\n\n+20M\n");
  const RunResult r = run_binary("carve", {"--drive", image_ + ",chs=200/16/63", "--list=json", "/H=8"},
                                 dir_.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto warning = nlohmann::json::parse(r.out)["listing"]["drives"][0]["geometry_warning"];
  EXPECT_EQ(warning["suggestion"], (nlohmann::json{{"cylinders", 200}, {"heads", 16}, {"sectors", 63}}))
      << warning;
}

// parted lays a small disk's CHS fields out for 4 heads and 32 sectors: the
// geometry it names reads the table right, with no warning left.
TEST_F(OtherTools, PartedTableIsReadRightWithTheGeometryNamed) {
  ok("parted", {"-s", image_, "mklabel", "msdos", "mkpart", "primary", "fat16", "1MiB", "21MiB", "mkpart",
                "primary", "fat16", "21MiB", "41MiB"});
  const auto warning = listing()["geometry_warning"];
  ASSERT_TRUE(warning.is_object()) << warning;
  EXPECT_EQ(warning["suggestion"], (nlohmann::json{{"cylinders", 1023}, {"heads", 4}, {"sectors", 32}}));
  const RunResult r = run_binary(
      "carve", {"--drive", image_ + ",chs=200/16/63", "--list=json", "/H=4", "/S=32", "/C=1023"},
      dir_.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto read_right = nlohmann::json::parse(r.out)["listing"]["drives"][0];
  EXPECT_TRUE(read_right["geometry_warning"].is_null()) << read_right.dump(2);
  // 1 MiB is cylinder 16 of 4 x 32 sectors; 20 MiB are 320 cylinders.
  EXPECT_EQ(read_right["partitions"][0]["start_cylinder"], 16);
  EXPECT_EQ(read_right["partitions"][1]["cylinders"], 320);
}

}  // namespace
}  // namespace kbox::test
