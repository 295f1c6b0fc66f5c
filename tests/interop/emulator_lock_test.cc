// An emulator and a run on the same image see each other's locks: qemu-io
// and qemu-img refuse an image a run holds, a run refuses an image qemu-io
// holds, and read-only users on both sides share it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox::test {
namespace {

using namespace std::chrono_literals;

constexpr int IN_USE = 75;
constexpr uint64_t IMAGE_BYTES = 20ull * 16 * 63 * 512;

// Whether another open file holds a byte-range lock on byte `at` of `path`.
bool byte_locked(const std::string& path, off_t at) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// qemu-io with the image open, reading its commands from a pipe: it holds
// the image until the pipe closes.
class QemuIoHolder {
 public:
  QemuIoHolder(const std::string& qemu_io, const std::string& image, bool read_only,
               const std::string& folder) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    Spawn how{.argv = {qemu_io, "-f", "raw"},
              .env = tool_environment(folder),
              .stdin_fd = fds[0],
              .stdout_path = folder + "/.qemu-io-out",
              .stderr_path = folder + "/.qemu-io-err"};
    if (read_only) how.argv.push_back("-r");
    how.argv.push_back(image);
    pid_ = spawn(how);
    ::close(fds[0]);
    input_ = fds[1];
    // Holding once its "consistent read" byte is locked.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pid_ > 0 && !byte_locked(image, 100) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    holding_ = byte_locked(image, 100);
  }
  ~QemuIoHolder() {
    if (input_ >= 0) ::close(input_);  // qemu-io ends at the end of its input
    if (pid_ > 0) (void)reap(pid_, 20s);
  }
  QemuIoHolder(const QemuIoHolder&) = delete;
  QemuIoHolder& operator=(const QemuIoHolder&) = delete;

  [[nodiscard]] bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool holding_ = false;
};

class EmulatorLocks : public testing::Test {
 protected:
  void SetUp() override {
    qemu_io_ = find_tool("qemu-io").value_or("");
    qemu_img_ = find_tool("qemu-img").value_or("");
    if (qemu_io_.empty() || qemu_img_.empty())
      GTEST_SKIP() << "qemu-io or qemu-img is not installed";
    std::ofstream(image_, std::ios::binary).close();
    std::filesystem::resize_file(image_, IMAGE_BYTES);
  }

  RunResult tool(const std::string& path, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process({.argv = argv,
                        .env = tool_environment(dir_.path().string()),
                        .out_path = dir_.file(".tool-out"),
                        .err_path = dir_.file(".tool-err"),
                        .limit = 60s});
  }
  // A write through qemu-io, as an emulator's writable drive opens the image.
  RunResult qemu_write() const {
    return tool(qemu_io_, {"-f", "raw", "-c", "write -P 0x5a 0 512", image_});
  }
  RunResult qemu_read() const {
    return tool(qemu_io_, {"-f", "raw", "-r", "-c", "read 0 512", image_});
  }

  TempDir dir_;
  std::string image_ = dir_.file("disk.img");
  std::string qemu_io_, qemu_img_;
};

TEST_F(EmulatorLocks, QemuToolsRefuseAnImageARunHoldsForWriting) {
  Child carve("carve", {"--drive", image_}, dir_.path().string(), true);
  ASSERT_TRUE(carve.wait_until_waiting_with_lock(20s));
  const RunResult write = qemu_write();
  EXPECT_NE(write.status, 0);
  EXPECT_NE((write.out + write.err).find("Failed to get \"write\" lock"), std::string::npos)
      << write.out << write.err;
  // qemu-img makes its target anew; refused, it leaves the image as it was.
  std::ofstream(dir_.file("other.img"), std::ios::binary).close();
  std::filesystem::resize_file(dir_.file("other.img"), 512);
  const RunResult convert =
      tool(qemu_img_, {"convert", "-f", "raw", "-O", "raw", dir_.file("other.img"), image_});
  EXPECT_NE((convert.out + convert.err).find("lock"), std::string::npos)
      << convert.out << convert.err;
  EXPECT_EQ(std::filesystem::file_size(image_), IMAGE_BYTES);
  // A run at its menu changes nothing: an emulator that only reads may look.
  EXPECT_EQ(qemu_read().status, 0);
}

TEST_F(EmulatorLocks, ARunRefusesAnImageQemuHolds) {
  struct Case {
    bool qemu_read_only;
    bool run_read_only;
    bool shared;
  };
  for (const Case c : {Case{false, false, false}, Case{false, true, false}, Case{true, false, true},
                       Case{true, true, true}}) {
    const std::string what = std::string("qemu-io") + (c.qemu_read_only ? " -r" : "") + ", run" +
                             (c.run_read_only ? " readonly" : "");
    QemuIoHolder qemu(qemu_io_, image_, c.qemu_read_only, dir_.path().string());
    ASSERT_TRUE(qemu.holding()) << what;
    const RunResult r =
        run_binary("carve", {"--drive", image_ + (c.run_read_only ? ",readonly" : ""), "--list"},
                   dir_.path().string());
    if (c.shared) {
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    } else {
      EXPECT_EQ(r.status, IN_USE) << what;
      EXPECT_EQ(r.err, "carve: image " + image_ + " is in use by another program (an emulator?)\n")
          << what;
    }
  }
}

TEST_F(EmulatorLocks, ReadOnlyRunsAndReadOnlyEmulatorsShare) {
  Child carve("carve", {"--drive", image_ + ",readonly"}, dir_.path().string(), true);
  ASSERT_TRUE(carve.wait_until_waiting_with_lock(20s));
  EXPECT_EQ(qemu_read().status, 0);
  const RunResult info = tool(qemu_img_, {"info", "-f", "raw", image_});
  EXPECT_EQ(info.status, 0) << info.err;
  const RunResult write = qemu_write();
  EXPECT_NE((write.out + write.err).find("Failed to get \"write\" lock"), std::string::npos)
      << write.out << write.err;
  // Nothing reached the image past the locks.
  std::ifstream in(image_, std::ios::binary);
  EXPECT_EQ(in.get(), 0);
}

}  // namespace
}  // namespace kbox::test
