// The benchmark's floor: the sector reads, writes and syncs of a recorded
// run of carve, made on an image with no simulated link at all.
//
//   kbox_io_replay OPS DATA IMAGE
//   kbox_io_replay --pack OPS SOURCE DATA     (untimed: DATA from SOURCE)
//
// OPS has one operation a line: `r OFFSET LENGTH`, `w OFFSET LENGTH` or `s`
// (fdatasync); DATA holds the bytes of the writes one after the other, as
// --pack takes them from an image the recorded run left. The image is opened
// and locked as the simulated drive opens it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "kbox_io_replay: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int pack(const char* ops_path, const char* source_path, const char* data_path) {
  std::ifstream ops(ops_path);
  std::ifstream source(source_path, std::ios::binary);
  std::ofstream data(data_path, std::ios::binary);
  char op = 0;
  long long offset = 0;
  std::size_t length = 0;
  std::vector<char> bytes;
  while (ops >> op) {
    if (op == 's' || !(ops >> offset >> length) || op != 'w') continue;
    bytes.assign(length, 0);
    source.seekg(offset);
    source.read(bytes.data(), static_cast<std::streamsize>(length));
    source.clear();
    data.write(bytes.data(), static_cast<std::streamsize>(length));
  }
  return data ? 0 : fail(data_path);
}

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--pack") == 0) return pack(argv[2], argv[3], argv[4]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: kbox_io_replay OPS DATA IMAGE | --pack OPS SOURCE DATA\n");
    return 2;
  }
  std::ifstream ops_file(argv[1]);
  std::ifstream data_file(argv[2], std::ios::binary | std::ios::ate);
  if (!ops_file || !data_file) return fail("cannot read the recording");
  // In one read: the floor should cost no more than the recorded I/O.
  std::string data(static_cast<std::size_t>(data_file.tellg()), '\0');
  data_file.seekg(0);
  if (!data_file.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    return fail("cannot read the recording");
  }
  const int fd = ::open(argv[3], O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(argv[3]);
  std::vector<char> buffer;
  std::size_t used = 0;
  char op = 0;
  while (ops_file >> op) {
    if (op == 's') {
      if (::fdatasync(fd) != 0) return fail("fdatasync");
      continue;
    }
    long long offset = 0;
    std::size_t length = 0;
    if (!(ops_file >> offset >> length)) break;
    if (op == 'r') {
      buffer.resize(length);
      if (::pread(fd, buffer.data(), length, offset) < 0) return fail("pread");
    } else if (used + length <= data.size()) {
      if (::pwrite(fd, data.data() + used, length, offset) < 0) return fail("pwrite");
      used += length;
    }
  }
  ::close(fd);
  return 0;
}
