#include "host/run.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <tuple>

#include "host/console_output.h"
#include "host/curses_terminal.h"
#include "host/help.h"
#include "host/key_script.h"
#include "host/output_file.h"
#include "host/restore.h"
#include "host/screenshot.h"
#include "host/stdio_buffering.h"
#include "host/terminal_keys.h"
#include "machine/error.h"
#include "machine/run_to_end.h"
#include "machine/trace.h"
#include "machine/vcd.h"

namespace kbox::host {

namespace {

using machine::Error;
using machine::ErrorKind;
using machine::Result;

/// The exit status of a run stopped by an error of `kind`.
int exit_status_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::usage: return exit_status::USAGE;
    case ErrorKind::no_image: return exit_status::NO_IMAGE;
    case ErrorKind::cant_create: return exit_status::CANT_CREATE;
    case ErrorKind::in_use: return exit_status::IMAGE_IN_USE;
    case ErrorKind::io_error:
    case ErrorKind::backup_failed: return exit_status::IO_ERROR;
    case ErrorKind::bad_backup: return exit_status::BAD_BACKUP;
    case ErrorKind::unavailable: return exit_status::UNAVAILABLE;
    case ErrorKind::software: return exit_status::SOFTWARE;
  }
  return exit_status::SOFTWARE;
}

Result<std::unique_ptr<machine::KeySource>> make_keys(const Options& o) {
  if (!o.keys && !o.keys_file) return std::make_unique<TerminalKeySource>(STDIN_FILENO);
  std::string text;
  if (o.keys) {
    text = *o.keys;
  } else {
    Result<std::string> read = read_key_file(*o.keys_file);
    if (!read) return std::move(read).error();
    text = std::move(*read);
  }
  KeyScript script = parse_key_script(text, o.keys_file.has_value());
  if (!script) return std::move(script).error();
  return std::make_unique<ScriptKeySource>(std::move(*script));
}

int fail(const ProgramInfo& info, const std::string& message, int status) {
  std::fflush(stdout);
  std::cerr << info.name << ": " << message << "\n";
  return status;
}

int fail(const ProgramInfo& info, const Error& error) {
  return fail(info, error.message, exit_status_of(error.kind));
}

/// "cannot write WHAT: REASON", from the errno of the failed write.
std::string write_failure(const std::string& what, int error) {
  return "cannot write " + what + (error != 0 ? std::string(": ") + std::strerror(error) : "");
}

/// The end of a run that only prints (help, version): what it printed must
/// have reached standard output.
int printed(const ProgramInfo& info) {
  std::cout.flush();
  if (!std::cout) return fail(info, write_failure("standard output", errno), exit_status::IO_ERROR);
  return 0;
}

/// The options, or the status to end with at once: a bad option, or the
/// answer to --help or --version.
std::optional<int> parse_or_answer(const ProgramInfo& info, int argc, char** argv, Options& o) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = parse_options(args, *info.options, info.defaults.port);
  if (!parsed.options) {
    // A hint on a line of its own says what to type instead; without one,
    // the message says where to read more.
    Error refused = std::move(parsed.options).error();
    if (!parsed.hint.empty()) {
      refused.message += "\n" + parsed.hint;
    } else {
      refused.message += " (" + (parsed.reason.empty() ? "" : parsed.reason + "; ") + "see " +
                         info.name + " --help)";
    }
    return fail(info, refused);
  }
  o = std::move(*parsed.options);
  if (o.help || o.version) {
    errno = 0;  // what a failed write of the help or version leaves says why
    std::cout << (o.help ? help_text(info) : version_text(info));
    return printed(info);
  }
  return std::nullopt;
}

/// Everything a run needs, made before the program starts.
struct RunSetup {
  std::unique_ptr<machine::KeySource> keys;
  OutputFile screen_file;
  OutputFile trace_file;
  OutputFile vcd_file;
  OutputFile screenshot_file;
  BuiltMachine built;
  std::unique_ptr<machine::Trace> trace;
  std::unique_ptr<machine::Vcd> vcd;
  std::unique_ptr<CursesTerminal> terminal;
  StdoutConsole console;
};

bool listing(const Options& o) { return o.list != ListFormat::none; }

// A full-screen program with nothing scripted and the keyboard a terminal
// runs interactively, also with standard output redirected; everything else
// runs headless.
// A listing waits for no key: unless a script is given, a prompt there ends
// the run.
bool runs_interactively(const ProgramInfo& info, const Options& o) {
  return !listing(o) && !info.console && !o.keys && !o.keys_file && ::isatty(STDIN_FILENO);
}

// A run refused before the program starts takes back the images it made.
void remove_created_images(const BuiltMachine& built) {
  for (const std::string& path : built.created_images) ::unlink(path.c_str());
}

Result<void> set_up(const ProgramInfo& info, const Options& o, RunSetup& run,
                    machine::PpdevCalls* ppdev) {
  const bool interactive = runs_interactively(info, o);
  // Only a table that offers --list to a program without a listing gets here.
  if (listing(o) && !info.list) {
    return Error{ErrorKind::usage,
                 std::string("unknown option '--list' (see ") + info.name + " --help)"};
  }
  if (listing(o) && !o.keys && !o.keys_file) {
    run.keys = std::make_unique<ScriptKeySource>(std::vector<uint8_t>{});
  } else if (!interactive) {
    Result<std::unique_ptr<machine::KeySource>> keys = make_keys(o);
    if (!keys) return std::move(keys).error();
    run.keys = std::move(*keys);
  }
  if (o.screenshot_file) {
    if (Result<void> png = png_available(); !png) return png;
  }
  Result<BuiltMachine> built = build_machine(o, info.defaults, info.name, ppdev);
  if (!built) return std::move(built).error();
  run.built = std::move(*built);
  // Only now that the images are attached and locked: an output file that is
  // one of them, or another program's, is refused before anything is written.
  for (auto [path, file, kind, what] :
       {std::tuple{&o.screen_file, &run.screen_file, OutputFile::Kind::screen, "screen file"},
        std::tuple{&o.trace_file, &run.trace_file, OutputFile::Kind::trace, "trace file"},
        std::tuple{&o.vcd_file, &run.vcd_file, OutputFile::Kind::trace, "VCD file"},
        std::tuple{&o.screenshot_file, &run.screenshot_file, OutputFile::Kind::screen,
                   "screenshot"}}) {
    if (!*path) continue;
    if (Result<void> opened =
            file->open(**path, kind, what, run.built.image_files, run.built.backup_files);
        !opened) {
      remove_created_images(run.built);
      return opened;
    }
  }
  if (!run.built.notice.empty()) std::cerr << run.built.notice;
  machine::SimulatedPc& pc = *run.built.pc;
  if (run.trace_file.get()) {
    run.trace = std::make_unique<machine::Trace>(run.trace_file.get());
    pc.set_trace(run.trace.get());
  }
  if (run.vcd_file.get()) {
    run.vcd = std::make_unique<machine::Vcd>(
        run.vcd_file.get(),
        machine::Vcd::Settings{.ports = pc.vcd_ports(),
                               .host_clock = pc.has_real_ports(),
                               .from_write = o.vcd_from_write,
                               .sectors = o.vcd_sectors,
                               .version = std::string(info.name) + " " + info.version});
    pc.set_vcd(run.vcd.get());
  }
  if (interactive) {
    Result<std::unique_ptr<CursesTerminal>> terminal =
        CursesTerminal::open(pc.screen(), info.rows_used);
    if (!terminal) return std::move(terminal).error();
    run.terminal = std::move(*terminal);
    pc.set_wait_display(run.terminal.get());
  }
  // After the terminal's own handlers, so that both run.
  if (!o.real_ports.empty()) machine::release_ports_on_fatal_signals();
  if (info.console) pc.set_console(&run.console);
  pc.keyboard().set_source(run.terminal ? static_cast<machine::KeySource*>(run.terminal.get())
                                        : run.keys.get());
  return {};
}

struct Outcome {
  int status = exit_status::SOFTWARE;
  std::string message;  ///< for standard error; empty when there is nothing to say
};

std::string run_end_message(const machine::RunEnded& end) {
  switch (end.kind) {
    case machine::RunEnded::Kind::processor_reset:
    case machine::RunEnded::Kind::bootstrap: return "the simulated PC restarts; the run ends here";
    default: return "";
  }
}

Outcome run_body(const ProgramInfo& info, const Options& o, const ProgramBody& body,
                 machine::SimulatedPc& pc) {
  std::optional<Result<int>> listed;
  const machine::RunEnd end = machine::run_to_end(pc, [&](platform::Platform& platform) {
    if (listing(o)) {
      listed = info.list(platform, o.list);
    } else {
      body(platform);
    }
  });
  switch (end.way) {
    case machine::RunEnd::Way::ended:
      if (end.ended.kind == machine::RunEnded::Kind::control_c) {
        return {exit_status::INTERRUPTED, ""};
      }
      return {end.ended.return_code, run_end_message(end.ended)};
    case machine::RunEnd::Way::keys_exhausted:
      return {exit_status::KEYS_EXHAUSTED,
              "the key script ran out while the program waited for a key"};
    case machine::RunEnd::Way::returned:
      if (listed && !*listed) {
        return {exit_status_of(listed->error().kind), listed->error().message};
      }
      if (listed) return {**listed, ""};
      return {exit_status::SOFTWARE, "the program returned without ending through DOS"};
    case machine::RunEnd::Way::failed: return {exit_status_of(end.error.kind), end.error.message};
  }
  return {};
}

// Ends every backup and names those that saved something, with the command
// that puts their sectors back.
void finish_backups(const ProgramInfo& info, BuiltMachine& built, bool images_durable,
                    Outcome& outcome) {
  for (ImageBackup& b : built.backups) {
    const std::size_t saved = b.backup->sectors_saved();
    const std::string path = b.backup->path();
    const Result<void> ended = b.backup->finish(images_durable);
    if (saved == 0) continue;
    std::cerr << info.name << ": backup of " << saved << (saved == 1 ? " sector" : " sectors")
              << " of " << b.image << " in " << path << " (" << info.name << " --restore " << path
              << " --drive " << b.image << " puts them back)\n";
    if (!ended && outcome.status != exit_status::IO_ERROR) {
      outcome = {exit_status_of(ended.error().kind),
                 ended.error().message + " (it restores all the same)"};
    }
  }
}

// Gives the terminal back, makes the images durable and writes the final
// screen where it was asked for: a file, or standard output when the run was
// headless or standard output is not the terminal. Every failed write of what
// the run prints is an I/O error, told once: the first one found.
void finish(const ProgramInfo& info, const Options& o, RunSetup& run, Outcome& outcome) {
  machine::SimulatedPc& pc = *run.built.pc;
  run.console.flush();
  pc.set_console(nullptr);
  pc.set_trace(nullptr);
  pc.set_vcd(nullptr);
  pc.set_wait_display(nullptr);
  const bool had_terminal = run.terminal != nullptr;
  if (run.terminal) {
    run.terminal->close();  // leaves the final screen in the terminal
    // The full screen drew over the lines said before it: said again below
    // the final screen, where they stay in sight.
    if (!run.built.notice.empty() && ::isatty(STDERR_FILENO) == 1) std::cerr << run.built.notice;
  }
  if (run.trace) run.trace->finish();
  if (run.vcd) run.vcd->finish();
  const bool images_durable = pc.flush_images();
  if (!images_durable && outcome.status != exit_status::IO_ERROR) {
    outcome = {exit_status::IO_ERROR, "cannot make the disk image durable (sync failed)"};
  }
  // A run that ended on a failed write cannot vouch that the last state a
  // backup recorded is the image's.
  finish_backups(info, run.built, images_durable && outcome.status != exit_status::IO_ERROR,
                 outcome);
  std::FILE* dump_to = run.screen_file.get();
  const bool stdout_elsewhere = !had_terminal || ::isatty(STDOUT_FILENO) == 0;
  if (!dump_to && !info.console && stdout_elsewhere && !listing(o)) dump_to = stdout;
  std::string write_failed;
  auto check = [&write_failed](bool ok, const std::string& what) {
    if (!ok && write_failed.empty()) write_failed = write_failure(what, errno);
  };
  auto file_name = [](const char* kind, const std::optional<std::string>& path) {
    return !path || *path == "-" ? std::string("standard output") : kind + (" file " + *path);
  };
  if (run.console.failed() && write_failed.empty()) {
    write_failed = write_failure("standard output", run.console.error());
  }
  errno = 0;
  if (dump_to) {
    const std::string dump = pc.screen().dump_text();
    const bool written = std::fwrite(dump.data(), 1, dump.size(), dump_to) == dump.size();
    check(written && std::fflush(dump_to) == 0 && !std::ferror(dump_to),
          dump_to == stdout ? std::string("standard output") : file_name("screen", o.screen_file));
  }
  if (run.screenshot_file.get()) {
    check(write_screenshot(pc.screen(), run.screenshot_file.get()),
          file_name("screenshot", o.screenshot_file));
  }
  check(run.screen_file.close(), file_name("screen", o.screen_file));
  // The trace's stream tells why it failed only at the write that failed.
  const bool trace_closed = run.trace_file.close();
  const int trace_error = run.trace ? run.trace->error() : 0;
  if (trace_error != 0) errno = trace_error;
  check(trace_closed && trace_error == 0, file_name("trace", o.trace_file));
  const bool vcd_closed = run.vcd_file.close();
  const int vcd_error = run.vcd ? run.vcd->error() : 0;
  if (vcd_error != 0) errno = vcd_error;
  check(vcd_closed && vcd_error == 0, file_name("VCD", o.vcd_file));
  check(run.screenshot_file.close(), file_name("screenshot", o.screenshot_file));
  if (!write_failed.empty()) outcome = {exit_status::IO_ERROR, write_failed};
}

}  // namespace

int run_program(const ProgramInfo& info, int argc, char** argv, const ProgramBody& body,
                machine::PpdevCalls* ppdev) {
  // A write past a file-size limit fails with EFBIG, and one to a pipe or
  // FIFO whose reader went away with EPIPE: each is reported as the failed
  // write it is, rather than killing the run halfway.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  apply_stdbuf_settings();
  Options o;
  if (const std::optional<int> answered = parse_or_answer(info, argc, argv, o)) return *answered;
  if (o.restore_file) {
    const Result<std::string> restored = restore_backup(o);
    if (!restored) return fail(info, restored.error());
    errno = 0;
    std::cout << *restored << "\n";
    return printed(info);
  }
  RunSetup run;
  if (const Result<void> ready = set_up(info, o, run, ppdev); !ready) {
    return fail(info, ready.error());
  }
  Outcome outcome = run_body(info, o, body, *run.built.pc);
  finish(info, o, run, outcome);
  if (!outcome.message.empty()) std::cerr << info.name << ": " << outcome.message << "\n";
  return outcome.status;
}

}  // namespace kbox::host
