// Waveforms of short runs against golden files in golden/: a port probe that
// finds no adapter, a drive wait that times out, one sector written by each
// edition of CARVE. The files hold the VCD with its repetitions folded
// (support/vcd_file.h), so that 65,537 polls take a few lines; every
// repetition is still checked, change by change.
//
// KBOX_UPDATE_GOLDEN=1 writes the files anew from the runs instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "drive_link/drive.h"
#include "machine/vcd.h"
#include "support/machine_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vcd_file.h"

namespace kbox {
namespace {

using test::TempDir;

/// A run that writes its waveform to `vcd`.
using WaveRun = std::function<void(const TempDir& dir, const std::string& vcd)>;

WaveRun program(const char* name, int status,
                std::function<std::vector<std::string>(const TempDir&)> args) {
  return [=](const TempDir& dir, const std::string& vcd) {
    std::vector<std::string> argv = args(dir);
    argv.insert(argv.end(), {"--vcd", vcd});
    const test::RunResult r = test::run_binary(name, argv, dir.path().string(), "/dev/null");
    EXPECT_EQ(r.status, status) << r.err;
  };
}

// PORTCHK's wait for the drive after a soft reset, on a drive that stays
// busy: 65,537 polls, then the status read that ends the wait. The link is
// driven here rather than by PORTCHK, whose port test before it takes a
// 9,238-word probe.
void wait_times_out(const TempDir& dir, const std::string& vcd_path) {
  machine::MachineConfig config;
  config.ports.push_back(test::drive_port(0x378, dir.file("busy.img"), {.stays_busy = true}));
  config.strict = true;
  machine::SimulatedPc pc(std::move(config));
  std::FILE* out = std::fopen(vcd_path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  {
    machine::Vcd vcd(out, {.ports = pc.vcd_ports(), .version = "the link of portchk"});
    pc.set_vcd(&vcd);
    drive_link::Link<drive_link::PORTCHK_LINK> link(pc, 0x378);
    drive_link::Drive<drive_link::PORTCHK_DRIVE> drive(link);
    link.link_acquire();
    EXPECT_EQ(drive.drive_wait_ready(), drive_link::Status::ERR_GENERAL_FAILURE);
    link.link_release();
    pc.set_vcd(nullptr);
    vcd.finish();
    EXPECT_EQ(vcd.error(), 0);
  }
  std::fclose(out);
}

// The first partition's blank boot sector, at C0 H1 S1 of a 20/2/17 disk.
const char* TABLE_KEYS = "1<Enter>1<Enter><Enter><Esc><Esc>y<Esc>n";

/// CARVE's arguments for the table written on a new disk, `settings` after
/// the image, `first` keys before the table's, recorded at sector 17.
std::vector<std::string> table_written(const TempDir& dir, const char* settings,
                                       const char* first) {
  std::string drive = dir.file("disk.img");
  drive.append(settings);
  std::string keys = first;
  keys.append(TABLE_KEYS);
  return {"--drive", drive, "--keys", keys, "--vcd-sectors=17"};
}

struct GoldenWave {
  const char* golden;  ///< in golden/
  WaveRun run;
};

const GoldenWave WAVES[] = {
    {"portchk-bare-port.vcd.txt", program("portchk", 4,
                                          [](const TempDir&) {
                                            return std::vector<std::string>{"--port", "378"};
                                          })},
    {"wait-times-out.vcd.txt", wait_times_out},
    {"carve-sector-17.vcd.txt",
     program("carve", 4,
             [](const TempDir& dir) { return table_written(dir, ",create,chs=20/2/17", ""); })},
    {"carve40-sector-17.vcd.txt",
     program("carve40", 5,
             [](const TempDir& dir) {
               return table_written(dir, ",create,chs=20/2/17,port=8078,layout=alternate", "x");
             })},
};

/// The first line where `got` and `want` differ, with its number.
std::string first_difference(const std::string& got, const std::string& want) {
  std::istringstream a(got), b(want);
  std::string line_a, line_b;
  for (int number = 1;; ++number) {
    const bool more_a = static_cast<bool>(std::getline(a, line_a));
    const bool more_b = static_cast<bool>(std::getline(b, line_b));
    if (!more_a && !more_b) return "";
    if (more_a != more_b || line_a != line_b) {
      return "line " + std::to_string(number) + ": '" + (more_a ? line_a : "(end)") +
             "', golden '" + (more_b ? line_b : "(end)") + "'";
    }
  }
}

TEST(VcdGolden, ShortRunsGiveTheirGoldenWaveforms) {
  const bool update = std::getenv("KBOX_UPDATE_GOLDEN") != nullptr;
  for (const GoldenWave& wave : WAVES) {
    SCOPED_TRACE(wave.golden);
    TempDir dir;
    const std::string vcd = dir.file("run.vcd");
    wave.run(dir, vcd);
    const std::string got = test::folded(test::read_vcd(test::slurp(vcd)));
    const std::string path = std::string(KBOX_GOLDEN_DIR) + "/" + wave.golden;
    if (update) {
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    const std::string want = test::slurp(path);
    ASSERT_FALSE(want.empty()) << path << " is missing (KBOX_UPDATE_GOLDEN=1 writes it)";
    EXPECT_EQ(first_difference(got, want), "") << "against " << path;
  }
}

}  // namespace
}  // namespace kbox
