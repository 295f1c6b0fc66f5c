// What the 40-column edition writes, read by tools nobody here wrote: sfdisk
// reads its chain, fsck.fat accepts every file system it formats, all 12-bit.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t CYLINDER = 4 * 17;  // sectors of a 615/4/17 cylinder

struct Part {
  uint32_t start, size;
};

TEST(Carve40Interop, SfdiskAndFsckReadWhatItWrote) {
  for (const char* tool : {"sfdisk", "fsck.fat", "dd"}) {
    ASSERT_TRUE(find_tool(tool)) << tool << " is not installed (scripts/test installs fdisk and dosfstools)";
  }
  TempDir dir;
  const std::string image = dir.file("disk.img");
  const std::vector<std::string> env = tool_environment(dir.path().string());
  // Partition 1 of 100 cylinders, the extended partition over the rest,
  // logical drives of 200, 100 and 215; written, all formatted, no restart.
  const std::string keys =
      "x1<Enter>1<Enter>100<Enter>2<Enter><Enter>3<Enter>200<Enter>100<Enter><Enter><Esc>"
      "3<Enter>2<Enter>yy<Esc>n";
  const RunResult run = run_bounded(
      {std::string(KBOX_BIN_DIR) + "/carve40", "--drive", image + ",create,port=8078,layout=alternate",
       "--keys", keys},
      env, dir.path().string(), 30s);
  ASSERT_EQ(run.status, 5) << run.out << run.err;

  const RunResult dump = run_bounded({*find_tool("sfdisk"), "-d", image}, env, dir.path().string(), 30s);
  ASSERT_EQ(dump.status, 0) << dump.err;
  const Part parts[] = {{17, 100 * CYLINDER - 17},
                        {100 * CYLINDER + 17, 200 * CYLINDER - 17},
                        {300 * CYLINDER + 17, 100 * CYLINDER - 17},
                        {400 * CYLINDER + 17, 215 * CYLINDER - 17}};
  for (const Part& p : parts) {
    std::ostringstream line;
    line << "start=" << std::setw(12) << p.start << ", size=" << std::setw(12) << p.size << ", type=1";
    EXPECT_NE(dump.out.find(line.str()), std::string::npos) << line.str() << "\n" << dump.out;

    const std::string copy = dir.file("part.img");
    const RunResult dd = run_bounded(
        {*find_tool("dd"), "if=" + image, "of=" + copy, "bs=512", "skip=" + std::to_string(p.start),
         "count=" + std::to_string(p.size), "status=none"},
        env, dir.path().string(), 30s);
    ASSERT_EQ(dd.status, 0) << dd.err;
    const RunResult fsck = run_bounded({*find_tool("fsck.fat"), "-n", "-v", copy}, env,
                                           dir.path().string(), 30s);
    // fsck.fat 4.2 proposes to drop the "label" of a boot sector without an
    // extended parameter block (status 1); nothing else may be wrong.
    EXPECT_TRUE(fsck.status == 0 || (fsck.status == 1 &&
                                     fsck.out.find("Auto-removing label") != std::string::npos))
        << fsck.out << fsck.err;
    EXPECT_NE(fsck.out.find("12 bit entries"), std::string::npos) << fsck.out;
  }
}

}  // namespace
}  // namespace kbox::test
