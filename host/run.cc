#include "host/run.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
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
#include "machine/adapter.h"
#include "machine/run_end.h"
#include "machine/trace.h"
#include "machine/vcd.h"

namespace kbox::host {

namespace {

struct RunError {
  std::string message;
  int status = exit_status::USAGE;
};


std::unique_ptr<machine::KeySource> make_keys(const Options& o, RunError& error) {
  if (!o.keys && !o.keys_file) return std::make_unique<TerminalKeySource>(STDIN_FILENO);
  std::string text;
  if (o.keys) {
    text = *o.keys;
  } else {
    if (auto why = read_key_file(*o.keys_file, text)) {
      error = {*why, exit_status::USAGE};
      return nullptr;
    }
  }
  KeyScript script = parse_key_script(text, o.keys_file.has_value());
  if (!script.error.empty()) {
    error = {script.error, exit_status::USAGE};
    return nullptr;
  }
  return std::make_unique<ScriptKeySource>(std::move(script.keys));
}

int fail(const ProgramInfo& info, const std::string& message, int status) {
  std::fflush(stdout);
  std::cerr << info.name << ": " << message << "\n";
  return status;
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
  ParseResult parsed = parse_options(args, info.defaults.port);
  if (!parsed.error.empty()) {
    return fail(info, parsed.error + " (see " + info.name + " --help)", exit_status::USAGE);
  }
  o = std::move(parsed.options);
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

std::optional<RunError> set_up(const ProgramInfo& info, const Options& o, RunSetup& run,
                               machine::PpdevCalls* ppdev) {
  const bool interactive = runs_interactively(info, o);
  RunError error;
  if (listing(o) && !info.list) {
    return RunError{std::string("unknown option '--list' (see ") + info.name + " --help)",
                    exit_status::USAGE};
  }
  if (listing(o) && !o.keys && !o.keys_file) {
    run.keys = std::make_unique<ScriptKeySource>(std::vector<uint8_t>{});
  } else if (!interactive && !(run.keys = make_keys(o, error))) {
    return error;
  }
  if (o.screenshot_file) {
    if (auto why = png_unavailable()) return RunError{*why, exit_status::UNAVAILABLE};
  }
  run.built = build_machine(o, info.defaults, info.name, ppdev);
  if (!run.built.pc) {
    remove_created_images(run.built);
    return RunError{run.built.error, run.built.exit_status};
  }
  // Only now that the images are attached and locked: an output file that is
  // one of them, or another program's, is refused before anything is written.
  for (auto [path, file, kind, what] :
       {std::tuple{&o.screen_file, &run.screen_file, OutputFile::Kind::screen, "screen file"},
        std::tuple{&o.trace_file, &run.trace_file, OutputFile::Kind::trace, "trace file"},
        std::tuple{&o.vcd_file, &run.vcd_file, OutputFile::Kind::trace, "VCD file"},
        std::tuple{&o.screenshot_file, &run.screenshot_file, OutputFile::Kind::screen,
                   "screenshot"}}) {
    if (!*path) continue;
    if (auto refused =
            file->open(**path, kind, what, run.built.image_files, run.built.backup_files)) {
      remove_created_images(run.built);
      return RunError{refused->message, refused->status};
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
        run.vcd_file.get(), machine::Vcd::Settings{.ports = pc.vcd_ports(),
                                                   .host_clock = pc.has_real_ports(),
                                                   .from_write = o.vcd_from_write,
                                                   .version = std::string(info.name) + " " + info.version});
    pc.set_vcd(run.vcd.get());
  }
  if (interactive) {
    std::string why;
    run.terminal = CursesTerminal::open(pc.screen(), why, info.rows_used);
    if (!run.terminal) return RunError{why, exit_status::UNAVAILABLE};
    pc.set_wait_display(run.terminal.get());
  }
  // After the terminal's own handlers, so that both run.
  if (!o.real_ports.empty()) machine::release_ports_on_fatal_signals();
  if (info.console) pc.set_console(&run.console);
  pc.keyboard().set_source(run.terminal ? static_cast<machine::KeySource*>(run.terminal.get())
                                        : run.keys.get());
  return std::nullopt;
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

Outcome guarded_run(const ProgramInfo& info, const Options& o, const ProgramBody& body,
                    machine::SimulatedPc& pc) {
  try {
    if (listing(o)) {
      ListingEnd end = info.list(pc, o.list);
      return {end.status, std::move(end.message)};
    }
    body(pc);
    return {exit_status::SOFTWARE, "the program returned without ending through DOS"};
  } catch (const machine::RunEnded& end) {
    if (end.kind == machine::RunEnded::Kind::control_c) return {exit_status::INTERRUPTED, ""};
    return {end.return_code, run_end_message(end)};
  } catch (const machine::KeysExhausted&) {
    return {exit_status::KEYS_EXHAUSTED,
            "the key script ran out while the program waited for a key"};
  } catch (const machine::ProtocolBreach& breach) {
    return {exit_status::SOFTWARE, std::string("adapter protocol breach: ") + breach.what()};
  } catch (const machine::PortFailure& failure) {
    return {exit_status::IO_ERROR, failure.what()};
  } catch (const machine::ImageFailed& failed) {
    // The drive's image failed under it: the port goes back to the printer
    // as the program's own release would have done.
    pc.release_ports();
    if (!failed.backup_path.empty()) {
      return {exit_status::IO_ERROR,
              "backup file " + failed.backup_path + ": " + std::strerror(failed.host_error) +
                  "; the run ends here, before the sector reached image " + failed.path};
    }
    return {exit_status::IO_ERROR,
            "image " + failed.path + ": " + failed.cause + "; the run ends here"};
  }
}

// Ends every backup and names those that saved something, with the command
// that puts their sectors back.
void finish_backups(const ProgramInfo& info, BuiltMachine& built, bool images_durable,
                    Outcome& outcome) {
  for (ImageBackup& b : built.backups) {
    const std::size_t saved = b.backup->sectors_saved();
    const std::string path = b.backup->path();
    const bool ended = b.backup->finish(images_durable);
    if (saved == 0) continue;
    std::cerr << info.name << ": backup of " << saved << (saved == 1 ? " sector" : " sectors")
              << " of " << b.image << " in " << path << " (" << info.name << " --restore " << path
              << " --drive " << b.image << " puts them back)\n";
    if (!ended && outcome.status != exit_status::IO_ERROR) {
      outcome = {exit_status::IO_ERROR, "cannot end backup file " + path + ": " +
                                            std::strerror(b.backup->host_error()) +
                                            " (it restores all the same)"};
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
  if (info.defaults.drives_only_read && (o.backup || o.restore_file)) {
    return fail(info,
                std::string("unknown option '") + (o.backup ? "--backup" : "--restore") + "' (" +
                    info.name + " never writes to a drive; see " + info.name + " --help)",
                exit_status::USAGE);
  }
  if (o.restore_file) {
    const RestoreOutcome restored = restore_backup(o);
    if (restored.status != 0) return fail(info, restored.message, restored.status);
    errno = 0;
    std::cout << restored.message << "\n";
    return printed(info);
  }
  RunSetup run;
  if (const std::optional<RunError> error = set_up(info, o, run, ppdev)) {
    return fail(info, error->message, error->status);
  }
  Outcome outcome = guarded_run(info, o, body, *run.built.pc);
  finish(info, o, run, outcome);
  if (!outcome.message.empty()) std::cerr << info.name << ": " << outcome.message << "\n";
  return outcome.status;
}

}  // namespace kbox::host
