// The benchmark's launcher, the same for every side it times: makes IMAGE a
// fresh sparse file of BYTES bytes, then starts the commands one after the
// other, each forked and executed directly, so that no side pays for a shell,
// a subshell or a time-out process the other does not.
//
//   kbox_fresh_run [--time FILE] IMAGE BYTES [<INPUT] COMMAND [ARG...] [';' [<INPUT] COMMAND [ARG...]]...
//
// `<INPUT` gives the command that file as standard input. With --time, the
// wall time of the job -- from just before the first command is started to
// the end of the last one, the image made before the clock starts -- goes
// to FILE in nanoseconds. The launcher's own start, and whatever starts it,
// is outside that time, the same for every side.
//
// Exit status: the last command's (128 + the signal's number when a signal
// ended it); 126 when a command cannot be started, 1 when an earlier one
// fails, 2 for a bad command line.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kbox_fresh_run: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(126);
}

struct Command {
  const char* input = nullptr;
  std::vector<char*> argv;
};

// In the child: the input, then the program.
[[noreturn]] void start(Command& c) {
  if (c.input != nullptr) {
    const int fd = ::open(c.input, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, 0) < 0) {
      std::fprintf(stderr, "kbox_fresh_run: %s: %s\n", c.input, std::strerror(errno));
      ::_exit(126);
    }
  }
  c.argv.push_back(nullptr);
  ::execvp(c.argv[0], c.argv.data());
  std::fprintf(stderr, "kbox_fresh_run: %s: %s\n", c.argv[0], std::strerror(errno));
  ::_exit(126);
}

// Starts `c` and waits for it: its exit status, 128 + a signal's number.
int run(Command& c) {
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) start(c);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const char* time_file = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--time") == 0) {
    time_file = argv[2];
    first = 3;
  }
  if (argc - first < 3) {
    std::fprintf(stderr,
                 "usage: kbox_fresh_run [--time FILE] IMAGE BYTES [<INPUT] COMMAND [ARG...] [';' ...]\n");
    return 2;
  }
  const char* image = argv[first];
  char* end = nullptr;
  const long long bytes = std::strtoll(argv[first + 1], &end, 10);
  if (*end != '\0' || bytes <= 0) {
    std::fprintf(stderr, "kbox_fresh_run: BYTES must be a positive number, not '%s'\n",
                 argv[first + 1]);
    return 2;
  }
  std::vector<Command> commands(1);
  for (int i = first + 2; i < argc; ++i) {
    if (std::strcmp(argv[i], ";") == 0) {
      commands.emplace_back();
    } else if (argv[i][0] == '<' && commands.back().argv.empty()) {
      commands.back().input = argv[i] + 1;
    } else {
      commands.back().argv.push_back(argv[i]);
    }
  }
  for (const Command& c : commands) {
    if (c.argv.empty()) {
      std::fprintf(stderr, "kbox_fresh_run: an empty command\n");
      return 2;
    }
  }
  if (::unlink(image) != 0 && errno != ENOENT) fail(image);
  const int fd = ::open(image, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) fail(image);
  ::close(fd);
  std::FILE* times = nullptr;
  if (time_file != nullptr && (times = std::fopen(time_file, "w")) == nullptr) fail(time_file);

  const int64_t t0 = now_ns();
  int status = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    status = run(commands[i]);
    if (status != 0 && i + 1 < commands.size()) {
      std::fprintf(stderr, "kbox_fresh_run: %s failed (status %d)\n", commands[i].argv[0], status);
      return 1;
    }
  }
  const int64_t t1 = now_ns();

  if (times != nullptr &&
      (std::fprintf(times, "%lld\n", static_cast<long long>(t1 - t0)) < 0 || std::fclose(times) != 0)) {
    fail(time_file);
  }
  return status;
}
