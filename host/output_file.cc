#include "host/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "machine/image_lock.h"

namespace kbox::host {

namespace {

constexpr int OPEN_FLAGS = O_WRONLY | O_CLOEXEC | O_NOCTTY;

/// Whether another program holds `path` locked (an image it has attached).
bool locked_elsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  const bool locked =
      machine::held_by_another(machine::lock_image(fd, machine::ImageAccess::read_write));
  ::close(fd);  // drops the locks just taken
  return locked;
}

/// Where a link points, so that the file is replaced and not the link.
std::string resolved(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

}  // namespace

OutputFile::~OutputFile() {
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

machine::Result<void> OutputFile::open(const std::string& path, Kind kind, const std::string& what,
                                       const std::vector<FileId>& images,
                                       const std::vector<FileId>& backups) {
  using machine::Error;
  using machine::ErrorKind;
  if (path == "-") {
    file_ = stdout;
    return {};
  }
  auto cannot = [&what, &path] {
    const int error = errno;
    return Error{ErrorKind::cant_create,
                 "cannot write " + what + " " + path + ": " + std::strerror(error), error};
  };
  auto refused = [&what, &path](const char* why) {
    return Error{ErrorKind::usage, what + " " + path + why};
  };
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const bool regular = exists && S_ISREG(st.st_mode);
  if (exists && std::find(images.begin(), images.end(),
                          FileId{st.st_dev, st.st_ino}) != images.end()) {
    return refused(" is a disk image of this run: not written");
  }
  if (exists &&
      std::find(backups.begin(), backups.end(), FileId{st.st_dev, st.st_ino}) != backups.end()) {
    return refused(" is a backup file of this run: not written");
  }
  if (regular && locked_elsewhere(path)) {
    return refused(" is in use by another program: not written");
  }
  if (kind == Kind::screen && (!exists || regular)) {
    target_ = exists ? resolved(path) : path;
    temporary_ = target_ + ".new-" + std::to_string(::getpid());
    const int fd = ::open(temporary_.c_str(), OPEN_FLAGS | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
      Error error = cannot();
      temporary_.clear();
      return error;
    }
    if (exists) (void)::fchmod(fd, st.st_mode & 07777);
    file_ = ::fdopen(fd, "w");
    if (file_ != nullptr) return {};
    Error error = cannot();
    ::close(fd);
    return error;
  }
  // Not truncated before it is known to be free; then held locked, so that
  // no other program attaches it as an image while the trace is written.
  // A file is opened readable too where it may be, for the shared byte-range
  // locks an image takes; never a pipe, whose reader going must be seen.
  int fd = -1;
  if (!exists || regular)
    fd = ::open(path.c_str(), (OPEN_FLAGS & ~O_WRONLY) | O_RDWR | O_CREAT, 0666);
  if (fd < 0) fd = ::open(path.c_str(), OPEN_FLAGS | O_CREAT, 0666);
  if (fd < 0) return cannot();
  if (regular && (machine::lock_image(fd, machine::ImageAccess::read_write).refusal !=
                      machine::LockRefusal::none ||
                  ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return refused(" is in use by another program: not written");
  }
  file_ = ::fdopen(fd, "w");
  if (file_ != nullptr) return {};
  Error error = cannot();
  ::close(fd);
  return error;
}

bool OutputFile::close() {
  if (file_ == nullptr) return true;
  int error = 0;  // the errno of the first step that failed, for the message
  auto step = [&error](bool done) {
    if (!done && error == 0) error = errno != 0 ? errno : EIO;
    return done;
  };
  bool ok = step(std::fflush(file_) == 0 && !std::ferror(file_));
  if (!temporary_.empty()) ok = ok && step(::fsync(::fileno(file_)) == 0);
  if (file_ != stdout) ok = step(std::fclose(file_) == 0) && ok;
  file_ = nullptr;
  if (!temporary_.empty()) {
    ok = ok && step(::rename(temporary_.c_str(), target_.c_str()) == 0);
    if (!ok) ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  errno = error;
  return ok;
}

}  // namespace kbox::host
