// One of the built programs as a child process, bounded in time: standard
// input from a pipe the test writes (or /dev/null), standard output and
// standard error captured, killed when its time is up or the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kbox::test {

struct ChildResult {
  int status = -1;         ///< exit status, 128 + signal, -1 when it never ran
  bool timed_out = false;  ///< killed at the time limit
  std::string out;
  std::string err;
};

class Child {
 public:
  /// `program` from the build's bin folder; `home` becomes $HOME and takes
  /// the capture files.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& home,
        bool piped_input = false)
      : out_path_(unique_file(home, "out")), err_path_(unique_file(home, "err")) {
    const std::string path = std::string(KBOX_BIN_DIR) + "/" + program;
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TERM=dumb"};
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (piped_input && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (piped_input) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (piped_input) {
      ::close(pipe_fds[0]);
      input_ = pipe_fds[1];
    }
  }

  ~Child() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  void send(const std::string& bytes) {
    if (input_ >= 0) (void)!::write(input_, bytes.data(), bytes.size());
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  /// Waits until the child sleeps waiting for input while holding a lock (an
  /// image attached), or until `limit`; false if it never did.
  bool wait_until_waiting_with_lock(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (state() == 'S' && holds_lock()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  /// Waits for the end, killing the child at `limit`.
  ChildResult wait(std::chrono::milliseconds limit) {
    ChildResult r;
    if (pid_ <= 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wstatus, 0);
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out_path_);
    r.err = slurp(err_path_);
    return r;
  }

 private:
  static std::string unique_file(const std::string& home, const std::string& what) {
    std::string name = home + "/." + what + "XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) ::close(fd);
    return name;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  /// The process state letter of /proc/PID/stat: 'R' running, 'S' asleep.
  [[nodiscard]] char state() const {
    const std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
  }
  /// Whether /proc/locks lists a file lock of this process.
  [[nodiscard]] bool holds_lock() const {
    std::istringstream locks(slurp("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, kind, mode, access, pid;
      fields >> number >> kind >> mode >> access >> pid;
      if (kind == "FLOCK" && pid == std::to_string(pid_)) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::string out_path_;
  std::string err_path_;
};

/// Runs a program to its end with no input, at most `limit`.
inline ChildResult run_bounded(const std::string& program, const std::vector<std::string>& args,
                               const std::string& home,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Child child(program, args, home);
  return child.wait(limit);
}

}  // namespace kbox::test
