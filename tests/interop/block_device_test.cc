// Block devices as drives, on loop devices made over the test's own files:
// sized by the device, refused while another program holds them, written
// through to the file underneath, and refused when their sectors are not of
// 512 bytes. Where loop devices cannot be made, the tests say so and skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox::test {
namespace {

using namespace std::chrono_literals;

constexpr int NO_IMAGE = 66;
constexpr int IN_USE = 75;
constexpr uint64_t CYLINDER_BYTES = 16 * 63 * 512;

/// A loop device over `file`, detached again when it goes.
class LoopDevice {
 public:
  LoopDevice(const std::string& file, const std::string& folder, int sector_bytes = 512)
      : folder_(folder) {
    const std::optional<std::string> losetup = find_tool("losetup");
    if (!losetup) {
      why_not_ = "losetup is not installed";
      return;
    }
    losetup_ = *losetup;
    const RunResult r = run_bounded(
        {losetup_, "--find", "--show", "--sector-size", std::to_string(sector_bytes), file});
    if (r.status != 0 || r.out.empty()) {
      why_not_ = "no loop device could be made (" + r.err.substr(0, r.err.find('\n')) + ")";
      return;
    }
    device_ = r.out.substr(0, r.out.find('\n'));
  }
  ~LoopDevice() {
    if (!device_.empty()) (void)run_bounded({losetup_, "--detach", device_});
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] const std::string& why_not() const { return why_not_; }

 private:
  RunResult run_bounded(const std::vector<std::string>& argv) const {
    return run_process({.argv = argv,
                        .env = tool_environment(folder_),
                        .out_path = folder_ + "/.losetup-out",
                        .err_path = folder_ + "/.losetup-err",
                        .limit = 30s});
  }
  std::string folder_;
  std::string losetup_;
  std::string device_;
  std::string why_not_;
};

class BlockDevice : public testing::Test {
 protected:
  /// The backing file of `bytes`, under a loop device of `sector_bytes`.
  std::unique_ptr<LoopDevice> loop_over(uint64_t bytes, int sector_bytes = 512) {
    std::ofstream(file_, std::ios::binary).close();
    std::filesystem::resize_file(file_, bytes);
    auto loop = std::make_unique<LoopDevice>(file_, dir_.path().string(), sector_bytes);
    return loop;
  }
  RunResult carve(const std::vector<std::string>& args) const {
    return run_binary("carve", args, dir_.path().string());
  }
  TempDir dir_;
  std::string file_ = dir_.file("backing.img");
};

TEST_F(BlockDevice, ADeviceIsPartitionedAndFormattedThroughToItsFile) {
  auto loop = loop_over(40 * CYLINDER_BYTES);
  if (loop->device().empty()) GTEST_SKIP() << loop->why_not();
  const RunResult run = carve({"--drive", loop->device(), "--keys",
                               "1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n"});
  ASSERT_EQ(run.status, 4) << run.err;
  // The device is let go at the end: the file under it holds what was written.
  std::ifstream in(file_, std::ios::binary);
  std::vector<uint8_t> mbr(512);
  in.read(reinterpret_cast<char*>(mbr.data()), 512);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  EXPECT_EQ(mbr[0x1BE + 4], 0x04) << "one partition, FAT16 under 32 MB";
  const RunResult list = carve({"--drive", loop->device(), "--list=json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\"cylinders\": 40"), std::string::npos) << list.out;
}

TEST_F(BlockDevice, TheGeometryComesFromTheSizeOrFromChs) {
  struct Case {
    uint64_t bytes;
    std::string settings;
    std::string shape;
  };
  const Case cases[] = {
      {40 * CYLINDER_BYTES, "", "40 cylinders, 16 heads, 63 sectors"},
      {615 * 4 * 17 * 512, "", "615 cylinders, 4 heads, 17 sectors"},
      // No exact shape: the cylinders of 16/63 that fit, the rest unused.
      {40 * CYLINDER_BYTES + 7 * 512, "", "40 cylinders, 16 heads, 63 sectors"},
      {40 * CYLINDER_BYTES, ",chs=100/8/32", "100 cylinders, 8 heads, 32 sectors"},
  };
  for (const Case& c : cases) {
    auto loop = loop_over(c.bytes);
    if (loop->device().empty()) GTEST_SKIP() << loop->why_not();
    const RunResult r = carve({"--drive", loop->device() + c.settings + ",readonly", "--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.shape), std::string::npos) << c.bytes << c.settings << "\n" << r.out;
  }
}

TEST_F(BlockDevice, ADeviceAnotherProgramHoldsIsRefused) {
  auto loop = loop_over(40 * CYLINDER_BYTES);
  if (loop->device().empty()) GTEST_SKIP() << loop->why_not();
  const std::string in_use = "carve: image " + loop->device();
  {
    // Held exclusively, as a mounted file system holds its device.
    const int held = ::open(loop->device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    for (const char* settings : {"", ",readonly"}) {
      const RunResult r = carve({"--drive", loop->device() + settings, "--list"});
      EXPECT_EQ(r.status, IN_USE) << settings;
      EXPECT_EQ(r.err, in_use + " is in use (mounted, or held by another program)\n");
    }
    ::close(held);
  }
  {
    // Locked as util-linux's disk tools lock a disk they change.
    const int held = ::open(loop->device().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const RunResult r = carve({"--drive", loop->device(), "--list"});
    EXPECT_EQ(r.status, IN_USE);
    EXPECT_EQ(r.err, in_use + " is in use by another program\n");
    ::close(held);
  }
  EXPECT_EQ(carve({"--drive", loop->device(), "--list"}).status, 0) << "let go";
}

TEST_F(BlockDevice, SectorsOtherThan512BytesAreRefused) {
  auto loop = loop_over(40 * CYLINDER_BYTES, 4096);
  if (loop->device().empty()) GTEST_SKIP() << loop->why_not();
  const RunResult r = carve({"--drive", loop->device() + ",chs=40/16/63", "--list"});
  EXPECT_EQ(r.status, NO_IMAGE);
  EXPECT_EQ(r.err, "carve: image " + loop->device() +
                       " has sectors of 4096 bytes; a drive here has sectors of 512 bytes\n");
}

}  // namespace
}  // namespace kbox::test
