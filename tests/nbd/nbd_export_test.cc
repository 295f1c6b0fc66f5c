// The drive served by nbdkit through the plugin, reached with the NBD tools
// people use: nbdinfo, nbdcopy and qemu-io. Every image is a simulated
// drive's; the programs and the server refuse each other through the image
// lock, and a server killed after a flush has kept every acknowledged write.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "interop/carve_disk.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox::test {
namespace {

using namespace std::chrono_literals;

constexpr DiskChs CHS{60, 16, 63};
// 60 * 16 * 63 is 60480 sectors, or 30965760 bytes. The same geometry is written out as
// chs=60/16/63 in the drive settings below and has to change together with these two constants.
constexpr uint64_t BYTES = uint64_t{60} * 16 * 63 * 512;
constexpr auto LIMIT = 60s;

inline constexpr Tool NBDKIT{"nbdkit", "nbdkit"};
inline constexpr Tool NBDINFO{"nbdinfo", "libnbd-bin"};
inline constexpr Tool NBDCOPY{"nbdcopy", "libnbd-bin"};
inline constexpr Tool QEMU_IO{"qemu-io", "qemu-utils"};

// A file that cannot be opened gives an empty vector, not an error, so a tool that left no output
// shows up in the caller's comparison or parse.
std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, so a program
  // started next sees the whole file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> random_bytes(uint64_t count, uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every run and a
  // failure can be repeated.
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Gives each test its own folder with a fresh image in it. Tests change the image either through
// CARVE directly or through nbdkit and an NBD client, then read the file itself to see what
// arrived. The two ways cannot overlap, since a running server holds the image's lock; serve_run
// therefore starts and ends a server within one call.
class NbdExport : public testing::Test {
 protected:
  // The image starts as all zeros at its full size. The lock test relies on this when it checks
  // the bytes on either side of its write.
  void SetUp() override { write_all(image_, std::vector<uint8_t>(BYTES)); }

  /// The tool's path; a missing tool fails the test, naming its package.
  std::string need(const Tool& t) const {
    const std::optional<std::string> path = find_tool(t.program);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. The bare
    // program name is returned so that the caller can go on to a failure that has already been
    // explained.
    EXPECT_TRUE(path) << t.program << " is not installed: install the " << t.package
                      << " package (scripts/install-deps test installs it)";
    return path.value_or(t.program);
  }

  std::vector<std::string> env() const { return tool_environment(dir_.path().string()); }

  /// nbdkit serving the image with `settings` on a private socket while the
  /// shell runs `command` (with the export's URI as $uri).
  RunResult serve_run(const std::string& settings, const std::string& command,
                      const std::vector<std::string>& flags = {}) const {
    // The shell started by nbdkit runs these tools, so a missing one would otherwise show only as
    // a failed command. The check covers all three, whichever the command uses.
    for (const Tool& t : {NBDINFO, NBDCOPY, QEMU_IO}) need(t);
    // With "-U -" nbdkit makes a private socket of its own, and with --run it serves only while
    // the command runs and then exits with the command's status. That is why the tests can judge
    // the client by the status of the result.
    std::vector<std::string> argv{need(NBDKIT), "-U", "-"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The settings are joined directly to the geometry, so they must be empty or begin with a
    // comma.
    argv.insert(argv.end(), {KBOX_NBD_PLUGIN, "drive=" + image_ + ",chs=60/16/63" + settings,
                             "--run", command});
    return run_bounded(argv, env(), dir_.path().string(), LIMIT);
  }

  /// CARVE on the image, with `args` after the drive.
  RunResult carve(const std::string& keys, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> argv{std::string(KBOX_BIN_DIR) + "/carve", "--drive",
                                  image_ + ",chs=60/16/63"};
    // Without keys the option is left out altogether, as for the --list runs.
    if (!keys.empty()) argv.insert(argv.end(), {"--keys", keys});
    argv.insert(argv.end(), more.begin(), more.end());
    return run_bounded(argv, env(), dir_.path().string(), LIMIT);
  }

  TempDir dir_;
  // Uses dir_, so it must be declared after it.
  std::string image_ = dir_.file("drive.img");
};

TEST_F(NbdExport, NbdinfoShowsSizeBlockSizesAndDescription) {
  // The URI contains a question mark, which the shell would treat as a pattern character without
  // the quotes. The output goes to a file in the test's folder, apart from anything the server
  // prints.
  const RunResult r =
      serve_run(",model=TEST DRIVE 60,serial=SN-7", "nbdinfo --json \"$uri\" > info.json");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto info = nlohmann::json::parse(read_all(dir_.file("info.json")));
  const auto& e = info.at("exports").at(0);
  EXPECT_EQ(e.at("export-size").get<uint64_t>(), BYTES);
  EXPECT_EQ(e.at("block_size_minimum").get<int>(), 512);
  EXPECT_EQ(e.at("block_size_preferred").get<int>(), 512);
  EXPECT_EQ(e.at("description").get<std::string>(), "TEST DRIVE 60, serial SN-7, 60/16/63");
  EXPECT_FALSE(e.at("is_read_only").get<bool>());
}

TEST_F(NbdExport, ReadOnlyDriveOrServerGivesAReadOnlyExport) {
  struct Case {
    const char* settings;
    std::vector<std::string> flags;
  };
  // Read-only is asked for in two separate ways: by the drive's own setting, passed to the plugin,
  // and by nbdkit's -r flag with an ordinary drive. Clients must be told the same in both cases.
  for (const Case& c : {Case{",readonly", {}}, Case{"", {"-r"}}}) {
    const RunResult r = serve_run(c.settings, "nbdinfo --json \"$uri\" > info.json", c.flags);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto info = nlohmann::json::parse(read_all(dir_.file("info.json")));
    EXPECT_TRUE(info.at("exports").at(0).at("is_read_only").get<bool>()) << c.settings;
  }
}

TEST_F(NbdExport, NbdcopyOutOfACarvedDriveEqualsTheImage) {
  const RunResult laid = carve(WHOLE_DISK_KEYS);
  ASSERT_TRUE(laid.status == 3 || laid.status == 4) << laid.out << laid.err;
  const std::vector<uint8_t> image = read_all(image_);
  // Without this check a run of CARVE that wrote nothing would still pass, by comparing two blank
  // images.
  ASSERT_EQ(image[510], 0x55);  // the utility wrote its master boot record
  const RunResult r = serve_run(",readonly", "nbdcopy \"$uri\" copy.img");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(read_all(dir_.file("copy.img")) == image);
}

// The export as a file through nbdfuse: sfdisk and mtools read what CARVE
// wrote on the drive. nbdfuse needs a usable /dev/fuse: skipped without.
TEST_F(NbdExport, NbdfuseGivesAFileSfdiskAndMtoolsRead) {
  const std::optional<std::string> nbdfuse = find_tool("nbdfuse");
  // The device node can exist and still be closed to this user, as in many containers, so access
  // is tested and not just existence.
  if (!nbdfuse || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "nbdfuse or a usable /dev/fuse is missing";
  }
  const RunResult laid = carve(WHOLE_DISK_KEYS);
  ASSERT_TRUE(laid.status == 3 || laid.status == 4) << laid.out << laid.err;
  const std::string mount = dir_.file("mnt");
  std::filesystem::create_directory(mount);
  // nbdfuse serves the file until the mount goes; the shell waits for the
  // file, reads it, and unmounts on every path.
  const std::string command =
      *nbdfuse + " " + mount + "/disk \"$uri\" & "
      "for i in $(seq 100); do [ -e " + mount + "/disk ] && break; sleep 0.1; done; "
      "sfdisk -d " + mount + "/disk > dump.txt; "
      "MTOOLS_SKIP_CHECK=1 mdir -i " + mount + "/disk@@" + std::to_string(63 * 512) + " :: > dir.txt; "
      "status=$?; umount " + mount + "; wait; exit $status";
  // The loop waits up to 100 * 0.1 s for the file to appear. mdir's status is saved at once
  // because umount and wait would overwrite it, and the unmount is what lets nbdfuse end and wait
  // return. sfdisk's status is not kept; its result is judged by dump.txt. The @@ offset of 63 *
  // 512 = 32256 bytes takes mdir to the start of the partition.
  const RunResult r = serve_run(",readonly", command);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::ifstream dump(dir_.file("dump.txt"));
  const std::string text{std::istreambuf_iterator<char>(dump), std::istreambuf_iterator<char>()};
  // The partition starts after the first track of 63 sectors and runs to the end of the drive:
  // 60480 - 63 = 60417.
  EXPECT_NE(text.find("disk1 : start=          63, size=       60417, type=4, bootable"), std::string::npos)
      << text;
  std::ifstream listing(dir_.file("dir.txt"));
  const std::string dir{std::istreambuf_iterator<char>(listing), std::istreambuf_iterator<char>()};
  EXPECT_NE(dir.find("Directory for ::/"), std::string::npos) << dir;
}

// A PC's BIOS (SeaBIOS under QEMU) boots the drive from nbd+unix://: the
// master boot program CARVE wrote loads the partition's boot sector, whose
// message comes up on the screen.
TEST_F(NbdExport, QemuBootsTheDriveOverNbd) {
  const std::optional<std::string> qemu = find_qemu();
  ASSERT_TRUE(qemu) << "qemu-system-i386 is not installed: install the qemu-system-x86 package";
  const RunResult laid = carve(WHOLE_DISK_KEYS);
  ASSERT_TRUE(laid.status == 3 || laid.status == 4) << laid.out << laid.err;
  const std::string socket = dir_.file("nbd.sock");
  // With -f nbdkit stays in the foreground, so the pid returned is the server's own and can be
  // signalled and reaped below. --exit-with-parent ends it if the test process dies first.
  const pid_t server =
      spawn({.argv = {need(NBDKIT), "-f", "--exit-with-parent", "-U", socket, KBOX_NBD_PLUGIN,
                      "drive=" + image_ + ",chs=60/16/63"},
             .env = env(), .stdout_path = dir_.file("server.out"), .stderr_path = dir_.file("server.err")});
  ASSERT_GT(server, 0);
  // Waits at most 100 * 50 ms, or 5 seconds. The socket must exist before QEMU starts, because
  // QEMU opens its drive at startup.
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  std::string screen;
  {
    // The inner block ends the emulator before the server is told to stop, so the drive never
    // vanishes under a running machine. The URI stands in for the image path, since QEMU's file=
    // option accepts both.
    QemuPc pc(*qemu, "nbd+unix:///?socket=" + socket, CHS, dir_.path().string());
    ASSERT_TRUE(pc.running()) << pc.log();
    const Screen rows = pc.wait_for(
        [](const Screen& r) {
          // Waits for the second line of the message. The first line is printed before it, so the
          // check after the block does not catch a half-written screen.
          return std::ranges::any_of(r, [](const std::string& row) {
            return row.find("bootstrap loading.") != std::string::npos;
          });
        },
        20s);
    for (const std::string& row : rows) screen += row + "\n";
  }
  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  EXPECT_NE(screen.find("This disk is not formatted for"), std::string::npos) << screen;
}

TEST_F(NbdExport, NbdcopyIntoTheDriveEndsUpInTheImage) {
  const std::vector<uint8_t> source = random_bytes(BYTES, 3);
  write_all(dir_.file("source.img"), source);
  const RunResult r = serve_run("", "nbdcopy source.img \"$uri\"");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // serve_run returns after nbdkit has ended, so this compares what the server left in the file
  // and not what it still held in memory.
  EXPECT_TRUE(read_all(image_) == source);
}

// Writes of random patterns at random offsets and lengths, none of them
// whole sectors and many across the 256-sector commands, each read back by
// qemu-io; the image is then compared with the model byte by byte.
TEST_F(NbdExport, QemuIoPatternsAtRandomOffsetsMatchAModel) {
  // Random contents, not zeros, so that a write which damages the neighbouring bytes of a partly
  // covered sector shows up in the comparison.
  std::vector<uint8_t> model = random_bytes(BYTES, 11);
  write_all(image_, model);
  std::mt19937_64 random(12);
  std::ostringstream script;
  script << "exec " << need(QEMU_IO) << " -f raw";
  for (int i = 0; i < 40; ++i) {
    const uint64_t length = 1 + random() % 400000;
    // Every fourth write straddles a boundary of 256 sectors.
    uint64_t offset = random() % (BYTES - length);
    if (i % 4 == 0) offset = (1 + random() % 30) * 131072 - length / 2;
    const auto pattern = static_cast<unsigned>(random() & 0xFF);
    // The single quotes make each qemu-io command one argument. Each read follows its own write
    // directly, so later writes may overlap earlier ones without upsetting the check.
    script << " -c 'write -P " << pattern << " " << offset << " " << length << "'"
           << " -c 'read -P " << pattern << " " << offset << " " << length << "'";
    // The model takes the writes in the same order as the script, so where ranges overlap the
    // later pattern wins in both.
    std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(offset), length,
                static_cast<uint8_t>(pattern));
  }
  // $1 is the export's URI, handed to the script by the shell command below.
  script << " -c flush \"$1\"\n";
  std::ofstream(dir_.file("ops.sh")) << script.str();
  const RunResult r = serve_run("", "sh ops.sh \"$uri\" > ops.out 2>&1");
  const std::string out = slurp(dir_.file("ops.out"));
  ASSERT_EQ(r.status, 0) << out << r.err;
  // qemu-io reports a pattern mismatch in its output as a failed verification, so the text is
  // searched as well as the status.
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_TRUE(read_all(image_) == model);
}

TEST_F(NbdExport, BadSectorsFailExactlyTheRequestsTouchingThem) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    bool fails;
  };
  // With sectors 2000 and 2001 bad, the good reads touch the range from both sides: 1000 sectors
  // from 1000 end at 1999, and another starts at 2002. The failing ones hit each bad sector alone,
  // then cover both inside a short read (1990 to 2009) and a long one (1900 to 2299).
  const Case cases[] = {
      {1999 * 512, 512, false}, {2002 * 512, 4096, false}, {1000 * 512, 1000 * 512, false},
      {2000 * 512, 512, true},  {2001 * 512, 512, true},   {1990 * 512, 20 * 512, true},
      {1900 * 512, 400 * 512, true},
  };
  std::ostringstream script;
  for (const Case& c : cases) {
    // Every read gets its own qemu-io process, so one failure cannot affect the next. The echo
    // records the status and itself succeeds, which leaves the script's own status at 0 even
    // though some reads fail.
    script << need(QEMU_IO) << " -f raw -c 'read " << c.offset << " " << c.length
           << "' \"$1\" >/dev/null 2>&1; echo " << c.offset << " $?\n";
  }
  std::ofstream(dir_.file("reads.sh")) << script.str();
  const RunResult r = serve_run(",bad=2000-2001", "sh reads.sh \"$uri\" > reads.out");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::istringstream results(slurp(dir_.file("reads.out")));
  for (const Case& c : cases) {
    // Reset for each case: if a line is missing, the extraction leaves these values alone and the
    // offset comparison fails.
    uint64_t offset = 0;
    int status = -1;
    results >> offset >> status;
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(status != 0, c.fails) << "read of " << c.length << " bytes at " << c.offset;
  }
  EXPECT_NE(r.err.find("sector 2000: data error (CRC) (8004h)"), std::string::npos) << r.err;
}

/// nbdkit in the foreground on a socket in the test's folder.
class Server {
 public:
  Server(const std::string& nbdkit, const std::string& drive, const std::string& folder,
         const std::vector<std::string>& env)
      : socket_(folder + "/nbd.sock") {
    // Runs in the foreground, so pid_ is nbdkit itself and a kill reaches the process that has the
    // image open.
    pid_ = spawn({.argv = {nbdkit, "-f", "-U", socket_, KBOX_NBD_PLUGIN, "drive=" + drive},
                  .env = env, .stdout_path = folder + "/.server-out",
                  .stderr_path = folder + "/.server-err", .folder = folder});
  }
  ~Server() { kill(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Waits for the socket; false after 10 seconds or when the server ended.
  bool ready() const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (std::filesystem::exists(socket_)) return true;
      // With WNOHANG the call returns 0 while the server is still running; anything else ends the
      // wait at once instead of using up the 10 seconds.
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string uri() const { return "nbd+unix:///?socket=" + socket_; }
  void kill() {
    // Makes a second call harmless, as when the destructor follows an explicit kill. It also
    // matters because a pid of -1 would send the signal to every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Set after the wait, by which time the process is gone and its hold on the image with it, so
    // the next program can open the drive.
    pid_ = -1;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

TEST_F(NbdExport, LockRefusesCarveAndAKilledServerKeepsFlushedWrites) {
  Server server(need(NBDKIT), image_ + ",chs=60/16/63", dir_.path().string(), env());
  ASSERT_TRUE(server.ready()) << slurp(dir_.file(".server-err"));

  // The server is still running here, so the image is locked and even a listing has to be refused.
  const RunResult refused = carve("", {"--list"});
  EXPECT_EQ(refused.status, 75) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("in use"), std::string::npos) << refused.err;

  // Both ends fall inside a sector: byte 1000000 is in sector 1953 and the last byte, 1070000, in
  // sector 2089. The server must therefore merge the pattern with what those two sectors already
  // hold.
  const RunResult wrote = run_bounded(
      {need(QEMU_IO), "-f", "raw", "-c", "write -P 0x5a 1000000 70001", "-c", "flush", server.uri()},
      env(), dir_.path().string(), LIMIT);
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  // SIGKILL cannot be caught, so the server gets no chance to save anything on the way out. What
  // the image holds from here on was written by the time the flush was acknowledged.
  server.kill();

  const std::vector<uint8_t> image = read_all(image_);
  EXPECT_TRUE(std::all_of(image.begin() + 1000000, image.begin() + 1070001,
                          [](uint8_t b) { return b == 0x5a; }));
  // The bytes just before and just after the write must still be the zeros from SetUp.
  EXPECT_EQ(image[999999], 0);
  EXPECT_EQ(image[1070001], 0);
  const RunResult listed = carve("", {"--list"});
  // Only the lock matters here: the drive has no partition table, so the test asks for no
  // particular status, just not the refusal.
  EXPECT_NE(listed.status, 75) << listed.out << listed.err;
}

}  // namespace
}  // namespace kbox::test
