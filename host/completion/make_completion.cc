// Writes the bash completion: its template with the programs' option tables
// and the drive's settings put in at the line "@KBOX_TABLES@", so that the
// completion offers what the parser takes and --help shows.
//   kbox_make_completion TEMPLATE OUTPUT
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/drive_settings.h"
#include "host/option_table.h"
#include "host/option_values.h"

namespace {

using kbox::host::Argument;
using kbox::host::OptionSpec;
using kbox::host::ValueKind;

const char* kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::none: return "none";
    case ValueKind::file: return "file";
    case ValueKind::drive: return "drive";
    case ValueKind::port: return "port";
    case ValueKind::parport: return "parport";
    case ValueKind::bios_list: return "bios_list";
    case ValueKind::dos_version: return "dos_version";
    case ValueKind::mount: return "mount";
    case ValueKind::drive_letter: return "drive_letter";
    case ValueKind::keys: return "keys";
    case ValueKind::choice: return "choice";
  }
  return "none";
}

/// The words `spec` is offered as: "--list", "--list=text", "--list=json", "-l".
std::vector<std::string> offered(const OptionSpec& spec) {
  std::vector<std::string> words{kbox::host::long_name(spec)};
  if (spec.argument == Argument::optional) {
    if (spec.choices == nullptr) words.push_back(words[0] + "=");
    for (const std::string& choice : spec.choices != nullptr ? kbox::host::split(spec.choices, '|')
                                                             : std::vector<std::string>{}) {
      words.push_back(words[0] + "=" + choice);
    }
  }
  if (spec.short_name != 0) words.push_back(std::string("-") + spec.short_name);
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::string tables() {
  std::ostringstream out;
  // What each option's value is, the same in every program that takes it.
  std::map<std::string, const OptionSpec*> specs;
  out << "# Made by the build from the programs' option tables (host/option_table.cc)\n"
         "# and the drive's settings (host/drive_settings.cc).\n"
         "declare -gA _kbox_options=(\n";
  for (const kbox::host::NamedTable& named : kbox::host::program_tables()) {
    std::vector<std::string> words;
    for (const kbox::host::ProgramOption& option : named.table->options) {
      if (option.refused != nullptr) continue;
      for (const std::string& word : offered(*option.spec)) words.push_back(word);
      specs[kbox::host::long_name(*option.spec)] = option.spec;
    }
    out << "  [" << named.program << "]='" << joined(words) << "'\n";
  }
  out << ")\ndeclare -gA _kbox_switches=(\n";
  for (const kbox::host::NamedTable& named : kbox::host::program_tables()) {
    std::vector<std::string> names;
    for (const kbox::host::DosSwitch& s : named.table->switches) names.emplace_back(s.name);
    out << "  [" << named.program << "]='" << joined(names) << "'\n";
  }
  out << ")\n# The values: what each kind offers, the choices, and the options whose value\n"
         "# is optional and so is given only after '='.\ndeclare -gA _kbox_value=(";
  for (const auto& [name, spec] : specs) {
    if (spec->argument != Argument::none)
      out << "\n  [" << name << "]=" << kind_name(spec->completes);
  }
  out << "\n)\ndeclare -gA _kbox_choices=(";
  for (const auto& [name, spec] : specs) {
    if (spec->choices != nullptr) {
      out << "\n  [" << name << "]='" << joined(kbox::host::split(spec->choices, '|')) << "'";
    }
  }
  out << "\n)\ndeclare -gA _kbox_optional=(";
  for (const auto& [name, spec] : specs) {
    if (spec->argument == Argument::optional) out << "\n  [" << name << "]=1";
  }
  out << "\n)\n# The settings of --drive, after its image.\n_kbox_drive_settings='";
  std::vector<std::string> settings;
  for (const kbox::host::DriveSettingSpec& setting : kbox::host::drive_settings()) {
    for (const std::string& word : kbox::host::setting_words(setting)) settings.push_back(word);
  }
  out << joined(settings) << "'\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kbox_make_completion TEMPLATE OUTPUT\n";
    return 64;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "kbox_make_completion: cannot read " << argv[1] << "\n";
    return 66;
  }
  std::ostringstream text;
  bool placed = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "@KBOX_TABLES@") {
      text << tables();
      placed = true;
    } else {
      text << line << '\n';
    }
  }
  if (!placed) {
    std::cerr << "kbox_make_completion: " << argv[1] << " has no line @KBOX_TABLES@\n";
    return 65;
  }
  std::ofstream out(argv[2]);
  out << text.str();
  out.close();
  if (!out) {
    std::cerr << "kbox_make_completion: cannot write " << argv[2] << "\n";
    return 73;
  }
  return 0;
}
