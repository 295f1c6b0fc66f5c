// A PC under QEMU, started from one IDE disk image with its real BIOS, whose
// text screen is read through the QMP monitor on the emulator's standard
// input and output. Every wait is bounded; the emulator is killed when the
// object goes, and also if the test process dies first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kbox::test {

using Clock = std::chrono::steady_clock;
using Screen = std::vector<std::string>;  ///< 25 rows of 80 characters, trailing blanks cut

/// The geometry the disk reports to the BIOS, with no translation.
struct DiskChs {
  uint16_t cylinders = 615;
  uint16_t heads = 4;
  uint16_t sectors = 17;
};

/// The emulator on the PATH, if any.
inline std::optional<std::string> find_qemu() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / "qemu-system-i386";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

class QemuPc {
 public:
  static constexpr size_t ROWS = 25;
  static constexpr size_t COLUMNS = 80;
  /// Page 0 of the colour text mode: a character and an attribute byte per cell.
  static constexpr size_t TEXT_PAGE_0 = 0xB8000;
  static constexpr size_t TEXT_PAGE_BYTES = ROWS * COLUMNS * 2;

  /// Starts the emulator; `folder` receives its log and the screen dumps.
  QemuPc(const std::string& qemu, const std::string& image, DiskChs chs, std::string folder)
      : folder_(std::move(folder)) {
    const std::string device = "ide-hd,drive=d,cyls=" + std::to_string(chs.cylinders) +
                               ",heads=" + std::to_string(chs.heads) +
                               ",secs=" + std::to_string(chs.sectors) + ",bios-chs-trans=none";
    // -nodefaults: no NIC (so no network boot ROM), no serial, no default monitor.
    const std::vector<std::string> args = {
        qemu,       "-nodefaults",
        "-machine", "pc",
        "-m",       "16",
        "-vga",     "std",
        "-display", "none",
        "-nic",     "none",
        "-no-reboot",
        "-qmp",     "stdio",
        "-drive",   "file=" + image + ",format=raw,if=none,id=d",
        "-device",  device};
    spawn(args);
    if (pid_ > 0 && !handshake()) stop();
  }
  ~QemuPc() { stop(); }
  QemuPc(const QemuPc&) = delete;
  QemuPc& operator=(const QemuPc&) = delete;

  bool running() const { return pid_ > 0; }
  /// What the emulator wrote to its standard error, for failure messages.
  std::string log() const { return slurp(folder_ + "/qemu.log"); }

  /// The text screen now, or nothing if the monitor did not answer.
  std::optional<Screen> screen() {
    const std::string dump = folder_ + "/screen.bin";
    std::error_code ignored;
    std::filesystem::remove(dump, ignored);
    const std::string save = R"({"execute":"pmemsave","arguments":{"val":)" +
                             std::to_string(TEXT_PAGE_0) + R"(,"size":)" +
                             std::to_string(TEXT_PAGE_BYTES) + R"(,"filename":")" + dump + R"("}})";
    if (command(save).find("\"return\"") == std::string::npos) return std::nullopt;
    const std::string cells = slurp(dump);
    if (cells.size() != TEXT_PAGE_BYTES) return std::nullopt;
    Screen rows(ROWS);
    for (size_t row = 0; row < ROWS; ++row) {
      for (size_t column = 0; column < COLUMNS; ++column) {
        const char c = cells[(row * COLUMNS + column) * 2];
        rows[row] += c == '\0' ? ' ' : c;
      }
      rows[row].erase(rows[row].find_last_not_of(' ') + 1);
    }
    return rows;
  }

  /// Reads the screen every 100 ms until `done` holds or `limit` has passed;
  /// returns the last screen read.
  Screen wait_for(const std::function<bool(const Screen&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Screen last;
    while (!exited() && Clock::now() < deadline) {
      if (auto rows = screen()) {
        last = *rows;
        if (done(last)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

 private:
  static std::chrono::milliseconds until(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A socket rather than pipes, so that a write after the emulator died
    // fails with EPIPE (MSG_NOSIGNAL) instead of killing the test.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    const std::string log_path = folder_ + "/qemu.log";
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(ends[1], 0);
      ::dup2(ends[1], 1);
      if (log_fd >= 0) ::dup2(log_fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ends[1]);
    if (log_fd >= 0) ::close(log_fd);
    monitor_ = ends[0];
    if (pid_ < 0) {
      pid_ = 0;
      close_monitor();
    }
  }

  bool handshake() {
    // The greeting comes first; commands are refused until capabilities
    // are negotiated.
    if (read_line(std::chrono::seconds(10)).find("\"QMP\"") == std::string::npos) return false;
    return command(R"({"execute":"qmp_capabilities"})").find("\"return\"") != std::string::npos;
  }

  /// Sends one command and returns its reply line, skipping events; empty on
  /// time-out or end of stream.
  std::string command(const std::string& json) {
    const std::string line = json + "\n";
    if (monitor_ < 0) return {};
    const ssize_t sent = ::send(monitor_, line.data(), line.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(line.size())) return {};
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      std::string reply = read_line(until(deadline));
      if (reply.empty()) return {};
      if (reply.find("\"event\"") == std::string::npos) return reply;
    }
    return {};
  }

  std::string read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = until(deadline);
      if (monitor_ < 0 || left.count() <= 0) return {};
      pollfd p{monitor_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      const ssize_t n = ::read(monitor_, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  /// Reaps the emulator if it has ended by itself.
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    close_monitor();
    return true;
  }

  void close_monitor() {
    if (monitor_ >= 0) ::close(monitor_);
    monitor_ = -1;
  }

  void stop() {
    if (pid_ <= 0) {
      close_monitor();
      return;
    }
    command(R"({"execute":"quit"})");
    close_monitor();
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = 0;
  }

  std::string folder_;
  pid_t pid_ = 0;
  int monitor_ = -1;  ///< our end of the emulator's standard input and output
  std::string pending_;
};

}  // namespace kbox::test
