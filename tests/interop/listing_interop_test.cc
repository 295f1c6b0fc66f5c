// The utility's listing of tables it made, sfdisk made and fdisk made in its
// DOS-compatible mode, each checked against `sfdisk -d` of the same image.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "interop/carve_disk.h"
#include "support/temp_dir.h"

namespace kbox::test {
namespace {

using namespace std::chrono_literals;

constexpr DiskChs DISK{615, 4, 17};

struct Source {
  const char* name;
  const Tool* tool;          ///< what lays out the table; null: the utility itself
  std::vector<std::string> args;  ///< IMG stands for the image
  std::string input;         ///< keys or script
};

void PrintTo(const Source& s, std::ostream* out) { *out << s.name; }

class ListingInterop : public testing::TestWithParam<Source> {
 protected:
  RunResult run(std::vector<std::string> argv, const std::string& input = "") const {
    std::string stdin_path = "/dev/null";
    if (!input.empty()) {
      stdin_path = dir_.file("input");
      std::ofstream(stdin_path) << input;
    }
    for (auto& a : argv) {
      if (a.rfind("IMG", 0) == 0) a.replace(0, 3, image_);
    }
    return run_bounded(argv, tool_environment(dir_.path().string()), dir_.path().string(), 30s, stdin_path);
  }
  static std::string tool(const Tool& t) { return find_tool(t.program).value_or(t.program); }

  TempDir dir_;
  const std::string image_ = dir_.file("disk.img");
};

/// `sfdisk -d` lines: "IMG5 : start=   357, size=   3383, type=1, bootable".
std::vector<Placed> sfdisk_dump(const std::string& text) {
  std::vector<Placed> parts;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    const size_t colon = l.find(" : start=");
    if (colon == std::string::npos) continue;
    size_t digits = colon;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(l[digits - 1])) != 0) --digits;
    auto after = [&](const char* key, int base) {
      return static_cast<uint32_t>(std::stoul(l.substr(l.find(key) + std::strlen(key)), nullptr, base));
    };
    parts.push_back({std::stoi(l.substr(digits, colon - digits)), after("start=", 10), after("size=", 10),
                     static_cast<uint8_t>(after("type=", 16)), l.find("bootable") != std::string::npos});
  }
  return parts;
}

/// The listing's entries with the numbers it says Linux gives them; the
/// links between extended boot records, marked as such, are not partitions
/// there.
std::vector<Placed> listed(const std::string& json) {
  std::vector<Placed> parts;
  const auto all = nlohmann::json::parse(json);
  for (const auto& p : all.at("listing").at("drives").at(0).at("partitions")) {
    if (p.at("link").get<bool>()) continue;
    const auto type = static_cast<uint8_t>(std::stoul(p.at("type").get<std::string>(), nullptr, 16));
    parts.push_back({p.at("linux_number"), p.at("start"), p.at("size"), type, p.at("active")});
  }
  return parts;
}

TEST_P(ListingInterop, ListsWhatSfdiskReads) {
  const Source& s = GetParam();
  ASSERT_TRUE(find_tool("sfdisk")) << "sfdisk is not installed: install the fdisk package";
  std::ofstream(image_, std::ios::binary).close();
  std::filesystem::resize_file(image_, image_bytes(DISK));
  std::vector<std::string> argv = s.args;
  argv.insert(argv.begin(), s.tool ? tool(*s.tool) : std::string(KBOX_BIN_DIR) + "/carve");
  const RunResult made = run(argv, s.input);
  ASSERT_EQ(made.status, s.tool ? 0 : 4) << made.out << made.err;

  const RunResult dump = run({tool(SFDISK), "-d", "IMG"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  const RunResult list = run({std::string(KBOX_BIN_DIR) + "/carve", "--drive", "IMG,chs=" + chs_text(DISK),
                                  "--list=json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto expected = sfdisk_dump(dump.out);
  EXPECT_GE(expected.size(), 4u) << dump.out;
  EXPECT_EQ(listed(list.out), expected) << dump.out << list.out;
}

INSTANTIATE_TEST_SUITE_P(
    Interop, ListingInterop,
    testing::Values(
        // Partition 1 of 100 cylinders, the extended partition over the
        // rest, logical drives of 50, 200 and 265 cylinders.
        Source{"Carve", nullptr, {"--drive", "IMG,chs=615/4/17", "--keys",
               "1<Enter>1<Enter>100<Enter>2<Enter><Enter>3<Enter>50<Enter>200<Enter><Enter><Esc>"
               "3<Enter>1<Enter>y<Enter><Esc>n"}, ""},
        // sfdisk counts its cylinders, heads and sectors with a geometry of
        // its own, so only primary partitions lie where the utility looks.
        Source{"Sfdisk", &SFDISK, {"-q", "IMG"},
               "label: dos\nunit: sectors\nstart=68, size=6800, type=6, bootable\nstart=6868, size=10000, "
               "type=b\nstart=16868, size=20000, type=83\nstart=36868, size=4900, type=1\n"},
        // DOS-compatible mode, in cylinders from 1: partition 1 over 1-100
        // (active, FAT16), the extended partition over the rest, logical
        // drives 5 (FAT16) and 6 (left as Linux).
        Source{"FdiskDos", &FDISK, {"-c=dos", "-u=cylinders", "-H", "4", "-S", "17", "-C", "615", "IMG"},
               "o\nn\np\n1\n1\n100\nn\ne\n2\n101\n615\nn\n101\n300\nn\n301\n615\na\n1\nt\n1\n6\nt\n5\n6\nw\n"}),
    [](const testing::TestParamInfo<Source>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kbox::test
