// PORTCHK or CARVE as built, with the ppdev seam bound to the simulated
// adapter and drive instead of the system's calls: the programs on a "real"
// port without a device.
//
//   kbox_parport_rig portchk|carve [RIG OPTIONS] -- [PROGRAM OPTIONS]
//     --behind IMAGE,C/H/S   the drive behind the adapter (else an adapter alone)
//     --log FILE             the driver's lifecycle calls, one a line
//     --refuse CALL:ERRNO[:N]  CALL (open, PPEXCL, PPCLAIM, PPDATADIR, PPRSTATUS...)
//                            fails with ERRNO (ENOENT, EACCES, ...) at its Nth use
//     --eintr N              every Nth call is interrupted once first
//     --signal INT|TERM:N    the signal arrives at the Nth register access
//     --prior-handler        a handler for SIGINT and SIGTERM installed first, as the
//                            terminal's restore is: it logs, then takes the default action
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/option_table.h"
#include "host/run.h"
#include "partitioner/carve.h"
#include "portchk/portchk.h"
#include "support/simulated_ppdev.h"

namespace {

using kbox::test::SimulatedPpdevSettings;

int prior_log_fd = -1;

void prior_handler(int signal_number) {
  static const char text[] = "prior handler\n";
  [[maybe_unused]] const auto n = ::write(prior_log_fd, text, sizeof text - 1);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

int errno_named(const std::string& name) {
  static const std::map<std::string, int> names = {
      {"ENOENT", ENOENT}, {"EACCES", EACCES}, {"EBUSY", EBUSY}, {"ENOTTY", ENOTTY},
      {"ENXIO", ENXIO},   {"ENODEV", ENODEV}, {"EIO", EIO},     {"EPERM", EPERM}};
  const auto it = names.find(name);
  return it == names.end() ? -1 : it->second;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool apply(SimulatedPpdevSettings& s, const std::string& option, const std::string& value) {
  const auto parts = split(value, option == "--behind" ? ',' : ':');
  if (option == "--behind" && parts.size() == 2) {
    const auto chs = split(parts[1], '/');
    if (chs.size() != 3) return false;
    s.image = parts[0];
    s.drive.cylinders = static_cast<uint16_t>(std::stoul(chs[0]));
    s.drive.heads = static_cast<uint16_t>(std::stoul(chs[1]));
    s.drive.sectors = static_cast<uint16_t>(std::stoul(chs[2]));
    // As the host's --drive has them.
    s.drive.model = "KESTREL BOX ATA DRIVE";
    s.drive.serial = "KB0001";
    return true;
  }
  if (option == "--log") {
    s.log_fd = ::open(value.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    return s.log_fd >= 0;
  }
  if (option == "--refuse" && parts.size() >= 2) {
    s.refuse = parts[0];
    s.refuse_errno = errno_named(parts[1]);
    if (parts.size() == 3) s.refuse_after = std::stoull(parts[2]);
    return s.refuse_errno > 0;
  }
  if (option == "--eintr") {
    s.eintr_every = static_cast<uint32_t>(std::stoul(value));
    return true;
  }
  if (option == "--signal" && parts.size() == 2) {
    s.signal = parts[0] == "INT" ? SIGINT : parts[0] == "TERM" ? SIGTERM : 0;
    s.signal_after = std::stoull(parts[1]);
    return s.signal != 0;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string program = argv[1];
  SimulatedPpdevSettings settings;
  int at = 2;
  bool prior = false;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
    if (std::strcmp(argv[at], "--prior-handler") == 0) {
      prior = true;
      --at;
      continue;
    }
    if (at + 1 >= argc || !apply(settings, argv[at], argv[at + 1])) {
      std::fprintf(stderr, "kbox_parport_rig: bad rig option %s\n", argv[at]);
      return 64;
    }
  }
  if (prior) {
    prior_log_fd = settings.log_fd;
    ::signal(SIGINT, prior_handler);
    ::signal(SIGTERM, prior_handler);
  }
  kbox::test::SimulatedPpdev seam(settings);
  if (!seam.image_error().empty()) {
    std::fprintf(stderr, "kbox_parport_rig: %s\n", seam.image_error().c_str());
    return 66;
  }
  // The program's own argv: its name, then what follows "--".
  std::vector<char*> args{argv[1]};
  for (int i = at + 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  const int count = static_cast<int>(args.size()) - 1;

  if (program == "portchk") {
    static const kbox::host::ProgramInfo info{.name = "portchk",
                                              .dos_name = "PORTCHK",
                                              .version = "1.07",
                                              .options = &kbox::host::PORTCHK_OPTIONS,
                                              .usage = "",
                                              .defaults = {.port = 0x378},
                                              .console = true};
    return kbox::host::run_program(
        info, count, args.data(),
        [](kbox::platform::Platform& pc) { kbox::portchk::Portchk(pc).run(); }, &seam);
  }
  static const kbox::host::ProgramInfo info{.name = "carve",
                                            .dos_name = "CARVE",
                                            .version = "2.00",
                                            .options = &kbox::host::CARVE_OPTIONS,
                                            .usage = "",
                                            .defaults = {.port = 0x378},
                                            .console = false};
  return kbox::host::run_program(
      info, count, args.data(),
      [](kbox::platform::Platform& pc) {
        kbox::partitioner::Carve<kbox::partitioner::STANDARD_EDITION> carve(pc);
        kbox::partitioner::run_carve(carve);
      },
      &seam);
}
