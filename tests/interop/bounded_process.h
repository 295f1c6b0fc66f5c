// Runs an outside tool (or one of our programs) as a child process with a
// time limit: standard input from a file, standard output and standard error
// captured, the child killed once its time is up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kbox::test {

struct BoundedResult {
  int status = -1;         ///< exit status, 128 + signal, or -1 if it could not start
  bool timed_out = false;  ///< killed at the time limit
  std::string out;
  std::string err;
};

/// The environment tools run with: a private HOME, the system's binary
/// folders, and the C locale so their messages read the same everywhere.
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

namespace bounded_detail {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Waits for `pid` until `limit`; kills it when the time is up.
inline BoundedResult reap(pid_t pid, std::chrono::milliseconds limit) {
  BoundedResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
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
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace bounded_detail

/// Runs `argv` (argv[0] a path) in `folder`, which also takes the capture
/// files; waits at most `limit`.
inline BoundedResult run_bounded(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::string& folder, std::chrono::milliseconds limit,
                                 const std::string& stdin_path = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const std::string out_path = folder + "/.child-out", err_path = folder + "/.child-err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  BoundedResult result;
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    result = bounded_detail::reap(pid, limit);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = bounded_detail::slurp(out_path);
  result.err = bounded_detail::slurp(err_path);
  std::error_code ignored;
  std::filesystem::remove(out_path, ignored);
  std::filesystem::remove(err_path, ignored);
  return result;
}

}  // namespace kbox::test
