#include "machine/image_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/unit/machine/scratch_files.h"

namespace kbox::machine {
namespace {

using test::ScratchFolder;

// A descriptor closed at the end of its scope.
struct Fd {
  int fd;
  explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~Fd() { ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Another program's byte-range locks, placed on an open file of its own.
void hold_bytes(int fd, std::initializer_list<off_t> bytes) {
  for (off_t at : bytes) {
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &l), 0) << at;
  }
}

// The bytes from 100 to 104 and 200 to 204 another open file finds locked.
std::vector<off_t> bytes_held(int fd) {
  std::vector<off_t> held;
  for (off_t base : {100, 200}) {
    for (off_t at = base; at < base + 5; ++at) {
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      l.l_start = at;
      l.l_len = 1;
      if (::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK) held.push_back(at);
    }
  }
  return held;
}

class ImageLockTest : public ::testing::Test {
 protected:
  ScratchFolder folder_;
  std::string path_ = folder_.file("disk.img");
  void SetUp() override { test::write_file(path_, std::vector<uint8_t>(4096)); }
};

TEST_F(ImageLockTest, HoldsTheBytesAnEmulatorHoldsForTheSameUse) {
  struct Case {
    ImageAccess access;
    std::vector<off_t> bytes;
  };
  for (const Case& c : {Case{ImageAccess::read_write, {100, 101, 201}},
                        Case{ImageAccess::read_only, {100, 201}}}) {
    Fd ours(path_);
    ASSERT_EQ(lock_image(ours.fd, c.access).refusal, LockRefusal::none);
    Fd other(path_);
    EXPECT_EQ(bytes_held(other.fd), c.bytes);
  }
}

TEST_F(ImageLockTest, RefusesWhatOtherHoldersDoNotShare) {
  struct Case {
    const char* holder;
    std::initializer_list<off_t> bytes;  // the other program's locks
    LockRefusal writer;                  // what a writer here meets
    LockRefusal reader;                  // what a reader here meets
  };
  constexpr auto NONE = LockRefusal::none;
  constexpr auto HELD = LockRefusal::ranges_held;
  const Case cases[] = {
      {"an emulator's writable drive", {100, 101, 201}, HELD, HELD},
      {"an emulator's read-only drive", {100, 201}, HELD, NONE},
      {"a writer that shares writing", {100, 101}, HELD, HELD},
      {"a reader that shares everything", {100}, NONE, NONE},
      {"a writer of an older emulator that holds graph-mod", {100, 101, 104, 201, 204}, HELD, HELD},
      {"nobody", {}, NONE, NONE},
  };
  for (const Case& c : cases) {
    for (ImageAccess access : {ImageAccess::read_write, ImageAccess::read_only}) {
      Fd other(path_);
      hold_bytes(other.fd, c.bytes);
      Fd ours(path_);
      EXPECT_EQ(lock_image(ours.fd, access).refusal,
                access == ImageAccess::read_write ? c.writer : c.reader)
          << c.holder << (access == ImageAccess::read_write ? ", writer" : ", reader");
    }
  }
}

TEST_F(ImageLockTest, TwoHoldersHereMeetAsFlockHoldersDo) {
  struct Case {
    ImageAccess first, second;
    bool shared;
  };
  for (const Case& c : {Case{ImageAccess::read_only, ImageAccess::read_only, true},
                        Case{ImageAccess::read_only, ImageAccess::read_write, false},
                        Case{ImageAccess::read_write, ImageAccess::read_only, false},
                        Case{ImageAccess::read_write, ImageAccess::read_write, false}}) {
    Fd first(path_);
    ASSERT_EQ(lock_image(first.fd, c.first).refusal, LockRefusal::none);
    Fd second(path_);
    const LockOutcome outcome = lock_image(second.fd, c.second);
    EXPECT_EQ(outcome.refusal == LockRefusal::none, c.shared);
    EXPECT_EQ(held_by_another(outcome), !c.shared);
  }
}

TEST_F(ImageLockTest, ALockTakenAgainToReadLetsWritingGo) {
  Fd made(path_);
  ASSERT_EQ(lock_image(made.fd, ImageAccess::read_write).refusal, LockRefusal::none);
  ASSERT_EQ(lock_image(made.fd, ImageAccess::read_only).refusal, LockRefusal::none);
  Fd reader(path_);
  EXPECT_EQ(lock_image(reader.fd, ImageAccess::read_only).refusal, LockRefusal::none);
}

}  // namespace
}  // namespace kbox::machine
