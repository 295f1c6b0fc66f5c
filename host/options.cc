#include "host/options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <utility>

#include "host/option_table.h"
#include "host/option_values.h"

namespace kbox::host {

namespace {

using machine::Result;

// Every port address must be given once, and ports may not overlap.
Result<void> check_ports(const Options& o) {
  std::vector<uint16_t> ports = o.port_order;
  std::sort(ports.begin(), ports.end());
  for (size_t i = 1; i < ports.size(); ++i) {
    if (ports[i] - ports[i - 1] < 3) {
      char buf[96];
      std::snprintf(buf, sizeof buf,
                    "printer ports %X and %X overlap (a port takes three addresses)", ports[i - 1],
                    ports[i]);
      return usage_error(buf);
    }
  }
  for (uint16_t p : ports) {
    if (p > 0xFFFD) return usage_error("port address too high");
  }
  return {};
}

/// getopt_long's codes for the long options: this plus the row of the table.
constexpr int LONG_OPTION_CODE = 256;

/// The table as getopt_long takes it.
struct GetoptTable {
  std::vector<option> longs;
  /// '-': every word in order, the non-options as code 1; ':': a missing
  /// value is told apart from an unknown option.
  std::string shorts = "-:";
};

GetoptTable getopt_table(const OptionTable& table) {
  GetoptTable g;
  for (size_t row = 0; row < table.options.size(); ++row) {
    const OptionSpec& spec = *table.options[row].spec;
    const int has_arg = spec.argument == Argument::none       ? no_argument
                        : spec.argument == Argument::required ? required_argument
                                                              : optional_argument;
    g.longs.push_back({spec.name, has_arg, nullptr, LONG_OPTION_CODE + static_cast<int>(row)});
    if (spec.short_name != 0) {
      g.shorts += spec.short_name;
      // A short option whose value is optional takes none, so that it
      // combines with others: -lV.
      if (spec.argument == Argument::required) g.shorts += ':';
    }
  }
  g.longs.push_back({});
  return g;
}

const ProgramOption* row_of(const OptionTable& table, int code) {
  if (code >= LONG_OPTION_CODE) return &table.options[static_cast<size_t>(code - LONG_OPTION_CODE)];
  for (const ProgramOption& row : table.options) {
    if (row.spec->short_name == code) return &row;
  }
  return nullptr;
}

std::string name_of(const OptionTable& table, int code) {
  if (code < LONG_OPTION_CODE) return std::string("-") + static_cast<char>(code);
  return long_name(*row_of(table, code)->spec);
}

// What getopt_long refused: an unknown short option (`code` its letter),
// a value given to an option that takes none (`code` the option's), or a
// long `word` that names no option or more than one.
std::string refusal(const OptionTable& table, int code, const std::string& word) {
  if (code >= LONG_OPTION_CODE) return name_of(table, code) + " takes no value";
  if (code != 0) return std::string("unknown option '-") + static_cast<char>(code) + "'";
  const std::string name = word.substr(0, word.find('='));
  std::string matches;
  for (const ProgramOption& row : table.options) {
    const std::string candidate = long_name(*row.spec);
    if (candidate.rfind(name, 0) == 0) matches += (matches.empty() ? "" : ", ") + candidate;
  }
  if (matches.find(',') != std::string::npos) {
    return "option '" + name + "' is ambiguous (" + matches + ")";
  }
  return "unknown option '" + name + "'";
}

/// Refuses `value` when it is none of the option's choices: "bad
/// --vcd-from 'x' (start or write)".
Result<void> check_choice(const OptionSpec& spec, const char* value) {
  if (spec.choices == nullptr || value == nullptr) return {};
  const std::vector<std::string> choices = split(spec.choices, '|');
  if (std::find(choices.begin(), choices.end(), value) != choices.end()) return {};
  std::string listed;
  for (size_t i = 0; i < choices.size(); ++i) {
    listed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
  }
  return usage_error("bad " + long_name(spec) + " '" + value + "' (" + listed + ")");
}

/// `word` as a shell takes it back: quoted when it holds more than letters,
/// digits and the harmless signs.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+=:,@%").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

/// A file --drive would take: a regular file or a block device.
bool names_a_drive(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// A DOS switch starts with '/' ("/H=16", "/N"), and so does a host path:
// one that names a file or folder is no switch ("carve /dev/sdb").
bool is_dos_switch(const std::string& word) {
  struct stat st {};
  return word[0] == '/' && ::stat(word.c_str(), &st) != 0;
}

/// What a word that is no DOS switch was probably meant as: the value of
/// the optional-value option just before it, given as the next word
/// (`waiting`), or an image for --drive.
std::string hint_for(const std::string& word, const OptionSpec* waiting) {
  if (waiting != nullptr && check_choice(*waiting, word.c_str())) {
    return "to give it to " + long_name(*waiting) + ": " + long_name(*waiting) + "=" +
           shell_word(word);
  }
  if (names_a_drive(word)) return "to use it as the drive: --drive " + shell_word(word);
  return "";
}

/// The words as getopt_long takes them: a name first, then each word.
struct Argv {
  explicit Argv(const std::vector<std::string>& args) : words(args) {
    pointers.push_back(name.data());
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
  }
  int count() const { return static_cast<int>(pointers.size()) - 1; }

  std::string name = "kbox";
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

}  // namespace

// getopt_long keeps its place in globals: one parse at a time.
ParseResult parse_options(const std::vector<std::string>& args, const OptionTable& table,
                          uint16_t default_port) {
  Options o;
  ParseTarget target{o, default_port};
  const GetoptTable g = getopt_table(table);
  Argv argv(args);
  std::vector<std::string> tail;
  // An optional-value option given last in its word, which the next word
  // may have been meant for.
  const OptionSpec* waiting = nullptr;
  optind = 0;  // glibc: start afresh
  opterr = 0;
  for (;;) {
    const int code =
        getopt_long(argv.count(), argv.pointers.data(), g.shorts.c_str(), g.longs.data(), nullptr);
    if (code == -1) break;
    const OptionSpec* was_waiting = std::exchange(waiting, nullptr);
    if (code == 1) {
      // Any word but a DOS switch is a mistake, most often an image that
      // --drive was meant to name.
      if (is_dos_switch(optarg)) {
        tail.emplace_back(optarg);
        continue;
      }
      return {.options = usage_error(std::string("unexpected argument '") + optarg + "'"),
              .hint = hint_for(optarg, was_waiting)};
    }
    if (code == '?') {
      return {usage_error(refusal(table, optopt, argv.pointers[static_cast<size_t>(optind - 1)]))};
    }
    if (code == ':') return {usage_error(name_of(table, optopt) + " needs a value")};
    const ProgramOption& row = *row_of(table, code);
    if (row.refused != nullptr) {
      return {.options = usage_error("unknown option '" + long_name(*row.spec) + "'"),
              .reason = row.refused};
    }
    if (Result<void> chosen = check_choice(*row.spec, optarg); !chosen) {
      return {std::move(chosen).error()};
    }
    if (Result<void> applied = row.spec->apply(optarg, target); !applied) {
      return {std::move(applied).error()};
    }
    o.given.push_back(long_name(*row.spec));
    if (row.spec->argument == Argument::optional && optarg == nullptr) waiting = row.spec;
  }
  // After "--": the DOS command tail, word for word.
  for (int i = optind; i < argv.count(); ++i) {
    tail.emplace_back(argv.pointers[static_cast<size_t>(i)]);
  }
  if (o.keys && o.keys_file) return {usage_error("give --keys or --keys-file, not both")};
  if ((o.vcd_from_write || o.vcd_sectors) && !o.vcd_file) {
    return {usage_error(std::string(o.vcd_sectors ? "--vcd-sectors" : "--vcd-from") +
                        " needs --vcd FILE")};
  }
  if (Result<void> ports = check_ports(o); !ports) return {std::move(ports).error()};
  for (const std::string& word : tail) o.command_tail += " " + word;
  if (o.command_tail.size() > 126) {
    return {usage_error("the DOS command tail is longer than 126 characters")};
  }
  return {std::move(o)};
}

}  // namespace kbox::host
