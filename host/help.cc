#include "host/help.h"

#include <sstream>
#include <string_view>

#include "host/run.h"

namespace kbox::host {

namespace {

/// One everyday option in --help. The rest (test settings of a drive, bare
/// ports, the BIOS list, memory, traces) is in the manual page of the machine
/// options.
struct OptionHelp {
  const char* programs;  ///< the programs that show it, blank-separated; "" for all
  const char* names;
  const char* text;  ///< further lines start with '\n' and are indented to the text
};

constexpr OptionHelp kOptions[] = {
    {"", "--drive IMAGE[,SETTING...]",
     "a drive on the raw disk image IMAGE (or\n"
     "file=IMAGE); settings: create (make the image\n"
     "if it is missing), readonly, chs=C/H/S,\n"
     "port=ADDR (hexadecimal),\n"
     "layout=standard|alternate"},
    {"carve portchk kbox-install", "--parport ADDR=DEVICE",
     "the port at ADDR is the real parallel port\n"
     "DEVICE (e.g. 378=/dev/parport0), claimed for\n"
     "the run"},
    {"carve40", "--port-word HEX", "the word at 0000:0028h, the port carve40 uses"},
    {"kbox-install", "--mount L=DIR", "DOS drive L: is the host folder DIR (repeatable)"},
    {"kbox-install", "--current L", "the current DOS drive (default: the first one)"},
    {"kbox-install", "--speed N", "a processor of N time-of-day reads a second"},
    {"kbox-install", "--memory KB",
     "conventional memory, 16 to 640 (default 640);\n"
     "below 261 the installer cannot run"},
    {"", "--dos X.YY", "the DOS version (default 5.00)"},
    {"", "--keys SCRIPT", "keys to type: <Enter> <Esc> <F1> <Up> <Ctrl-C>"},
    {"", "--keys-file FILE", "the keys of a script in FILE"},
    {"", "--screen FILE", "write the final screen to FILE (- for stdout)"},
    {"", "--vcd FILE",
     "write the port's lines as a waveform (VCD) to\n"
     "FILE; --vcd-from=write: from the first write"},
    {"", "--vcd-sectors=FIRST[-LAST]",
     "in the waveform only the commands that touch\n"
     "those sectors (0 is C0 H0 S1)"},
    {"carve carve40", "-l, --list[=json]",
     "print the drive and its partitions as start-up\n"
     "reads them (text or JSON) and exit; writes\n"
     "nothing"},
    {"carve carve40", "--screenshot FILE.png", "write the final screen as a PNG picture"},
    {"carve carve40", "--backup[=FILE]",
     "before the run first changes a sector, save\n"
     "its old contents to FILE (or a folder; default:\n"
     "IMAGE-YYYYMMDD-HHMMSS.bak beside each image)"},
    {"carve carve40", "--restore FILE",
     "put back on the image of --drive IMAGE the\n"
     "sectors a --backup FILE saved, and exit"},
    {"", "-h, --help", "show this help and exit"},
    {"", "-V, --version", "show the version and exit"},
};

constexpr std::size_t kTextColumn = 30;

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

void write_option(std::ostringstream& out, const OptionHelp& option) {
  std::string line = std::string("  ") + option.names;
  line.resize(std::max(line.size() + 2, kTextColumn), ' ');
  out << line;
  for (const char* c = option.text; *c != '\0'; ++c) {
    out << *c;
    if (*c == '\n') out << std::string(kTextColumn, ' ');
  }
  out << '\n';
}

/// The host's own exit statuses, above the DOS return codes.
struct StatusHelp {
  const char* programs;  ///< as in OptionHelp
  const char* text;
};

constexpr StatusHelp kStatuses[] = {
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

template <typename Entry>
bool shown_for(const Entry& entry, std::string_view program) {
  return listed(entry.programs, program);
}

// Two to a line, as a table of two columns.
void write_statuses(std::ostringstream& out, std::string_view program) {
  std::size_t left_width = 0;  ///< of the cell waiting for its neighbour; 0: none
  for (const StatusHelp& status : kStatuses) {
    if (!shown_for(status, program)) continue;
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
  for (const OptionHelp& option : kOptions) {
    if (shown_for(option, program.name)) write_option(out, option);
  }
  out << '\n';
  if (program.options_note != nullptr) out << program.options_note;
  out << "Without --drive, --port or --adapter the drive is the default image\n"
         "$XDG_DATA_HOME/kestrel-box/drive.img (or KBOX_DRIVE_IMAGE), made on first use.\n"
      << "\nExit status:\n  " << program.exit_statuses << "\n";
  write_statuses(out, program.name);
  out << "\nSee " << program.manual
      << " for the whole story, and kbox(7) for every machine option\nand drive setting.\n";
  return out.str();
}

std::string version_text(const ProgramInfo& program) {
  return std::string(program.name) + " " + program.version + " (Kestrel Box software)\n";
}

}  // namespace kbox::host
