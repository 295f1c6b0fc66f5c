// The programs on a real printer port (--parport), with the ppdev seam bound
// to the simulated adapter and drive: the same runs as on the simulated port,
// the claim and its release on every way a run ends, each refusal of the
// device, interrupted calls. No device is ever opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_checks.h"
#include "support/vcd_file.h"

namespace kbox {
namespace {

using Lines = std::vector<std::string>;

const std::string CHS = "60/4/17";
constexpr size_t IMAGE_BYTES = size_t{60} * 4 * 17 * 512;
const std::string PARPORT = "378=/dev/parport0";
const std::string CARVE_KEYS = "1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n";

const Lines CLAIM = {"open /dev/parport0", "PPEXCL", "PPCLAIM", "PPDATADIR 0"};
const Lines RELEASE = {"PPRELEASE", "close"};
// A run that ends while the adapter is enabled: data and control at rest first.
const Lines REST_AND_RELEASE = {"PPWDATA 00", "PPWCONTROL 0C", "PPRELEASE", "close"};

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Lines lines_of(const std::string& path) {
  Lines lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void fresh_image(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string fill(IMAGE_BYTES, '\xE5');
  out.write(fill.data(), static_cast<std::streamsize>(fill.size()));
}

class Parport : public ::testing::Test {
 protected:
  test::TempDir home;

  std::string file(const std::string& name) const { return home.file(name); }

  /// The rig: `program` on the seam, its drive on `image` (empty: none).
  test::RunResult rig(const std::string& program, const std::string& image, Lines rig_options,
                          const Lines& program_args) {
    Lines args{program, "--log", file("calls.log")};
    if (!image.empty()) args = args + Lines{"--behind", image + "," + CHS};
    args = args + rig_options + Lines{"--"} + program_args;
    return test::run_file(KBOX_PARPORT_RIG, args, home.path().string());
  }
  Lines calls() const { return lines_of(file("calls.log")); }
};

struct SameRun {
  const char* name;
  const char* program;
  Lines args;
  Lines rig_options;
};

void PrintTo(const SameRun& run, std::ostream* out) { *out << run.name; }

class SameAsSimulated : public Parport, public ::testing::WithParamInterface<SameRun> {};

// The simulated port and the seam give the same output, the same adapter
// protocol access for access, and the same image bytes; interrupted driver
// calls are retried without a trace of it.
TEST_P(SameAsSimulated, OutputTraceAndImageAreIdentical) {
  const SameRun& run = GetParam();
  fresh_image(file("simulated.img"));
  fresh_image(file("real.img"));
  const auto simulated =
      test::run_binary(run.program,
                       Lines{"--drive", file("simulated.img") + ",chs=" + CHS, "--trace",
                             file("simulated.trace")} + run.args,
                       home.path().string());
  const auto real = rig(run.program, file("real.img"), run.rig_options,
                        Lines{"--parport", PARPORT, "--trace", file("real.trace")} + run.args);
  EXPECT_EQ(real.status, simulated.status) << real.err;
  EXPECT_EQ(real.out, simulated.out);
  EXPECT_EQ(real.err, simulated.err);
  const std::string trace = slurp(file("simulated.trace"));
  EXPECT_GT(trace.size(), 1000u);
  EXPECT_TRUE(slurp(file("real.trace")) == trace) << "the traces differ";
  const std::string image = slurp(file("simulated.img"));
  EXPECT_TRUE(slurp(file("real.img")) == image) << "the images differ";
  EXPECT_EQ(calls(), CLAIM + RELEASE);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SameAsSimulated,
    ::testing::Values(SameRun{"portchk", "portchk", {}, {}},
                      SameRun{"portchk_interrupted", "portchk", {}, {"--eintr", "1"}},
                      SameRun{"carve_writes_and_formats", "carve", {"--keys", CARVE_KEYS}, {}},
                      SameRun{"carve_interrupted", "carve", {"--keys", CARVE_KEYS},
                              {"--eintr", "7"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Parport, CarveWroteAPartitionThroughTheSeam) {
  fresh_image(file("real.img"));
  const auto r = rig("carve", file("real.img"), {}, {"--parport", PARPORT, "--keys", CARVE_KEYS});
  ASSERT_EQ(r.status, 4) << r.err;
  const std::string image = slurp(file("real.img"));
  ASSERT_EQ(image.size(), IMAGE_BYTES);
  EXPECT_EQ(static_cast<uint8_t>(image[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(image[511]), 0xAA);
}

/// What a waveform shows the host driving (the selections and the words
/// written), and the status lines at the end of each step that reads them
/// while the adapter is on (init low). A real port shows the status lines as
/// each read found them, the simulated one as the adapter drives them: the
/// two agree where a read step ends.
struct SeenOnTheLines {
  std::vector<std::pair<test::LinkEvent::Kind, uint16_t>> driven;
  std::vector<std::string> read_status;
  bool operator==(const SeenOnTheLines&) const = default;
};

SeenOnTheLines seen_on_the_lines(const test::VcdFile& vcd) {
  SeenOnTheLines seen;
  for (const test::LinkEvent& e : test::link_events(vcd)) {
    if (e.kind != test::LinkEvent::Kind::read) seen.driven.emplace_back(e.kind, e.value);
  }
  std::map<std::string, char> level;
  for (const test::VcdBlock& block : vcd.blocks) {
    int read_steps_ended = 0;
    for (const std::string& line : block.lines) {
      const auto name = vcd.names.find(line.substr(1));
      if (line.empty() || line[0] == '$' || name == vcd.names.end()) continue;
      const std::string& signal = name->second;
      const bool read_step = signal == "step_read_word" || signal == "step_read_back" ||
                             signal == "step_poll";
      if (read_step && level[signal] == '1' && line[0] == '0') ++read_steps_ended;
      level[signal] = line[0];
    }
    if (level["init"] != '0') continue;
    for (int i = 0; i < read_steps_ended; ++i) {
      seen.read_status.push_back(std::string{level["error"], level["select"], level["paper_out"],
                                             level["ack"], level["busy"]});
    }
  }
  return seen;
}

// A waveform of a run on the seam shows what one of the simulated port
// shows, in the host's time.
TEST_F(Parport, WaveformShowsTheSimulatedRunInHostTime) {
  fresh_image(file("simulated.img"));
  fresh_image(file("real.img"));
  const auto simulated = test::run_binary(
      "carve",
      Lines{"--drive", file("simulated.img") + ",chs=" + CHS, "--vcd", file("simulated.vcd"),
            "--keys", CARVE_KEYS},
      home.path().string());
  const auto real = rig("carve", file("real.img"), {},
                        {"--parport", PARPORT, "--vcd", file("real.vcd"), "--trace",
                         file("real.trace"), "--keys", CARVE_KEYS});
  ASSERT_EQ(simulated.status, 4) << simulated.err;
  ASSERT_EQ(real.status, 4) << real.err;
  const test::VcdFile on_seam = test::read_vcd(slurp(file("real.vcd")));
  const test::VcdFile on_simulated = test::read_vcd(slurp(file("simulated.vcd")));
  EXPECT_TRUE(test::has(on_seam.header, "Times from the host clock")) << on_seam.header;
  EXPECT_FALSE(test::has(on_simulated.header, "Times from the host clock"));
  const SeenOnTheLines seen = seen_on_the_lines(on_seam);
  EXPECT_GT(seen.driven.size(), 10000u);  // the table, a boot sector, the format's sectors
  EXPECT_GT(seen.read_status.size(), 5000u);
  EXPECT_TRUE(seen == seen_on_the_lines(on_simulated)) << "the lines differ";
  EXPECT_TRUE(std::is_sorted(on_seam.blocks.begin(), on_seam.blocks.end(),
                             [](const auto& a, const auto& b) { return a.time_us < b.time_us; }));
  EXPECT_GT(slurp(file("real.trace")).size(), 1000u);  // a trace in the same run
  EXPECT_EQ(calls(), CLAIM + RELEASE);
}

struct ExitPath {
  const char* name;
  const char* program;
  Lines rig_options;
  Lines args;
  int status;
  Lines calls;
};

void PrintTo(const ExitPath& path, std::ostream* out) { *out << path.name; }

class ExitPaths : public Parport, public ::testing::WithParamInterface<ExitPath> {};

// The claim is released, once and last, on every way a run ends; a run that
// fails before the machine is built never opens the device.
TEST_P(ExitPaths, ReleaseFollowsClaim) {
  const ExitPath& p = GetParam();
  fresh_image(file("real.img"));
  Lines args = p.args;
  for (auto& a : args) {
    if (a.rfind("HOME/", 0) == 0) a = file(a.substr(5));
  }
  const auto r = rig(p.program, file("real.img"), p.rig_options, args);
  EXPECT_EQ(r.status, p.status) << r.err;
  EXPECT_EQ(calls(), p.calls) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitPaths,
    ::testing::Values(
        ExitPath{"normal_end", "portchk", {}, {"--parport", PARPORT}, 4, CLAIM + RELEASE},
        ExitPath{"ctrl_c_key", "carve", {}, {"--parport", PARPORT, "--keys", "<Ctrl-C>"}, 130,
                 CLAIM + RELEASE},
        ExitPath{"keys_run_out", "carve", {}, {"--parport", PARPORT, "--keys", "1<Enter>"}, 65,
                 CLAIM + RELEASE},
        ExitPath{"mount_refused", "portchk", {},
                 {"--parport", PARPORT, "--mount", "C=HOME/no-such-folder"}, 64,
                 CLAIM + RELEASE},
        ExitPath{"driver_call_fails_mid_run", "portchk", {"--refuse", "PPRSTATUS:EIO:500"},
                 {"--parport", PARPORT}, 74,
                 CLAIM + Lines{"PPRSTATUS -> errno 5"} + REST_AND_RELEASE},
        ExitPath{"sigint_mid_transfer", "portchk", {"--signal", "INT:5000"},
                 {"--parport", PARPORT}, 128 + SIGINT, CLAIM + REST_AND_RELEASE},
        ExitPath{"sigterm_mid_transfer", "carve", {"--signal", "TERM:5000"},
                 {"--parport", PARPORT, "--keys", CARVE_KEYS}, 128 + SIGTERM,
                 CLAIM + REST_AND_RELEASE},
        // The port goes back before a handler installed earlier (the
        // terminal's restore) runs and ends the process.
        ExitPath{"sigterm_with_a_prior_handler", "portchk", {"--signal", "TERM:5000",
                 "--prior-handler"}, {"--parport", PARPORT}, 128 + SIGTERM,
                 CLAIM + REST_AND_RELEASE + Lines{"prior handler"}},
        ExitPath{"image_missing_before_claim", "portchk", {},
                 {"--parport", PARPORT, "--drive", "HOME/none.img,port=278"}, 66, {}},
        ExitPath{"screen_file_unwritable", "portchk", {},
                 {"--parport", PARPORT, "--screen", "HOME/no/such/folder"}, 73,
                 CLAIM + RELEASE},
        ExitPath{"alternate_layout", "portchk", {}, {"--parport", PARPORT + ",layout=alternate"},
                 64, {}},
        ExitPath{"no_parport_given", "portchk", {}, {"--port", "378"}, 4, {}},
        ExitPath{"only_the_device_given", "portchk", {}, {"--parport", "378=/dev/parport1"}, 66,
                 {"open /dev/parport1"}}),
    [](const auto& row) { return std::string(row.param.name); });

struct Refusal {
  const char* name;
  const char* call;   ///< the call refused
  const char* error;  ///< with this errno
  int status;
  const char* message;
  Lines calls;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class Refusals : public Parport, public ::testing::WithParamInterface<Refusal> {};

// A device that cannot be had: one line naming it and why, a host status,
// nothing left open.
TEST_P(Refusals, OneLineAndAStatus) {
  const Refusal& c = GetParam();
  const auto r = rig("portchk", "", {"--refuse", std::string(c.call) + ":" + c.error},
                     {"--parport", PARPORT});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, std::string("portchk: /dev/parport0: ") + c.message + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(calls(), c.calls);
}

const Lines OPENED = {"open /dev/parport0"};

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        Refusal{"missing", "open", "ENOENT", 66,
                "no such device (is the ppdev module loaded? modprobe ppdev)",
                {"open -> errno 2"}},
        Refusal{"not_permitted", "open", "EACCES", 66,
                "permission denied (the device belongs to group lp: join it and log in again)",
                {"open -> errno 13"}},
        Refusal{"busy", "open", "EBUSY", 75,
                "the parallel port is busy: another program or driver holds it",
                {"open -> errno 16"}},
        Refusal{"no_port_behind", "open", "ENXIO", 66,
                "no parallel port behind this device (is the ppdev module loaded?)",
                {"open -> errno 6"}},
        Refusal{"not_a_parallel_port", "PPEXCL", "ENOTTY", 66,
                "not a parallel port device (give /dev/parportN)",
                OPENED + Lines{"PPEXCL -> errno 25", "close"}},
        Refusal{"held_by_another_driver", "PPCLAIM", "ENXIO", 75,
                "cannot claim the parallel port exclusively: another driver uses it (unload the "
                "printer driver: modprobe -r lp) or no port is behind it",
                OPENED + Lines{"PPEXCL", "PPCLAIM -> errno 6", "close"}},
        Refusal{"claim_busy", "PPCLAIM", "EBUSY", 75,
                "the parallel port is busy: another program or driver holds it",
                OPENED + Lines{"PPEXCL", "PPCLAIM -> errno 16", "close"}},
        Refusal{"direction_refused", "PPDATADIR", "EIO", 66,
                "cannot use the parallel port: Input/output error",
                OPENED + Lines{"PPEXCL", "PPCLAIM", "PPDATADIR -> errno 5", "PPRELEASE",
                               "close"}}),
    [](const auto& row) { return std::string(row.param.name); });

// CARVE40's link is wired for the alternate layout, which no Linux parallel
// port has.
TEST_F(Parport, Carve40RefusesARealPort) {
  const auto r = test::run_binary("carve40", {"--parport", "8078=" + file("calls.log")},
                                  home.path().string());
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err,
            "carve40: this program drives a printer port of the alternate layout; a Linux "
            "parallel port (--parport) has the standard layout only\n");
}

// The system's calls look at a path before opening it: anything but a ppdev
// character device is refused unopened.
TEST_F(Parport, TheRealCallsRefuseWhatIsNotAPpdevDevice) {
  std::ofstream(file("plain")) << "x";
  for (const std::string& device : {file("plain"), std::string("/dev/null"), home.path().string()}) {
    const auto r = test::run_binary("portchk", {"--parport", "378=" + device}, home.path().string());
    EXPECT_EQ(r.status, 66) << device;
    EXPECT_EQ(r.err, "portchk: " + device + ": not a parallel port device (give /dev/parportN)\n");
  }
  const auto r = test::run_binary("portchk", {"--parport", "378=" + file("none")},
                                  home.path().string());
  EXPECT_EQ(r.status, 66);
  EXPECT_NE(r.err.find("no such device"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kbox
