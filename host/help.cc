#include "host/help.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <vector>

#include "host/option_table.h"
#include "host/run.h"
#include "kbox_version.h"  // made by the build from CMakeLists.txt and LICENSE

namespace kbox::host {

namespace {

constexpr std::size_t TEXT_COLUMN = 30;  ///< where an option's text starts
constexpr std::size_t LINE_WIDTH = 79;   ///< the last of 80 columns stays free

/// `text` broken at blanks into lines of at most `width` characters; a
/// word longer than that stands alone on its line.
std::vector<std::string> wrapped(std::string_view text, std::size_t width) {
  std::vector<std::string> lines(1);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    const std::string_view word = text.substr(start, end - start);
    std::string& line = lines.back();
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.emplace_back(word);
    } else {
      if (!line.empty()) line += ' ';
      line.append(word);
    }
    start = end + 1;
  }
  return lines;
}

/// "-l, --list[=json]", "--drive IMAGE[,SETTING...]".
std::string names_of(const OptionSpec& spec) {
  std::string names = spec.short_name != 0 ? std::string("-") + spec.short_name + ", " : "";
  names += long_name(spec);
  if (spec.argument == Argument::required) names += std::string(" ") + spec.value;
  if (spec.argument == Argument::optional) names += std::string("[=") + spec.value + "]";
  return names;
}

void write_option(std::ostringstream& out, const OptionSpec& spec) {
  std::string line = "  " + names_of(spec);
  line.resize(std::max(line.size() + 2, TEXT_COLUMN), ' ');
  const std::size_t indent = line.size();
  bool first = true;
  std::string help = spec.help;
  if (spec.help_from_table != nullptr) help += " " + spec.help_from_table();
  for (const std::string& text : wrapped(help, LINE_WIDTH - indent)) {
    out << (first ? line : std::string(indent, ' ')) << text << '\n';
    first = false;
  }
}

// "DOS switches: /H= heads, ... when writing.", as a paragraph.
void write_switches(std::ostringstream& out, std::span<const DosSwitch> switches) {
  if (switches.empty()) return;
  std::string text = "DOS switches:";
  for (std::size_t i = 0; i < switches.size(); ++i) {
    text += std::string(i == 0 ? " " : ", ") + switches[i].name + " " + switches[i].text;
  }
  for (const std::string& line : wrapped(text + ".", LINE_WIDTH)) out << line << '\n';
}

bool listed(std::string_view list, std::string_view program) {
  if (list.empty()) return true;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(' ', start), list.size());
    if (list.substr(start, end - start) == program) return true;
    start = end + 1;
  }
  return false;
}

/// The host's own exit statuses, above the DOS return codes.
struct StatusHelp {
  const char* programs;  ///< the programs that show it, blank-separated; "" for all
  const char* text;
};

constexpr StatusHelp STATUSES[] = {
    {"", "64 bad option or key script"},
    {"kbox-install", "65 the key script ran out"},
    {"carve carve40", "65 key script ran out; bad backup file"},
    {"", "66 image or port missing or unusable"},
    {"carve carve40", "69 no usable terminal, or no libpng"},
    {"", "70 internal error"},
    {"", "73 a file cannot be created"},
    {"", "74 I/O error"},
    {"", "75 image or port in use elsewhere"},
    {"", "130 ended by Ctrl-C"},
};

// Two to a line, as a table of two columns.
void write_statuses(std::ostringstream& out, std::string_view program) {
  std::size_t left_width = 0;  ///< of the cell waiting for its neighbour; 0: none
  for (const StatusHelp& status : STATUSES) {
    if (!listed(status.programs, program)) continue;
    const std::string_view text = status.text;
    if (left_width == 0) {
      out << "  " << text;
      left_width = 2 + text.size();
    } else {
      out << std::string(std::max<std::size_t>(38, left_width + 2) - left_width, ' ') << text
          << '\n';
      left_width = 0;
    }
  }
  if (left_width != 0) out << '\n';
}

}  // namespace

std::string help_text(const ProgramInfo& program) {
  std::ostringstream out;
  out << program.usage << "\nOptions:\n";
  for (const ProgramOption& option : program.options->options) {
    if (option.in_help) write_option(out, *option.spec);
  }
  out << '\n';
  write_switches(out, program.options->switches);
  out << "Without --drive, --port or --adapter the drive is the default image\n"
         "$XDG_DATA_HOME/kestrel-box/drive.img (or KBOX_DRIVE_IMAGE), made on first use.\n"
      << "\nExit status:\n  " << program.exit_statuses << "\n";
  write_statuses(out, program.name);
  out << "\nSee " << program.manual
      << " for the whole story, and kbox(7) for every machine option\nand drive setting.\n";
  return out.str();
}

// As GNU programs answer: the package and its version, the program's own
// version, the licence.
std::string version_text(const ProgramInfo& program) {
  return std::string(program.name) + " (Kestrel Box) " + KBOX_VERSION + "\n" + program.dos_name +
         " " + program.version + "\n" + KBOX_LICENCE + "\n";
}

}  // namespace kbox::host
