/*
 * Runs DOS file calls against real host folders mounted as drives, then looks at the host side to
 * see what they did. The fixture mounts one scratch folder as C: and keeps a second beside it that
 * no path on C: may reach. Calls go by DOS path to get a handle, then by handle to read, write,
 * seek, stamp and close. A created file replaces the old one only at close, while one opened for
 * writing is changed in place, and many tests turn on that difference. Entry counts at the end of
 * a test show whether temporary files were left behind.
 */
#include "machine/dos_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/small_fs.h"
#include "support/temp_dir.h"

namespace kbox::machine {
namespace {

namespace de = platform::dos_error;
namespace fs = std::filesystem;
using platform::DosFileStamp;
using platform::SeekOrigin;
using platform::file_attribute::ARCHIVE;
using platform::file_attribute::READ_ONLY;

// The span only points into the string, so the string must live until the call returns. A
// temporary made in the same expression lasts long enough.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Truncates an existing file and writes through links. The temporary stream is closed at the end
// of the statement, so the content is on the host before the next line runs.
void put_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Builds the expected time in the host's own zone, since DOS stamps carry local time without a
// zone. The -1 lets mktime work out whether daylight saving time applied on that date.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Sets access and modification time alike. The ASSERT leaves only this helper, so a test goes on
// after a failure here, though it is marked as failed.
void set_mtime(const fs::path& path, std::time_t when) {
  const timespec times[2] = {{.tv_sec = when, .tv_nsec = 0}, {.tv_sec = when, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

timespec mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// A scratch folder: `outside` holds a secret, `drive` is mounted as C:.
class DosFilesTest : public ::testing::Test {
 protected:
  // The two folders are siblings, so a single step up from the drive would be enough to reach the
  // secret. C: is the first drive mounted and so becomes the current one, which lets tests leave
  // out the drive letter.
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    root = scratch.path();
    drive = root / "drive";
    outside = root / "outside";
    fs::create_directories(drive / "sub");
    fs::create_directories(outside);
    put_file(outside / "SECRET", "secret");
    files = std::make_unique<DosFiles>();
    ASSERT_TRUE(files->mount('C', drive));
  }
  // Closes files a test left open while the scratch folder's object still exists.
  void TearDown() override {
    files.reset();
  }

  // Reports a failure but does not stop the test; the value returned is a usable handle only if
  // the open succeeded.
  uint16_t open(std::string_view path) {
    const auto r = files->open_read(path);
    EXPECT_TRUE(r.ok()) << path << " error " << r.error;
    return r.value;
  }
  uint16_t create(std::string_view path, uint8_t attribute = ARCHIVE) {
    const auto r = files->create(path, attribute);
    EXPECT_TRUE(r.ok()) << path << " error " << r.error;
    return r.value;
  }
  // Makes a single read from the handle's current position and moves it on. At most 1000 bytes
  // come back, so test files read this way must stay shorter than that.
  std::string read_all(uint16_t handle) {
    std::string out(1000, '\0');
    const auto r = files->read(handle, {reinterpret_cast<uint8_t*>(out.data()), out.size()});
    EXPECT_TRUE(r.ok());
    out.resize(r.value);
    return out;
  }

  test::TempDir scratch;
  fs::path root, drive, outside;
  // Held by pointer so that a test can destroy it midway and check what the destructor leaves on
  // the host.
  std::unique_ptr<DosFiles> files;
};

TEST_F(DosFilesTest, NamesMatchHostEntriesInAnyCase) {
  put_file(drive / "config.sys", "FILES=20\r\n");
  put_file(drive / "sub" / "Kboxl.Sys", "driver");
  for (const char* path :
       {"C:\\CONFIG.SYS", "config.sys", "C:/Config.Sys", "\\CONFIG.SYS", "c:CONFIG.SYS"}) {
    // Each spelling must find the same lower-case host file: with or without a drive, with either
    // slash, and with the name following the drive directly. Those without a drive go to the
    // current one, C:.
    const uint16_t h = open(path);
    EXPECT_EQ(read_all(h), "FILES=20\r\n") << path;
    EXPECT_EQ(files->close(h), de::NONE);
  }
  const uint16_t h = open("C:\\SUB\\KBOXL.SYS");
  EXPECT_EQ(read_all(h), "driver");
  files->close(h);
}

TEST_F(DosFilesTest, CreateNamesNewFilesInUpperCaseAndReplacesOldOnes) {
  files->close(create("C:\\sub\\new.txt"));
  // The name was asked for in lower case, yet the host entry is in upper case. Only a name that
  // matches no existing entry is changed this way.
  EXPECT_TRUE(fs::exists(drive / "sub" / "NEW.TXT"));
  EXPECT_EQ(mode_of(drive / "sub" / "NEW.TXT"), 0644u);

  put_file(drive / "old.sys", "old content");
  const uint16_t h = create("C:\\OLD.SYS");
  // The old content stays until the new one is whole: DOS would truncate.
  EXPECT_EQ(file_text(drive / "old.sys"), "old content");
  ASSERT_EQ(files->write(h, bytes_of("new")).value, 3);
  EXPECT_EQ(files->close(h), de::NONE);
  EXPECT_EQ(file_text(drive / "old.sys"), "new");
  // The replacement took over the host spelling old.sys. A second entry in upper case would leave
  // two host files for one DOS name on a case-sensitive file system.
  EXPECT_FALSE(fs::exists(drive / "OLD.SYS"));
}

TEST_F(DosFilesTest, ReadWriteAndSeekMoveOnePointer) {
  const uint16_t h = create("C:\\DATA.BIN");
  ASSERT_EQ(files->write(h, bytes_of("hello world")).value, 11);
  EXPECT_EQ(files->seek(h, SeekOrigin::end, 0).value, 11u);
  // The pointer goes from 11 back to 6, just before "world". The read that follows moves it to 11
  // again, so the next one returns nothing.
  EXPECT_EQ(files->seek(h, SeekOrigin::current, -5).value, 6u);
  EXPECT_EQ(read_all(h), "world");
  EXPECT_EQ(read_all(h), "");  // at the end
  EXPECT_EQ(files->seek(h, SeekOrigin::start, 5).value, 5u);
  ASSERT_TRUE(files->write(h, {}).ok());  // zero bytes: the file ends here
  EXPECT_EQ(files->seek(h, SeekOrigin::end, 0).value, 5u);
  // Seeking past the end is allowed and moves only the pointer. The later write at 7 makes the
  // file 8 bytes long, with bytes 5 and 6 as zeros.
  EXPECT_EQ(files->seek(h, SeekOrigin::end, 2).value, 7u);
  ASSERT_EQ(files->write(h, bytes_of("!")).value, 1);  // past the end: a gap of zeros
  // The pointer stands at 8, so this would land at -1 and is refused.
  EXPECT_EQ(files->seek(h, SeekOrigin::current, -9).error, de::INVALID_FUNCTION);
  EXPECT_EQ(files->seek(h, SeekOrigin::start, 0).value, 0u);
  // The length is given because a string made from the bare literal would stop at the first zero
  // byte.
  EXPECT_EQ(read_all(h), std::string("hello\0\0!", 8));
  EXPECT_EQ(files->close(h), de::NONE);

  const uint16_t r = open("C:\\DATA.BIN");
  EXPECT_EQ(files->write(r, bytes_of("x")).error, de::ACCESS_DENIED);
  // An empty write cuts the file at the pointer, so a handle opened for reading must refuse it
  // too. Letting it through would empty the file, which the size check below would show.
  EXPECT_EQ(files->write(r, {}).error, de::ACCESS_DENIED);
  files->close(r);
  EXPECT_EQ(fs::file_size(drive / "DATA.BIN"), 8u);
}

TEST_F(DosFilesTest, StampsComeFromTheHostModificationTime) {
  // A date packs years since 1980 from bit 9, the month from bit 5 and the day below. A time packs
  // the hour from bit 11, minutes from bit 5 and seconds in steps of two, so 31 seconds are stored
  // as 15 and read back as 30. Times before 1980 give 1 January 1980 at midnight, dropping their
  // own time of day as well.
  struct Case {
    std::time_t mtime;
    DosFileStamp stamp;
  } cases[] = {
      {local_time(1994, 6, 15, 13, 45, 31),
       {(14 << 9) | (6 << 5) | 15, (13 << 11) | (45 << 5) | 15}},
      {local_time(1980, 1, 1, 0, 0, 0), {(1 << 5) | 1, 0}},
      {local_time(1975, 3, 3, 10, 0, 0), {(1 << 5) | 1, 0}},  // before DOS: its first day
      {0, {(1 << 5) | 1, 0}},
  };
  put_file(drive / "F.TXT", "x");
  for (const Case& c : cases) {
    set_mtime(drive / "F.TXT", c.mtime);
    const uint16_t h = open("F.TXT");
    const auto stamp = files->file_stamp(h);
    ASSERT_TRUE(stamp.ok());
    EXPECT_EQ(stamp.value.date, c.stamp.date) << c.mtime;
    EXPECT_EQ(stamp.value.time, c.stamp.time) << c.mtime;
    files->close(h);
  }
}

TEST_F(DosFilesTest, SetStampSurvivesLaterWritesAndRoundTrips) {
  const DosFileStamp stamp{(12 << 9) | (11 << 5) | 30, (23 << 11) | (59 << 5) | 29};  // 23:59:58
  const uint16_t h = create("C:\\COPY.SYS");
  ASSERT_EQ(files->set_file_stamp(h, stamp), de::NONE);
  // The host marks a file as modified now on each write. The stamp set before must therefore
  // outlast this write, both when asked for through the open handle and on the host after the
  // close.
  ASSERT_EQ(files->write(h, bytes_of("written after the stamp")).value, 23);
  EXPECT_EQ(files->file_stamp(h).value.time, stamp.time);
  ASSERT_EQ(files->close(h), de::NONE);

  const timespec mtime = mtime_of(drive / "COPY.SYS");
  // The year is 1980 + 12 and the seconds are 29 * 2, an even number that comes through the round
  // trip without loss.
  EXPECT_EQ(mtime.tv_sec, local_time(1992, 11, 30, 23, 59, 58));
  EXPECT_EQ(mtime.tv_nsec, 0);
  const uint16_t again = open("C:\\COPY.SYS");
  const auto read_back = files->file_stamp(again);
  EXPECT_EQ(read_back.value.date, stamp.date);
  EXPECT_EQ(read_back.value.time, stamp.time);
  files->close(again);
}

TEST_F(DosFilesTest, FilesLeftOpenAreClosedWithTheirStamps) {
  const DosFileStamp stamp{(20 << 9) | (2 << 5) | 29, (8 << 11) | (30 << 5)};
  const uint16_t h = create("C:\\LEFT.SYS", READ_ONLY);
  files->set_file_stamp(h, stamp);
  files->write(h, bytes_of("data"));
  // Destroying the object must finish the file as a close would: the content appears under its
  // name, with the stamp and the read-only mode.
  files.reset();
  EXPECT_EQ(mtime_of(drive / "LEFT.SYS").tv_sec, local_time(2000, 2, 29, 8, 30, 0));
  EXPECT_EQ(mode_of(drive / "LEFT.SYS"), 0444u);
  EXPECT_EQ(file_text(drive / "LEFT.SYS"), "data");
}

TEST_F(DosFilesTest, ReadOnlyFilesCannotBeReplacedEvenByRoot) {
  put_file(drive / "KBOXLINK.SYS", "old driver");
  fs::permissions(drive / "KBOXLINK.SYS", fs::perms::owner_read | fs::perms::group_read);
  // Root may write to files whatever their mode, so the host would not refuse this. The denial has
  // to come from a look at the permission bits.
  EXPECT_EQ(files->create("C:\\KBOXLINK.SYS", ARCHIVE).error, de::ACCESS_DENIED);
  EXPECT_EQ(file_text(drive / "KBOXLINK.SYS"), "old driver");
  files->close(open("C:\\KBOXLINK.SYS"));  // reading is fine

  // The attribute takes effect at close; the handle itself stays writable.
  const uint16_t h = create("C:\\RO.SYS", READ_ONLY);
  EXPECT_EQ(files->write(h, bytes_of("abc")).value, 3);
  ASSERT_EQ(files->close(h), de::NONE);
  EXPECT_EQ(mode_of(drive / "RO.SYS"), 0444u);
  // The file made above now counts as read-only itself, because its mode lost the write bits at
  // close.
  EXPECT_EQ(files->create("C:\\RO.SYS", ARCHIVE).error, de::ACCESS_DENIED);
}

TEST_F(DosFilesTest, ReplacingAFileIsWholeOrNothing) {
  // A hard link from outside the folder keeps the old content: the file is
  // replaced, not written through.
  put_file(outside / "LINKED", "old config");
  // Both names now lead to one host file. Writing through it would change the content under either
  // name, while putting a new file in its place changes only the name on the drive.
  fs::create_hard_link(outside / "LINKED", drive / "CONFIG.SYS");
  uint16_t h = create("C:\\CONFIG.SYS");
  ASSERT_EQ(files->write(h, bytes_of("new config")).value, 10);
  ASSERT_EQ(files->close(h), de::NONE);
  EXPECT_EQ(file_text(drive / "CONFIG.SYS"), "new config");
  EXPECT_EQ(file_text(outside / "LINKED"), "old config");

  // A file system with one page free: the new content falls short and the
  // old file stays, with no temporary file left beside it.
  test::SmallFs small(4 * 4096);
  // Skips only what needs the small file system; the hard link checks above have already run.
  if (!small.mounted()) GTEST_SKIP() << small.why();
  put_file(small.path() / "CONFIG.SYS", "FILES=20\r\n");
  put_file(small.path() / "FILLER", std::string(2 * 4096, 'x'));
  ASSERT_TRUE(files->mount('D', small.path()));
  const std::string big(3 * 4096, 'n');
  h = create("D:\\CONFIG.SYS");
  // Three pages are written where one is free. As in DOS, the write reports a smaller count, and
  // the close then gives the error and drops the new copy.
  EXPECT_LT(files->write(h, bytes_of(big)).value, big.size());
  EXPECT_EQ(files->close(h), de::WRITE_FAULT);
  EXPECT_EQ(file_text(small.path() / "CONFIG.SYS"), "FILES=20\r\n");
  // Only CONFIG.SYS and FILLER may remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(small.path()), fs::directory_iterator()), 2);
}

TEST_F(DosFilesTest, OpenForWritingWritesIntoTheFileItself) {
  put_file(outside / "LINKED", "old driver file");
  fs::create_hard_link(outside / "LINKED", drive / "KBOXL.SYS");
  fs::permissions(drive / "KBOXL.SYS", fs::perms::owner_read | fs::perms::owner_write);
  const auto opened = files->open_write("c:\\kboxl.sys");
  ASSERT_TRUE(opened.ok()) << opened.error;
  const uint16_t h = opened.value;
  // Writing starts at offset 0 and replaces three bytes, so "old" becomes "new" and the rest
  // stays. The change shows through the other link at once, before any close.
  ASSERT_EQ(files->write(h, bytes_of("new")).value, 3);  // at the start
  EXPECT_EQ(file_text(outside / "LINKED"), "new driver file");
  ASSERT_TRUE(files->write(h, {}).ok());  // the file ends after the new content
  std::array<uint8_t, 4> buffer{};
  // A handle from open_write can only write, the reverse of one from open_read.
  EXPECT_EQ(files->read(h, buffer).error, de::ACCESS_DENIED);
  const DosFileStamp stamp{(14 << 9) | (6 << 5) | 15, (13 << 11) | (45 << 5) | 15};
  ASSERT_EQ(files->set_file_stamp(h, stamp), de::NONE);
  ASSERT_EQ(files->close(h), de::NONE);
  EXPECT_EQ(file_text(outside / "LINKED"), "new");
  EXPECT_EQ(mtime_of(drive / "KBOXL.SYS").tv_sec, local_time(1994, 6, 15, 13, 45, 30));
  // The mode set before the open is kept; create, by contrast, gives its file a mode of its own.
  EXPECT_EQ(mode_of(drive / "KBOXL.SYS"), 0600u);

  put_file(drive / "RO.SYS", "keep");
  fs::permissions(drive / "RO.SYS", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(files->open_write("C:\\RO.SYS").error, de::ACCESS_DENIED);  // even for root
  EXPECT_EQ(file_text(drive / "RO.SYS"), "keep");
  // The folder sub, KBOXL.SYS and RO.SYS: writing in place needs no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(drive), fs::directory_iterator()), 3);
}

// A drive with little free space, without a file system of its own: what a
// new copy beside the old file needs and what writing in place needs differ
// by the old file's size.
TEST_F(DosFilesTest, FreeSpaceLimitFallsShortLikeAFullDisk) {
  const std::string old_copy(100, 'o');
  put_file(drive / "CARVE.EXE", old_copy);
  // A drive is named by a letter of either case, so '1' is refused and 'c' means C:.
  EXPECT_FALSE(files->limit_free_space('1', 60));
  ASSERT_TRUE(files->limit_free_space('c', 60));

  uint16_t h = create("C:\\CARVE.EXE");
  // The old 100 bytes still take up their room while the new copy grows beside them, so only the
  // 60 free bytes can be written.
  EXPECT_EQ(files->write(h, bytes_of(std::string(100, 'n'))).value, 60);
  EXPECT_EQ(files->close(h), de::WRITE_FAULT);
  EXPECT_EQ(file_text(drive / "CARVE.EXE"), old_copy);

  // The dropped copy gave its room back; the replaced file gives its own.
  h = create("C:\\CARVE.EXE");
  ASSERT_EQ(files->write(h, bytes_of(std::string(50, 'n'))).value, 50);
  // With 50 bytes written 10 are free. Replacing the old file gives back its 100, which makes 110.
  ASSERT_EQ(files->close(h), de::NONE);
  const auto opened = files->open_write("C:\\CARVE.EXE");
  ASSERT_TRUE(opened.ok());
  h = opened.value;
  // In place, the first 50 bytes cover what is already there and only the other 110 use up free
  // space. That takes the last of it, so the next byte is not written.
  EXPECT_EQ(files->write(h, bytes_of(std::string(160, 'i'))).value, 160);  // 50 + 110 free
  EXPECT_EQ(files->write(h, bytes_of("x")).value, 0);
  EXPECT_EQ(file_text(drive / "CARVE.EXE"), std::string(160, 'i'));

  // Cutting a file short frees its room.
  ASSERT_EQ(files->seek(h, SeekOrigin::start, 0).value, 0u);
  ASSERT_TRUE(files->write(h, {}).ok());
  ASSERT_EQ(files->close(h), de::NONE);
  h = create("C:\\NEW.TXT");
  // Emptying CARVE.EXE freed 160 bytes, so 160 of the 200 fit. The close fails, and since there
  // was no old file, the name does not appear at all.
  EXPECT_EQ(files->write(h, bytes_of(std::string(200, 'n'))).value, 160);
  EXPECT_EQ(files->close(h), de::WRITE_FAULT);
  EXPECT_FALSE(fs::exists(drive / "NEW.TXT"));
  EXPECT_EQ(std::distance(fs::directory_iterator(drive), fs::directory_iterator()), 2);
}

TEST_F(DosFilesTest, NothingOutsideTheFolderCanBeReached) {
  fs::create_symlink("/etc/passwd", drive / "PASSWD");
  fs::create_symlink(outside / "SECRET", drive / "SECRET.LNK");
  // The target does not exist. A create that followed this link would make a file outside the
  // drive, which the check for NEW below would find.
  fs::create_symlink(outside / "NEW", drive / "DANGLE");
  fs::create_symlink(outside, drive / "OUT");
  fs::create_symlink(outside, drive / "sub" / "up");
  // A real file with a short name, there to be hit by mistake if a path were cut at a zero byte or
  // its dots were resolved.
  put_file(drive / "SEC", "not this one either");
  const std::string absolute = (outside / "SECRET").string();
  // A bad last name gives file not found on open but path not found on create; a bad folder gives
  // path not found for both. A link is denied as the last name and not found as a folder. Dot
  // names are refused even where the path would stay inside the drive. The rows with zero bytes
  // give their length, or the string would end at the first one.
  struct Case {
    std::string path;
    uint16_t open_error, create_error;
  } cases[] = {
      {"..\\SECRET", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\..\\OUTSIDE\\SECRET", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"SUB\\..\\..\\OUTSIDE\\SECRET", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\SUB\\..\\SEC", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\.\\SEC", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\..", de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\PASSWD", de::ACCESS_DENIED, de::ACCESS_DENIED},
      {"C:\\SECRET.LNK", de::ACCESS_DENIED, de::ACCESS_DENIED},
      {"C:\\DANGLE", de::ACCESS_DENIED, de::ACCESS_DENIED},
      {"C:\\OUT\\SECRET", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\SUB\\UP\\SECRET", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"/etc/passwd", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {absolute, de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:" + absolute, de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {std::string("C:\\SEC\0.SYS", 11), de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {std::string("C:\\SEC\0", 7), de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {std::string("\0:\\SEC", 6), de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files->open_read(c.path).error, c.open_error) << c.path;
    EXPECT_EQ(files->open_write(c.path).error, c.open_error) << c.path;
    EXPECT_EQ(files->create(c.path, ARCHIVE).error, c.create_error) << c.path;
  }
  EXPECT_EQ(file_text(outside / "SECRET"), "secret");
  EXPECT_FALSE(fs::exists(outside / "NEW"));
  EXPECT_EQ(file_text(drive / "SEC"), "not this one either");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST_F(DosFilesTest, OnlyDosNamesAndPlainFilesAreFiles) {
  // Opening a FIFO for reading normally waits for a writer, so an open that did not allow for the
  // file type could hang here.
  ASSERT_EQ(::mkfifo((drive / "PIPE").c_str(), 0644), 0);
  // Most rows break a rule for DOS names: nine letters before the dot, four after it, two dots, a
  // space, a wildcard or nothing before the dot. X.SYS exists as a plain file, so using it as a
  // folder fails. MISSING.SYS is the one row where create succeeds.
  struct Case {
    const char* path;
    uint16_t open_error, create_error;
  } cases[] = {
      {"C:\\TOOLONGNA.SYS", de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\NAME.LONG", de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\A.B.C", de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\X Y.SYS", de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\X*.SYS", de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\.SYS", de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\SUB\\", de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {"", de::FILE_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\\\X.SYS", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\NOSUCH\\X.SYS", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\X.SYS\\Y.SYS", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},
      {"C:\\MISSING.SYS", de::FILE_NOT_FOUND, de::NONE},
      {"C:\\SUB", de::ACCESS_DENIED, de::ACCESS_DENIED},
      {"C:\\PIPE", de::ACCESS_DENIED, de::ACCESS_DENIED},
      {"Q:\\X.SYS", de::PATH_NOT_FOUND, de::PATH_NOT_FOUND},  // not mounted
  };
  put_file(drive / "X.SYS", "");
  for (const Case& c : cases) {
    const auto opened = files->open_read(c.path);
    EXPECT_EQ(opened.error, c.open_error) << c.path;
    // No row expects an open to succeed; if one does, closing it keeps the handle from staying
    // taken.
    if (opened.ok()) files->close(opened.value);
    EXPECT_EQ(files->open_write(c.path).error, c.open_error) << c.path;
    // Comes after both opens because it makes MISSING.SYS, which they must still find missing.
    const auto created = files->create(c.path, ARCHIVE);
    EXPECT_EQ(created.error, c.create_error) << c.path;
    if (created.ok()) files->close(created.value);
  }
  // The folder sub, PIPE, X.SYS and the newly made MISSING.SYS.
  EXPECT_EQ(std::distance(fs::directory_iterator(drive), fs::directory_iterator()), 4);
}

TEST_F(DosFilesTest, TwentyFilesAtOnce) {
  put_file(drive / "A.TXT", "keep me");
  // Opening the same file again takes a new handle each time, and the handles are given out in
  // rising order without gaps.
  for (uint16_t i = 0; i < MAX_OPEN_FILES; ++i) EXPECT_EQ(open("C:\\A.TXT"), FIRST_FILE_HANDLE + i);
  EXPECT_EQ(files->open_read("C:\\A.TXT").error, de::TOO_MANY_OPEN_FILES);
  EXPECT_EQ(files->open_write("C:\\A.TXT").error, de::TOO_MANY_OPEN_FILES);
  EXPECT_EQ(files->create("C:\\A.TXT", ARCHIVE).error, de::TOO_MANY_OPEN_FILES);
  EXPECT_EQ(file_text(drive / "A.TXT"), "keep me");  // not truncated by the refused create
  ASSERT_EQ(files->close(FIRST_FILE_HANDLE + 3), de::NONE);
  // The closed handle is the only free one, so it must be given out again.
  EXPECT_EQ(open("C:\\A.TXT"), FIRST_FILE_HANDLE + 3);
}

TEST_F(DosFilesTest, UnknownHandlesAreRefused) {
  const uint16_t h = create("C:\\X.TXT");
  ASSERT_EQ(files->close(h), de::NONE);
  std::array<uint8_t, 4> buffer{};
  // DOS gives programs 0 to 4 for the standard devices, which DosFiles does not serve. The handle
  // h was valid until its close and must not work afterwards.
  for (const uint16_t handle : {uint16_t{0}, uint16_t{1}, uint16_t{4}, h, uint16_t{25}}) {
    EXPECT_EQ(files->read(handle, buffer).error, de::INVALID_HANDLE) << handle;
    EXPECT_EQ(files->write(handle, buffer).error, de::INVALID_HANDLE) << handle;
    EXPECT_EQ(files->seek(handle, SeekOrigin::start, 0).error, de::INVALID_HANDLE) << handle;
    EXPECT_EQ(files->file_stamp(handle).error, de::INVALID_HANDLE) << handle;
    EXPECT_EQ(files->set_file_stamp(handle, {}), de::INVALID_HANDLE) << handle;
    EXPECT_EQ(files->close(handle), de::INVALID_HANDLE) << handle;
  }
}

TEST_F(DosFilesTest, DrivesAndTheCurrentDrive) {
  // Drives count from 0 for A:, so C: is 2.
  EXPECT_EQ(files->current(), 2);  // the first drive mounted
  put_file(root / "plain", "");
  // Refused as the options that asked for them are: a usage error.
  for (const Result<void>& refused :
       {files->mount('D', root / "missing"), files->mount('D', root / "plain"),
        files->mount('1', drive), files->set_current('D')}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::usage) << refused.error().message;
  }
  // A refused mount leaves the drive unmounted, and a refused change of drive leaves the current
  // one as it was.
  EXPECT_FALSE(files->mounted('D'));
  EXPECT_EQ(files->current(), 2);

  ASSERT_TRUE(files->mount('a', outside));
  EXPECT_TRUE(files->mounted('A'));
  ASSERT_TRUE(files->set_current('A'));
  EXPECT_EQ(files->current(), 0);
  const uint16_t h = open("SECRET");  // on the current drive, A:
  EXPECT_EQ(read_all(h), "secret");
  files->close(h);
}

}  // namespace
}  // namespace kbox::machine
