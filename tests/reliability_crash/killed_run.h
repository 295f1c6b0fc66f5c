// Runs a program with its protocol trace on a pipe and kills it (SIGKILL)
// once a given number of trace lines has come through.
//
// The trace goes to standard output (`--trace -`), which `stdbuf -oL` makes
// line-buffered (a static program reads stdbuf's setting itself, as
// host/stdio_buffering.h says): every line is in the pipe as soon as the event it tells of
// has happened, so what the pipe holds after the kill is the whole story up
// to the moment of death. The pipe is made as small as Linux allows, so the
// program runs at most a few lines ahead of the reader before it blocks.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/process.h"

namespace kbox::test {

struct KilledRun {
  std::string trace;
  bool killed = false;  ///< false: the program ended first
  int status = -1;      ///< exit status, or 128 + signal
  bool timed_out = false;
};

/// Runs `argv` (a program that takes `--trace -`), kills it after
/// `kill_after_lines` lines of trace and reads what is left in the pipe.
/// A run that takes longer than `limit` is killed and marked timed out.
inline KilledRun run_and_kill(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, const std::string& stderr_path,
                              size_t kill_after_lines,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  KilledRun run;
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  ::fcntl(fds[0], F_SETPIPE_SZ, 4096);
  std::vector<std::string> full{"/usr/bin/stdbuf", "-oL"};
  full.insert(full.end(), argv.begin(), argv.end());
  const pid_t pid = spawn({.argv = full, .env = env, .stdout_fd = fds[1], .stderr_path = stderr_path});
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t lines = 0;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fds[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 0) {
      ::kill(pid, SIGKILL);
      run.timed_out = true;
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.trace.append(buffer, static_cast<size_t>(n));
    lines += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
    if (!run.killed && lines >= kill_after_lines) {
      ::kill(pid, SIGKILL);
      run.killed = true;  // reading goes on: the pipe still holds the last lines
    }
  }
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.status = exit_code(wstatus);
  // A kill that came after the program had ended does not count as one.
  run.killed = run.killed && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
  return run;
}

/// Runs `argv` to its end, with its whole trace.
inline KilledRun run_to_end(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::string& stderr_path) {
  return run_and_kill(argv, env, stderr_path, std::numeric_limits<size_t>::max());
}

}  // namespace kbox::test
