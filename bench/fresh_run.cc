// The benchmark's launcher, the same for every side it times: makes IMAGE a
// fresh sparse file of BYTES bytes (with --full, a file of BYTES zeros, every
// block of it written), waits 30 ms with nothing running, then starts the
// commands one after the other, each forked and executed directly, so that no
// side pays for a shell, a subshell or a time-out process the other does not.
//
//   kbox_fresh_run [--time FILE] [--full] IMAGE BYTES [<INPUT] COMMAND [ARG...] [';' [<INPUT] COMMAND [ARG...]]...
//
// `<INPUT` gives the command that file as standard input. With --time, the
// wall time of the job -- from just before the first command is started to
// the end of the last one, the image made and the idle gap before the clock
// starts -- goes to FILE in nanoseconds. The launcher's own start, and
// whatever starts it, is outside that time, the same for every side.
//
// The image is made durable before the clock starts, so that no writeback or
// journal commit of the preparation (or of removing the last run's image)
// falls in the next run's time. A full image is written once and then kept:
// each later run puts zeros back only where the last one wrote something
// (read, not written, elsewhere).
//
// Exit status: the last command's (128 + the signal's number when a signal
// ended it); 126 when a command cannot be started, 1 when an earlier one
// fails, 2 for a bad command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// The image's folder, for its entry to be made durable.
std::string folder_of(const char* image) {
  const std::string path(image);
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the image and its entry in the folder durable. The file system's
// journal then also holds the removal of the last run's image, which a
// first sync in the clock would otherwise commit (and, on a file system
// mounted with discard, the discarding of its blocks): a cost of the run
// before, whatever side that was.
void settle(int fd, const char* image) {
  if (::fsync(fd) != 0) fail(image);
  const std::string folder = folder_of(image);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) fail(folder.c_str());
  ::close(dir);
}

// A fresh sparse image: a new file of `bytes` bytes with no block written.
void make_sparse(const char* image, long long bytes) {
  if (::unlink(image) != 0 && errno != ENOENT) fail(image);
  const int fd = ::open(image, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) fail(image);
  settle(fd, image);
  ::close(fd);
}

// A fresh full image: `bytes` zeros, every block of the file allocated. A
// file left so by an earlier run is kept, its blocks that are no longer
// zeros written over; any other is made anew.
void make_full(const char* image, long long bytes) {
  constexpr std::size_t CHUNK = std::size_t{1} << 20;
  std::vector<char> zeros(CHUNK, 0);
  std::vector<char> chunk(CHUNK);
  int fd = ::open(image, O_RDWR | O_CLOEXEC);
  struct stat st {};
  const bool kept = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == bytes &&
                    st.st_blocks * 512 >= bytes;
  if (!kept) {
    if (fd >= 0) ::close(fd);
    if (::unlink(image) != 0 && errno != ENOENT) fail(image);
    fd = ::open(image, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail(image);
  }
  for (long long at = 0; at < bytes;) {
    const auto length = static_cast<std::size_t>(std::min<long long>(bytes - at, CHUNK));
    bool clean = false;
    if (kept) {
      if (::pread(fd, chunk.data(), length, at) != static_cast<ssize_t>(length)) fail(image);
      clean = std::all_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length),
                          [](char c) { return c == 0; });
    }
    if (!clean && ::pwrite(fd, zeros.data(), length, at) != static_cast<ssize_t>(length)) {
      fail(image);
    }
    at += static_cast<long long>(length);
  }
  settle(fd, image);
  ::close(fd);
}

// Before each run: the system left idle for a moment, the same for every
// side, so that what the preparation set going settles outside the clock.
void idle_gap() {
  timespec gap{0, 30'000'000};
  while (::nanosleep(&gap, &gap) != 0 && errno == EINTR) {
  }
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
  bool full = false;
  if (argc > first + 1 && std::strcmp(argv[first], "--time") == 0) {
    time_file = argv[first + 1];
    first += 2;
  }
  if (argc > first && std::strcmp(argv[first], "--full") == 0) {
    full = true;
    ++first;
  }
  if (argc - first < 3) {
    std::fprintf(stderr, "usage: kbox_fresh_run [--time FILE] [--full] IMAGE BYTES [<INPUT] COMMAND "
                         "[ARG...] [';' ...]\n");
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
  if (full) {
    make_full(image, bytes);
  } else {
    make_sparse(image, bytes);
  }
  std::FILE* times = nullptr;
  if (time_file != nullptr && (times = std::fopen(time_file, "w")) == nullptr) fail(time_file);
  idle_gap();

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
