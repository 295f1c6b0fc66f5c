// Image files that cannot serve as a disk: missing, a directory, a FIFO, too
// short for the geometry, of a size no geometry fits, behind a path that is
// no path. Every program refuses each with one line naming the image and its
// exit status, at once (each run is bounded), and creates nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"
#include "reliability/program_rig.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using namespace std::chrono_literals;

constexpr int NO_IMAGE = 66;

TEST(HostileFiles, UnusableImagesAreRefusedWithOneLine) {
  test::TempDir home;
  const std::string dir = home.file("folder.img");
  std::filesystem::create_directory(dir);
  const std::string fifo = home.file("fifo.img");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string short_image = home.file("short.img");
  test::write_image(short_image, test::filled_image(100));
  const std::string odd = home.file("odd.img");
  test::write_image(odd, test::Image(1000, 0xE5));
  // Five sectors past 1000/16/63: no whole number of cylinders of 16/63 or 4/17.
  const std::string uneven = home.file("uneven.img");
  test::write_image(uneven, {});
  std::filesystem::resize_file(uneven, (1000u * 16 * 63 + 5) * 512);
  const std::string empty = home.file("empty.img");
  test::write_image(empty, {});
  const std::string file = home.file("plain");
  test::write_image(file, {});

  struct Case {
    std::string drive;
    std::string message;
  } cases[] = {
      {home.file("missing.img"), "does not exist"},
      {home.file("missing.img") + ",readonly", "does not exist"},
      {dir, "is a directory"},
      {dir + ",create", "is a directory"},
      {fifo, "is not a regular file"},
      // Opening a FIFO for reading waits for a writer that never comes.
      {fifo + ",readonly,chs=60/4/17", "is not a regular file"},
      {"/dev/zero,chs=60/4/17", "is not a regular file or a block device"},
      // The kernel's files: some give a size and bytes, none is a disk.
      {"/sys/kernel/notes,chs=1/2/1", "is a file of the kernel's"},
      {"/proc/self/status,chs=1/2/1", "is a file of the kernel's"},
      {"/proc/self/root/proc/self/status,chs=1/2/1", "is a file of the kernel's"},
      // Without chs= the size would give a geometry: the refusal comes first.
      {"/sys/kernel/notes", "is a file of the kernel's"},
      {"/proc/cpuinfo", "is a file of the kernel's"},
      {short_image + ",chs=60/4/17", "shorter than the 2088960 bytes of its geometry"},
      {odd, "cannot tell the geometry of image " + odd + " (1000 bytes); give chs=C/H/S\n"},
      {uneven,
       "(516098560 bytes); give chs=C/H/S (chs=1000/16/63 fits; the 2560 bytes past it "
       "are not used)\n"},
      {empty, "cannot tell the geometry"},
      {file + "/x.img,chs=60/4/17", "cannot be opened"},
  };
  for (const char* program : {"carve", "carve40", "portchk"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + " --drive " + c.drive);
      const auto r = test::run_bounded(program, {"--drive", c.drive, "--keys", "<Esc>"},
                                       home.path().string(), 30s);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, NO_IMAGE) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(r.out.empty()) << r.out;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home.file("missing.img")));
  EXPECT_EQ(std::filesystem::file_size(short_image), 100u * 512) << "never extended";
}

TEST(HostileFiles, UnreadableImageIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  test::TempDir home;
  const std::string image = home.file("locked.img");
  test::write_image(image, test::filled_image());
  ASSERT_EQ(::chmod(image.c_str(), 0), 0);
  for (const char* program : {"carve", "carve40", "portchk"}) {
    const auto r = test::run_bounded(program, {"--drive", image, "--keys", "<Esc>"},
                                     home.path().string(), 30s);
    EXPECT_EQ(r.status, NO_IMAGE) << program << ": " << r.err;
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kbox
