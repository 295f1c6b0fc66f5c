#include "host/terminal_signals.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kbox::host {

namespace {

constexpr std::array<int, 9> FATAL_SIGNALS = {SIGHUP,  SIGINT, SIGQUIT, SIGTERM, SIGABRT,
                                              SIGSEGV, SIGBUS, SIGFPE,  SIGILL};

struct SignalRestore {
  bool in_use = false;             ///< a full screen holds the terminal
  std::atomic<bool> armed{false};  ///< the handler has something to restore
  int fd = -1;
  termios saved{};
  std::array<char, 256> reset{};  ///< what leaves ncurses' modes: sgr0, cnorm, rmkx, rmcup
  std::size_t reset_length = 0;
  std::array<bool, FATAL_SIGNALS.size()> installed{};
  std::array<struct sigaction, FATAL_SIGNALS.size()> previous{};
};

SignalRestore signal_restore;

// Async-signal-safe: write(2) and tcsetattr(3) only.
void restore_terminal_now() {
  SignalRestore& s = signal_restore;
  if (!s.armed.exchange(false)) return;
  const char* next = s.reset.data();
  std::size_t left = s.reset_length;
  while (left > 0) {
    const ssize_t written = ::write(s.fd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  tcsetattr(s.fd, TCSADRAIN, &s.saved);
}

void on_fatal_signal(int signal_number) {
  restore_terminal_now();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Blocked while the handler runs: delivered, with the default action, on return.
  raise(signal_number);
}

}  // namespace

bool terminal_taken() { return signal_restore.in_use; }
void set_terminal_taken(bool taken) { signal_restore.in_use = taken; }

void install_signal_restore(int fd, const termios& saved) {
  SignalRestore& s = signal_restore;
  s.fd = fd;
  s.saved = saved;
  s.reset_length = 0;
  static const bool at_exit = std::atexit(restore_terminal_now) == 0;
  static_cast<void>(at_exit);
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    struct sigaction current {};
    sigaction(FATAL_SIGNALS[i], nullptr, &current);
    s.installed[i] = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    if (!s.installed[i]) continue;
    s.previous[i] = current;
    struct sigaction ours {};
    ours.sa_handler = on_fatal_signal;
    sigemptyset(&ours.sa_mask);
    sigaction(FATAL_SIGNALS[i], &ours, nullptr);
  }
}

void arm_signal_restore(std::string_view reset) {
  SignalRestore& s = signal_restore;
  s.reset_length = std::min(reset.size(), s.reset.size());
  std::memcpy(s.reset.data(), reset.data(), s.reset_length);
  s.armed.store(true);
}

void disarm_signal_restore() { signal_restore.armed.store(false); }

void remove_signal_restore() {
  SignalRestore& s = signal_restore;
  s.armed.store(false);
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    if (s.installed[i]) sigaction(FATAL_SIGNALS[i], &s.previous[i], nullptr);
    s.installed[i] = false;
  }
}

}  // namespace kbox::host
