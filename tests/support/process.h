// Child processes for the tests: one way to start a program (arguments, a
// whole environment, standard input from a file, a pipe or /dev/null,
// standard output and standard error to files or a pipe, a working folder),
// one way to wait for it within a time limit, and one result.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kbox::test {

/// How a child process ended.
struct RunResult {
  int status = -1;         ///< exit status, 128 + signal, or -1 when it never ran
  bool timed_out = false;  ///< killed at the time limit
  std::string out;
  std::string err;
};

/// How a child process is started.
struct Spawn {
  std::vector<std::string> argv;  ///< argv[0] is the program's path
  std::vector<std::string> env;   ///< the whole environment
  std::string stdin_path = "/dev/null";
  int stdin_fd = -1;              ///< the read end of a pipe, in place of `stdin_path`
  std::vector<int> close_fds;     ///< descriptors the child must not keep
  std::string stdout_path;        ///< created or emptied
  int stdout_fd = -1;             ///< in place of `stdout_path`
  std::string stderr_path;        ///< created or emptied
  bool stderr_to_stdout = false;  ///< in place of `stderr_path`: both in one stream
  std::string folder;             ///< working folder; empty: the test's own
  /// Further descriptors the child gets: (the test's descriptor, the child's number).
  std::vector<std::pair<int, int>> more_fds;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Exit status, or 128 + the signal that ended it.
inline int exit_code(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

/// Starts the child; -1 when it could not be started.
inline pid_t spawn(const Spawn& how) {
  std::vector<char*> argv;
  for (const auto& a : how.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : how.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (how.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, how.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, how.stdin_path.c_str(), O_RDONLY, 0);
  }
  for (const int fd : how.close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  if (how.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, how.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, how.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  if (how.stderr_to_stdout) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, how.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  for (const auto& [from, to] : how.more_fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  if (!how.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, how.folder.c_str());
  pid_t pid = -1;
  if (how.argv.empty() ||
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

/// Waits for `pid`, killing it once `limit` has passed (no limit: as long as
/// it takes). Fills in the status and whether the time ran out.
inline RunResult reap(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  RunResult result;
  int wstatus = 0;
  if (!limit) {
    if (::waitpid(pid, &wstatus, 0) != pid) return result;
    result.status = exit_code(wstatus);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  for (;;) {
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (done < 0) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.status = exit_code(wstatus);
  return result;
}

/// One run to its end.
struct Run {
  std::vector<std::string> argv;    ///< argv[0] is the program's path
  std::vector<std::string> before;  ///< a command that runs argv (its first word a path), e.g. setpriv
  std::vector<std::string> env;     ///< the whole environment
  std::string stdin_path = "/dev/null";
  std::optional<std::string> input;  ///< bytes through a pipe, in place of `stdin_path`
  std::string stdout_to;             ///< a file for standard output (`out` is then empty)
  std::string folder;                ///< working folder; empty: the test's own
  std::string out_path;              ///< where standard output is captured
  std::string err_path;              ///< where standard error is captured
  bool merge_err = false;            ///< standard error into `out` as well (`err_path` unused)
  bool remove_captures = true;       ///< false: the capture files stay behind
  std::optional<std::chrono::milliseconds> limit;  ///< none: as long as it takes
};

/// Runs `run` to its end and reads what it wrote.
inline RunResult run_process(const Run& run) {
  Spawn how{.argv = run.before, .env = run.env, .stdin_path = run.stdin_path,
            .stdout_path = run.stdout_to.empty() ? run.out_path : run.stdout_to,
            .stderr_path = run.err_path, .stderr_to_stdout = run.merge_err, .folder = run.folder};
  how.argv.insert(how.argv.end(), run.argv.begin(), run.argv.end());
  int in[2] = {-1, -1};
  if (run.input) {
    if (::pipe(in) != 0) return {};
    how.stdin_fd = in[0];
    how.close_fds = {in[1]};
  }
  const pid_t pid = spawn(how);
  if (run.input) {
    ::close(in[0]);
    if (pid > 0) (void)!::write(in[1], run.input->data(), run.input->size());
    ::close(in[1]);
  }
  RunResult result;
  if (pid > 0) result = reap(pid, run.limit);
  if (!run.stdout_to.empty()) ::unlink(run.out_path.c_str());
  result.out = slurp(run.out_path);
  if (!run.merge_err) result.err = slurp(run.err_path);
  if (run.remove_captures) {
    ::unlink(run.out_path.c_str());
    if (!run.merge_err) ::unlink(run.err_path.c_str());
  }
  return result;
}

/// A new empty file `folder`/.`what`XXXXXX, for a capture of its own.
inline std::string unique_file(const std::string& folder, const std::string& what) {
  std::string name = folder + "/." + what + "XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) ::close(fd);
  return name;
}

/// The test's own environment, for commands that need what it was given.
inline std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

/// Runs `command` with the shell in the test's own environment; `out` holds
/// its standard output and standard error together.
inline RunResult run_shell(const std::string& command) {
  const std::string out_path = unique_file(std::filesystem::temp_directory_path().string(), "shell-out");
  return run_process({.argv = {"/bin/sh", "-c", command}, .env = current_environment(),
                      .out_path = out_path, .merge_err = true});
}

/// The environment our programs run with: a private HOME and nothing of
/// the user's.
inline std::vector<std::string> program_environment(const std::string& home) {
  return {"HOME=" + home, "PATH=/usr/bin:/bin", "TERM=dumb"};
}

/// The environment outside tools run with: a private HOME, the system's
/// binary folders, and the C locale so their messages read the same everywhere.
inline std::vector<std::string> tool_environment(const std::string& home) {
  return {"HOME=" + home, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
          "LC_ALL=C", "TZ=UTC", "TERM=dumb"};
}

/// `name` in the folders the tools are installed in; sbin is searched too,
/// where fdisk's and dosfstools' programs live.
inline std::optional<std::string> find_tool(const std::string& name) {
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

/// Runs `argv` (argv[0] a path) in `folder`, which also takes the capture
/// files; waits at most `limit`.
inline RunResult run_bounded(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& folder, std::chrono::milliseconds limit,
                             const std::string& stdin_path = "/dev/null") {
  return run_process({.argv = argv, .env = env, .stdin_path = stdin_path, .folder = folder,
                      .out_path = folder + "/.child-out", .err_path = folder + "/.child-err",
                      .limit = limit});
}

/// Runs the program at `program_path` with `home` as $HOME (and the default
/// image's home) so runs never touch the user's files; the capture files stay
/// in `home`. Standard output goes to `stdout_to` when one is given (`out` is
/// then empty). `before`, when given, is a command that runs the program (its
/// first word an absolute path), e.g. setpriv to run it as another user.
inline RunResult run_file(const std::string& program_path, const std::vector<std::string>& args,
                          const std::string& home, const std::string& stdout_to = "",
                          const std::vector<std::string>& before = {}) {
  std::vector<std::string> argv{program_path};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process({.argv = argv, .before = before, .env = program_environment(home),
                      .stdout_to = stdout_to, .out_path = home + "/.stdout",
                      .err_path = home + "/.stderr", .remove_captures = false});
}

#ifdef KBOX_BIN_DIR
/// `program` is a file in the build's bin folder.
inline RunResult run_binary(const std::string& program, const std::vector<std::string>& args,
                            const std::string& home, const std::string& stdout_to = "",
                            const std::vector<std::string>& before = {}) {
  return run_file(std::string(KBOX_BIN_DIR) + "/" + program, args, home, stdout_to, before);
}
#endif

#ifdef KBOX_BIN_DIR
/// One of the built programs running beside the test: standard input from a
/// pipe the test writes (or /dev/null), standard output and standard error
/// captured, killed when its time is up or the test ends.
class Child {
 public:
  /// `program` from the build's bin folder; `home` becomes $HOME and takes
  /// the capture files.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& home,
        bool piped_input = false)
      : out_path_(unique_file(home, "out")), err_path_(unique_file(home, "err")) {
    Spawn how{.argv = {std::string(KBOX_BIN_DIR) + "/" + program}, .env = program_environment(home),
              .stdout_path = out_path_, .stderr_path = err_path_};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    int pipe_fds[2] = {-1, -1};
    if (piped_input) {
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
      how.stdin_fd = pipe_fds[0];
    }
    pid_ = spawn(how);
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

  /// Waits until the child has read all that was sent and sleeps holding a
  /// lock, waiting for more input; false at `limit`.
  bool wait_until_all_read(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int unread = -1;
      if (::ioctl(input_, FIONREAD, &unread) == 0 && unread == 0 && state() == 'S' &&
          holds_lock()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  /// Waits for the end, killing the child at `limit`.
  RunResult wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return {};
    RunResult r = reap(pid_, limit);
    pid_ = -1;
    r.out = slurp(out_path_);
    r.err = slurp(err_path_);
    return r;
  }

 private:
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

/// Runs a program from the build's bin folder to its end with no input, at
/// most `limit`.
inline RunResult run_bounded(const std::string& program, const std::vector<std::string>& args,
                             const std::string& home,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Child child(program, args, home);
  return child.wait(limit);
}
#endif

}  // namespace kbox::test
