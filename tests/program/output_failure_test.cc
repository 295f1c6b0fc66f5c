// What each program prints must reach its destination: a write that fails
// (on a full device, or to a pipe whose reader has gone) ends the run with
// the I/O error status and one line on standard error, whichever output
// failed, never with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kbox {
namespace {

using test::run_binary;

constexpr int IO_ERROR = 74;
constexpr const char* DEV_FULL = "/dev/full";

struct ProgramRun {
  const char* program;
  std::vector<std::string> args;  ///< a complete run that prints something
};

/// Where an output that cannot be written goes.
struct Sink {
  const char* name;
  std::string path;  ///< for --screen, --trace and --vcd
  int error;         ///< what a write there fails with
};
// A pipe whose reader has gone is standard output, or descriptor 3 for the
// files, as a shell's `>(head -c 100)` is.
const Sink SINKS[] = {{"a full device", DEV_FULL, ENOSPC},
                      {"a pipe nobody reads", "/dev/fd/3", EPIPE}};

class OutputFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(DEV_FULL)) GTEST_SKIP() << "no " << DEV_FULL << " here";
    std::filesystem::create_directories(home.file("dist"));
    std::filesystem::create_directories(home.file("boot"));
    for (const char* name : {"KBOXLINK.SYS", "KBOXL.SYS", "CARVE.EXE", "INSTALL.EXE"}) {
      std::ofstream(home.file("dist/") + name) << name;
    }
  }

  std::vector<ProgramRun> runs() const {
    const std::string image = home.file("disk.img");
    return {
        {"carve", {"--drive", image + ",create", "--keys", "<Esc>"}},
        {"carve40", {"--drive", image + ",create,port=8078,layout=alternate", "--keys", "x<Esc>"}},
        {"portchk", {"--drive", image + ",create"}},
        {"kbox-install",
         {"--mount", "A=" + home.file("dist"), "--mount", "C=" + home.file("boot"), "--adapter",
          "378", "--keys", "c<Enter><Enter>"}},
    };
  }

  /// Runs `program` with the sink as standard output when `to_stdout` is
  /// set (else /dev/null) and, for the pipe, as descriptor 3.
  test::RunResult run(const Sink& sink, const std::string& program,
                      const std::vector<std::string>& args, bool to_stdout) {
    if (sink.error != EPIPE) {
      return run_binary(program, args, home.path().string(), to_stdout ? DEV_FULL : "/dev/null");
    }
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    ::close(pipe_fds[0]);  // the reader is gone before the program starts
    const std::string err_path = home.file(".stderr");
    test::Spawn how{.argv = {std::string(KBOX_BIN_DIR) + "/" + program},
                    .env = test::program_environment(home.path().string()),
                    .stdout_path = "/dev/null",
                    .stderr_path = err_path,
                    .more_fds = {{pipe_fds[1], 3}}};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    if (to_stdout) how.stdout_fd = pipe_fds[1];
    const pid_t pid = test::spawn(how);
    ::close(pipe_fds[1]);
    test::RunResult r;
    if (pid > 0) r = test::reap(pid, std::chrono::seconds(60));
    r.err = test::slurp(err_path);
    return r;
  }

  test::TempDir home;
};

std::string failure_line(const std::string& program, const std::string& what, int error) {
  return program + ": cannot write " + what + ": " + std::strerror(error) + "\n";
}

TEST_F(OutputFailure, EveryProgramAndEveryOutputEndsWithTheIoError) {
  enum class Output : uint8_t { standard_output, screen, screen_on_stdout, trace, vcd };
  for (const Sink& sink : SINKS) {
    for (const ProgramRun& run : runs()) {
      for (const Output output : {Output::standard_output, Output::screen, Output::screen_on_stdout,
                                  Output::trace, Output::vcd}) {
        std::vector<std::string> args = run.args;
        std::string what = "standard output";
        switch (output) {
          case Output::standard_output: break;
          case Output::screen:
            args.insert(args.end(), {"--screen", sink.path});
            what = "screen file " + sink.path;
            break;
          case Output::screen_on_stdout: args.insert(args.end(), {"--screen", "-"}); break;
          case Output::trace:
            args.insert(args.end(), {"--trace", sink.path});
            what = "trace file " + sink.path;
            break;
          case Output::vcd:
            args.insert(args.end(), {"--vcd", sink.path});
            what = "VCD file " + sink.path;
            break;
        }
        SCOPED_TRACE(std::string(run.program) + ", " + what + ", " + sink.name);
        const bool to_stdout = what == "standard output";
        const auto r = this->run(sink, run.program, args, to_stdout);
        EXPECT_EQ(r.status, IO_ERROR) << r.err;
        EXPECT_EQ(r.err, failure_line(run.program, what, sink.error));
      }
    }
  }
}

TEST_F(OutputFailure, ListingsHelpAndVersion) {
  const std::string image = home.file("disk.img");
  const std::vector<ProgramRun> runs = {
      {"carve", {"--drive", image + ",create", "--list"}},
      {"carve", {"--drive", image, "--list=json"}},
      {"carve40", {"--drive", image + ",port=8078,layout=alternate", "-l"}},
      {"carve", {"--help"}},
      {"carve40", {"--version"}},
      {"portchk", {"--help"}},
      {"kbox-install", {"--version"}},
  };
  for (const Sink& sink : SINKS) {
    for (const ProgramRun& run : runs) {
      SCOPED_TRACE(std::string(run.program) + " " + run.args.back() + ", " + sink.name);
      const auto r = this->run(sink, run.program, run.args, true);
      EXPECT_EQ(r.status, IO_ERROR);
      EXPECT_EQ(r.err, failure_line(run.program, "standard output", sink.error));
    }
  }
}

// A trace reader that goes away does not stop the run halfway: the disk is
// written and formatted as without the trace.
TEST_F(OutputFailure, TraceReaderGoneLeavesTheImageWhole) {
  const std::string keys = "1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n";
  const std::string traced = home.file("traced.img"), plain = home.file("plain.img");
  const auto r =
      run(SINKS[1], "carve",
          {"--drive", traced + ",create", "--trace", "/dev/fd/3", "--keys", keys}, false);
  EXPECT_EQ(r.status, IO_ERROR) << r.err;
  EXPECT_EQ(r.err, failure_line("carve", "trace file /dev/fd/3", EPIPE));
  const auto reference = run_binary("carve", {"--drive", plain + ",create", "--keys", keys},
                                    home.path().string(), "/dev/null");
  ASSERT_EQ(reference.status, 4) << reference.err;
  EXPECT_EQ(test::slurp(traced), test::slurp(plain));
}

// A waveform that cannot be written costs the run nothing else: the disk is
// written and formatted as without it, whether the whole run is recorded or
// some sectors.
TEST_F(OutputFailure, FailedWaveformLeavesTheImageWhole) {
  const std::string keys = "1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n";
  const std::string plain = home.file("plain.img");
  const auto reference = run_binary("carve", {"--drive", plain + ",create", "--keys", keys},
                                    home.path().string(), "/dev/null");
  ASSERT_EQ(reference.status, 4) << reference.err;
  for (const Sink& sink : SINKS) {
    for (const char* part : {"", "--vcd-sectors=0-40"}) {
      SCOPED_TRACE(std::string(sink.name) + " " + part);
      const std::string recorded = home.file("recorded.img");
      std::filesystem::remove(recorded);
      std::vector<std::string> args{"--drive", recorded + ",create", "--vcd", sink.path, "--keys",
                                    keys};
      if (*part != '\0') args.emplace_back(part);
      const auto r = run(sink, "carve", args, false);
      EXPECT_EQ(r.status, IO_ERROR) << r.err;
      EXPECT_EQ(r.err, failure_line("carve", "VCD file " + sink.path, sink.error));
      EXPECT_EQ(test::slurp(recorded), test::slurp(plain));
    }
  }
}

}  // namespace
}  // namespace kbox
