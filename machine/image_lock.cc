#include "machine/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kbox::machine {

namespace {

constexpr off_t HELD_BASE = 100;
constexpr off_t NOT_SHARED_BASE = 200;

// Permission n is bit n. Bit 4 ("graph-mod") is gone from newer emulators
// but older ones still test it, so it is part of the range tested here.
enum Permission : unsigned {
  CONSISTENT_READ = 1u << 0,
  WRITE = 1u << 1,
  WRITE_UNCHANGED = 1u << 2,
  RESIZE = 1u << 3,
  GRAPH_MOD = 1u << 4,
};
constexpr int PERMISSION_COUNT = 5;

struct Claim {
  unsigned held;
  unsigned not_shared;
};

constexpr Claim claim_of(ImageAccess access) {
  return access == ImageAccess::read_write ? Claim{CONSISTENT_READ | WRITE, WRITE}
                                           : Claim{CONSISTENT_READ, WRITE};
}

// Errors that leave the flock alone to guard the file: a file system (or
// kernel) without OFD locks, or a descriptor that cannot read, which takes
// no shared byte-range lock.
bool unsupported(int error) {
  return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP || error == EBADF;
}

/// A request for one byte's lock of `type`.
struct flock one_byte(short type, off_t at) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  return l;
}

int lock_byte(int fd, off_t at) {
  struct flock l = one_byte(F_RDLCK, at);
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0 ? 0 : errno;
}

// Whether another open file holds a lock on the byte: a write lock could not
// be placed there. Locks of `fd`'s own open file never count.
bool byte_held(int fd, off_t at) {
  struct flock l = one_byte(F_WRLCK, at);
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

bool ranges_conflict(int fd, Claim claim) {
  for (int n = 0; n < PERMISSION_COUNT; ++n) {
    const unsigned p = 1u << n;
    if ((claim.held & p) != 0 && byte_held(fd, NOT_SHARED_BASE + n)) return true;
    if ((claim.not_shared & p) != 0 && byte_held(fd, HELD_BASE + n)) return true;
  }
  return false;
}

// 0, or the errno that stopped it. What the descriptor held before (a file
// made by a writer's lock and then attached to read) is let go first.
int take_ranges(int fd, Claim claim) {
  struct flock all {};
  all.l_type = F_UNLCK;
  all.l_whence = SEEK_SET;
  all.l_start = HELD_BASE;
  all.l_len = NOT_SHARED_BASE + PERMISSION_COUNT - HELD_BASE;
  if (::fcntl(fd, F_OFD_SETLK, &all) != 0) return errno;
  for (int n = 0; n < PERMISSION_COUNT; ++n) {
    const unsigned p = 1u << n;
    if ((claim.held & p) != 0) {
      if (const int e = lock_byte(fd, HELD_BASE + n); e != 0) return e;
    }
    if ((claim.not_shared & p) != 0) {
      if (const int e = lock_byte(fd, NOT_SHARED_BASE + n); e != 0) return e;
    }
  }
  return 0;
}

}  // namespace

LockOutcome lock_image(int fd, ImageAccess access) {
  const int kind = access == ImageAccess::read_only ? LOCK_SH : LOCK_EX;
  if (::flock(fd, kind | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? LockOutcome{LockRefusal::flock_held, 0}
                                : LockOutcome{LockRefusal::failed, errno};
  }
  // Taken before they are tested, as emulators do: of two programs starting
  // together, each then sees the other, and neither goes ahead unseen.
  const Claim claim = claim_of(access);
  const int error = take_ranges(fd, claim);
  // A shared range lock on a byte another holds for writing: theirs conflicts.
  if (error == EAGAIN || error == EACCES) return {LockRefusal::ranges_held, 0};
  if (error != 0 && unsupported(error)) return {};
  if (error != 0) return {LockRefusal::failed, error};
  if (ranges_conflict(fd, claim)) return {LockRefusal::ranges_held, 0};
  return {};
}

}  // namespace kbox::machine
