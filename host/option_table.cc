/*
 * Defines the options of the programs: handlers that turn an option's text into fields of Options,
 * one OptionSpec per option naming its handler, and one table per program listing the specs it
 * knows. parse_options finds the row of a word, checks the value against the spec's choices and
 * calls apply, which stores through ParseTarget or returns a usage error. Handlers run in
 * command-line order and see only what came before, so rules that join several options wait until
 * parse_options has read every word. The drive and port handlers gather their addresses in
 * port_order for such a check.
 */
#include "host/option_table.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "host/drive_settings.h"
#include "host/option_values.h"
#include "host/options.h"

namespace kbox::host {

namespace {

using machine::Result;

// Reads "ADDR[,layout=L]": "278,layout=alternate" splits into "278" and "layout=alternate", giving
// port 0x278 and the alternate layout. parts[0] exists even for an empty text, because split
// returns at least one part; an empty address then fails in parse_hex16. On an error p may be half
// filled, and the caller drops it.
Result<void> parse_bare_port(const std::string& text, bool adapter, BarePortOption& p) {
  const auto parts = split(text, ',');
  const auto port = parse_hex16(parts[0]);
  if (!port) return usage_error("bad port address '" + parts[0] + "'");
  p.port = *port;
  p.adapter = adapter;
  for (size_t i = 1; i < parts.size(); ++i) {
    // "layout=" is seven characters long, hence substr(7). The assignment inside the condition
    // stores the layout and tests it at once: an unknown name leaves p.layout empty and is
    // refused. A layout given twice keeps the last one.
    if (parts[i].rfind("layout=", 0) != 0 || !(p.layout = parse_layout(parts[i].substr(7)))) {
      return usage_error("bad port setting '" + parts[i] + "'");
    }
  }
  return {};
}

// "[ADDR=]DEVICE[,layout=standard]": a ppdev port has the standard layout
// only. The device names the port, so without an address it is seen at 378,
// the first address the programs probe.
Result<void> parse_real_port(const std::string& text, RealPortOption& r) {
  const auto parts = split(text, ',');
  // Only the part before the first comma is searched, so the '=' of a later "layout=standard" is
  // not taken for the one that ends an address.
  const size_t eq = parts[0].find('=');
  if (eq == std::string::npos) {
    // Without an address the device must be an absolute path. This refuses a lone "378", which
    // would otherwise be taken for a device name.
    if (parts[0].rfind('/', 0) != 0) {
      return usage_error("--parport needs [ADDR=]DEVICE, e.g. /dev/parport0 or 378=/dev/parport0");
    }
    r.port = 0x378;
    r.device = parts[0];
  } else {
    // "278=/dev/parport1" gives port 0x278 and device "/dev/parport1"; a text that begins with '='
    // fails here on its empty address.
    const auto port = parse_hex16(parts[0].substr(0, eq));
    if (!port) return usage_error("bad port address '" + parts[0].substr(0, eq) + "' in --parport");
    r.port = *port;
    r.device = parts[0].substr(eq + 1);
  }
  // Reached with an empty device only through the address form, as in "378=": the other branch has
  // already seen a '/'.
  if (r.device.empty()) {
    return usage_error("--parport needs a device after '=', e.g. 378=/dev/parport0");
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    // Tested before the general refusal below, so that a valid layout name gets the reason it
    // cannot be had here. "layout=standard" passes and stores nothing, as it changes nothing.
    if (parts[i] == "layout=alternate") {
      return usage_error(
          "--parport: a Linux parallel port has the standard register layout only "
          "(layout=alternate is not possible)");
    }
    if (parts[i] != "layout=standard") {
      return usage_error("bad --parport setting '" + parts[i] + "'");
    }
  }
  return {};
}

// The port goes into port_order as well as into the drive, since check_ports looks only at that
// list. Two drives without port= both enter the default port there and are refused as overlapping.
// d.port has to be read before d is moved into the list.
Result<void> take_drive(const char* value, ParseTarget& t) {
  DriveOption d;
  if (Result<void> parsed = parse_drive(value, d); !parsed) return parsed;
  t.options.port_order.push_back(d.port.value_or(t.default_port));
  t.options.drives.push_back(std::move(d));
  return {};
}

// Serves both --port and --adapter. The flag is a template argument, not a parameter, so that each
// instance has the plain function signature OptionSpec::apply points to.
template <bool with_adapter>
Result<void> take_bare_port(const char* value, ParseTarget& t) {
  BarePortOption p;
  if (Result<void> parsed = parse_bare_port(value, with_adapter, p); !parsed) return parsed;
  t.options.port_order.push_back(p.port);
  t.options.bare_ports.push_back(p);
  return {};
}

// Enters the port in port_order beside those of drives and bare ports, so a real port at 378 and a
// drive at the same address are refused together later.
Result<void> take_real_port(const char* value, ParseTarget& t) {
  RealPortOption r;
  if (Result<void> parsed = parse_real_port(value, r); !parsed) return parsed;
  t.options.port_order.push_back(r.port);
  t.options.real_ports.push_back(std::move(r));
  return {};
}

// An empty text and "none" both give an empty list. These addresses do not enter port_order: they
// are what the BIOS reports, not ports that exist, so check_ports does not compare them. A
// repeated option replaces the earlier list.
Result<void> take_bios_list(const char* value, ParseTarget& t) {
  const std::string text = value;
  std::vector<uint16_t> list;
  if (!text.empty() && text != "none") {
    for (const auto& part : split(text, ',')) {
      // An empty part is a bad address too, so a trailing comma as in "378," is refused.
      const auto port = parse_hex16(part);
      if (!port) return usage_error("bad port address '" + part + "' in --bios-lpt");
      list.push_back(*port);
    }
  }
  // Counted after the loop, so a bad address is reported ahead of a list that is too long.
  if (list.size() > 3) return usage_error("--bios-lpt takes at most three ports");
  t.options.bios_lpt = list;
  return {};
}

// Stores first and tests the stored optional afterwards. A failed parse does leave the field
// empty, but the error ends the whole parse, so those options are not used.
Result<void> take_port_word(const char* value, ParseTarget& t) {
  t.options.port_word = parse_hex16(value);
  if (!t.options.port_word) return usage_error("bad --port-word '" + std::string(value) + "'");
  return {};
}

// Takes "X" or "X.YY", each number at most 99. "5" becomes 5.00, "3.3" becomes 3.30 and "3.31"
// stays as it is. "3." is refused because its minor text is empty, and "3.3.1" because it has
// three parts. Major and minor are stored only when both are valid.
Result<void> take_dos(const char* value, ParseTarget& t) {
  const std::string text = value;
  const auto parts = split(text, '.');
  if (parts.size() > 2 || parts[0].empty()) return usage_error("bad DOS version '" + text + "'");
  const auto major = parse_number<uint8_t>(parts[0], 10, 99);
  std::string minor_text = parts.size() == 2 ? parts[1] : "0";
  // Pads on the right: the digit after the point counts tens, so "3.3" must give 30 and not 3. A
  // minor below ten needs its zero written, as in "3.03".
  if (minor_text.size() == 1) minor_text += '0';  // "3.3" is DOS 3.30
  const auto minor = parse_number<uint8_t>(minor_text, 10, 99);
  if (!major || !minor) return usage_error("bad DOS version '" + text + "'");
  t.options.dos_major = *major;
  t.options.dos_minor = *minor;
  return {};
}

Result<void> take_mount(const char* value, ParseTarget& t) {
  const std::string text = value;
  // Three characters are the least a mount can have: letter, '=' and one character of folder name.
  // The length is tested first so that text[0] and text[1] can be read. The cast matters because
  // isalpha is undefined for a negative char.
  if (text.size() < 3 || text[1] != '=' || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return usage_error("bad mount '" + text + "' (use L=DIR)");
  }
  // Upper case before the comparison, so "c=boot" and "C=dist" count as the same drive and the
  // second is refused.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  for (const auto& m : t.options.mounts) {
    if (m.first == letter) return usage_error(std::string("drive ") + letter + ": mounted twice");
  }
  // Everything after the second character is the folder, so a name with further '=' signs stays
  // whole. The mounts keep the order they were given in.
  t.options.mounts.emplace_back(letter, text.substr(2));
  return {};
}

// Takes exactly one letter of either case; "A:" is refused. Whether that drive is mounted is not
// asked here, since a --mount may still follow on the command line.
Result<void> take_current(const char* value, ParseTarget& t) {
  const std::string v = value;
  if (v.size() != 1 || !std::isalpha(static_cast<unsigned char>(v[0]))) {
    return usage_error("bad drive letter '" + v + "'");
  }
  t.options.current_drive = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
  return {};
}

// Accepts 1 to 100000000. parse_number enforces the upper bound; zero parses as a number and so
// needs a test of its own.
Result<void> take_speed(const char* value, ParseTarget& t) {
  t.options.speed = parse_number<uint32_t>(value, 10, 100000000u);
  if (!t.options.speed || *t.options.speed == 0) {
    return usage_error("bad --speed '" + std::string(value) + "'");
  }
  return {};
}

// parse_number refuses anything above 640, so only the lower bound is left to test. Both 16 and
// 640 are accepted, and nothing is stored for a refused value.
Result<void> take_memory(const char* value, ParseTarget& t) {
  const auto kb = parse_number<uint32_t>(value, 10, 640);
  if (!kb || *kb < 16)
    return usage_error("bad --memory '" + std::string(value) + "' (16 to 640 KB)");
  t.options.memory_kb = *kb;
  return {};
}

/// An option whose value is kept as given.
template <std::optional<std::string> Options::*field>
Result<void> keep(const char* value, ParseTarget& t) {
  // The value must not be null, because a string is made from it: use this only for options whose
  // argument is required. A repeated option keeps the last value.
  t.options.*field = value;
  return {};
}

/// An option without a value that sets a flag.
template <bool Options::*field>
Result<void> set(const char* /*value*/, ParseTarget& t) {
  // Makes no use of the value, which is null for an option declared without an argument. Giving
  // the option twice changes nothing.
  t.options.*field = true;
  return {};
}

Result<void> take_screenshot(const char* value, ParseTarget& t) {
  // Standard output carries the screen or the console already.
  const std::string v = value;
  // "-" is refused here although --screen takes it for standard output: a picture cannot share
  // that stream. The empty text comes from "--screenshot=".
  if (v == "-" || v.empty()) return usage_error("--screenshot needs a file name");
  t.options.screenshot_file = v;
  return {};
}

// The value is one of the option's choices: the parser checked it.
Result<void> take_vcd_from(const char* value, ParseTarget& t) {
  // Only "write" sets the flag and "start" clears it, so of several --vcd-from options the last
  // one counts.
  t.options.vcd_from_write = std::string(value) == "write";
  return {};
}

// A single sector is a range as well: both ends are included, so "10-20" covers eleven sectors. A
// repeated option replaces the earlier range.
Result<void> take_vcd_sectors(const char* value, ParseTarget& t) {
  const auto range = parse_range(value);
  if (!range) {
    return usage_error(std::string("bad --vcd-sectors '") + value + "' (FIRST or FIRST-LAST)");
  }
  t.options.vcd_sectors = machine::SectorRange{range->first, range->second};
  return {};
}

// The null test comes first, as no string may be made from a null pointer: --list alone has no
// value and means text. Any other value has passed check_choice, so what is not "json" can only be
// "text".
Result<void> take_list(const char* value, ParseTarget& t) {
  t.options.list =
      value != nullptr && std::string(value) == "json" ? ListFormat::json : ListFormat::text;
  return {};
}

// The file is optional, so it is never the next word: "--backup FILE" is
// refused as a word that is no DOS switch, with a hint.
Result<void> take_backup(const char* value, ParseTarget& t) {
  // Null and empty differ: null is --backup alone, which is allowed, while empty is "--backup="
  // with nothing after the sign, which is refused as an unfinished name.
  if (value != nullptr && *value == '\0') {
    return usage_error("--backup= needs a file or folder name (or give --backup alone)");
  }
  t.options.backup = value != nullptr ? value : "";
  return {};
}

// Each option is defined once and shared by address, so a change here reaches every table that
// lists it. Fields left out take the defaults of OptionSpec, such as no short name and no
// argument. Designated initializers have to follow the order in which OptionSpec declares its
// fields. This option also names a function that supplies further help text for the settings.
constexpr OptionSpec OPTION_DRIVE{
    .name = "drive",
    .argument = Argument::required,
    .value = "IMAGE[,SETTING...]",
    .completes = ValueKind::drive,
    .help = "a drive on the raw disk image or block device IMAGE (or file=IMAGE); settings:",
    .help_from_table = everyday_settings_help,
    .apply = take_drive};
// Shares its handler with --adapter below; only the template argument, whether an adapter sits on
// the port, tells the two apart.
constexpr OptionSpec OPTION_PORT{.name = "port",
                                 .argument = Argument::required,
                                 .value = "ADDR[,layout=L]",
                                 .completes = ValueKind::port,
                                 .help = "a printer port with nothing attached",
                                 .apply = take_bare_port<false>};
constexpr OptionSpec OPTION_ADAPTER{.name = "adapter",
                                    .argument = Argument::required,
                                    .value = "ADDR[,layout=L]",
                                    .completes = ValueKind::port,
                                    .help = "a printer port with an adapter that has no drive",
                                    .apply = take_bare_port<true>};
// The value is shown with the address optional, matching parse_real_port, which falls back to 378
// when there is no '='.
constexpr OptionSpec OPTION_PARPORT{
    .name = "parport",
    .argument = Argument::required,
    .value = "[ADDR=]DEVICE",
    .completes = ValueKind::parport,
    .help =
        "the port at ADDR (378 if not given) is the real parallel port DEVICE "
        "(e.g. /dev/parport0), claimed for the run",
    .apply = take_real_port};
constexpr OptionSpec OPTION_BIOS_LPT{.name = "bios-lpt",
                                     .argument = Argument::required,
                                     .value = "ADDR,...|none",
                                     .completes = ValueKind::bios_list,
                                     .help = "the BIOS printer port list (at most three ports)",
                                     .apply = take_bios_list};
// Has no completion kind, so it keeps the default none: there is nothing useful to offer for a
// free hexadecimal word.
constexpr OptionSpec OPTION_PORT_WORD{.name = "port-word",
                                      .argument = Argument::required,
                                      .value = "HEX",
                                      .help = "the word at 0000:0028h, the port carve40 uses",
                                      .apply = take_port_word};
constexpr OptionSpec OPTION_DOS{.name = "dos",
                                .argument = Argument::required,
                                .value = "X.YY",
                                .completes = ValueKind::dos_version,
                                .help = "the DOS version (default 5.00)",
                                .apply = take_dos};
// Can be repeated because take_mount appends to a list, where most handlers overwrite one field.
constexpr OptionSpec OPTION_MOUNT{.name = "mount",
                                  .argument = Argument::required,
                                  .value = "L=DIR",
                                  .completes = ValueKind::mount,
                                  .help = "DOS drive L: is the host folder DIR (repeatable)",
                                  .apply = take_mount};
constexpr OptionSpec OPTION_CURRENT{.name = "current",
                                    .argument = Argument::required,
                                    .value = "L",
                                    .completes = ValueKind::drive_letter,
                                    .help = "the current DOS drive (default: the first one)",
                                    .apply = take_current};
constexpr OptionSpec OPTION_SPEED{.name = "speed",
                                  .argument = Argument::required,
                                  .value = "N",
                                  .help = "a processor of N time-of-day reads a second",
                                  .apply = take_speed};
// The limit of 261 in the help concerns the installer alone; take_memory accepts any size from 16
// for every program that lists the option.
constexpr OptionSpec OPTION_MEMORY{
    .name = "memory",
    .argument = Argument::required,
    .value = "KB",
    .help = "conventional memory, 16 to 640 (default 640); below 261 the installer cannot run",
    .apply = take_memory};
constexpr OptionSpec OPTION_KEYS{.name = "keys",
                                 .argument = Argument::required,
                                 .value = "SCRIPT",
                                 .completes = ValueKind::keys,
                                 .help = "keys to type: <Enter> <Esc> <F1> <Up> <Ctrl-C>",
                                 .apply = keep<&Options::keys>};
// Excludes --keys. Each handler stores its own field, and parse_options refuses the pair once all
// words are read, whichever came first.
constexpr OptionSpec OPTION_KEYS_FILE{.name = "keys-file",
                                      .argument = Argument::required,
                                      .value = "FILE",
                                      .completes = ValueKind::file,
                                      .help = "the keys of a script in FILE",
                                      .apply = keep<&Options::keys_file>};
constexpr OptionSpec OPTION_SCREEN{.name = "screen",
                                   .argument = Argument::required,
                                   .value = "FILE",
                                   .completes = ValueKind::file,
                                   .help = "write the final screen to FILE (- for stdout)",
                                   .apply = keep<&Options::screen_file>};
constexpr OptionSpec OPTION_SCREENSHOT{.name = "screenshot",
                                       .argument = Argument::required,
                                       .value = "FILE.png",
                                       .completes = ValueKind::file,
                                       .help = "write the final screen as a PNG picture",
                                       .apply = take_screenshot};
constexpr OptionSpec OPTION_TRACE{.name = "trace",
                                  .argument = Argument::required,
                                  .value = "FILE",
                                  .completes = ValueKind::file,
                                  .help = "write the adapter protocol, decoded, to FILE",
                                  .apply = keep<&Options::trace_file>};
// --vcd-from=write and --vcd-sectors need this option. parse_options tests for it after the last
// word, so it may stand before or after them.
constexpr OptionSpec OPTION_VCD{
    .name = "vcd",
    .argument = Argument::required,
    .value = "FILE",
    .completes = ValueKind::file,
    .help =
        "write the port's lines as a waveform (VCD) to FILE; --vcd-from=write: from the "
        "first write; --vcd-sectors=FIRST[-LAST]: only the commands on those sectors",
    .apply = keep<&Options::vcd_file>};
// check_choice splits the choices at '|' and refuses any other value before the handler runs. A
// new choice added here needs a matching change in take_vcd_from, which would read it as "start".
constexpr OptionSpec OPTION_VCD_FROM{.name = "vcd-from",
                                     .argument = Argument::required,
                                     .value = "WHEN",
                                     .choices = "start|write",
                                     .completes = ValueKind::choice,
                                     .help = "the waveform from the start, or from the first write",
                                     .apply = take_vcd_from};
constexpr OptionSpec OPTION_VCD_SECTORS{
    .name = "vcd-sectors",
    .argument = Argument::required,
    .value = "FIRST[-LAST]",
    .help = "in the waveform only the commands that touch those sectors (0 is C0 H0 S1)",
    .apply = take_vcd_sectors};
// Sets neither argument nor value, so getopt_long refuses "--strict=x" before the handler is
// reached.
constexpr OptionSpec OPTION_STRICT{
    .name = "strict",
    .help = "end with status 70 at any breach of the adapter protocol",
    .apply = set<&Options::strict>};
// The argument is optional, so a value is taken only after '=': "--list=json" works, while in
// "--list json" the second word stands alone and is refused with a hint. The short form -l takes
// no value at all, which lets it combine with others as in -lV.
constexpr OptionSpec OPTION_LIST{.name = "list",
                                 .short_name = 'l',
                                 .argument = Argument::optional,
                                 .value = "json",
                                 .choices = "text|json",
                                 .completes = ValueKind::choice,
                                 .help =
                                     "print the drive and its partitions as start-up reads them "
                                     "(text or JSON) and exit; writes nothing",
                                 .apply = take_list};
// Lists no choices, so check_choice lets every value through and take_backup itself has to refuse
// an empty one.
constexpr OptionSpec OPTION_BACKUP{.name = "backup",
                                   .argument = Argument::optional,
                                   .value = "FILE",
                                   .completes = ValueKind::file,
                                   .help =
                                       "before the run first changes a sector, save its old "
                                       "contents to FILE (or a folder; default: "
                                       "IMAGE-YYYYMMDD-HHMMSS.bak beside each image)",
                                   .apply = take_backup};
// Unlike --backup the file is required, so it may also follow as the next word.
constexpr OptionSpec OPTION_RESTORE{.name = "restore",
                                    .argument = Argument::required,
                                    .value = "FILE",
                                    .completes = ValueKind::file,
                                    .help =
                                        "put back on the image of --drive IMAGE the sectors a "
                                        "--backup FILE saved, and exit",
                                    .apply = keep<&Options::restore_file>};
constexpr OptionSpec OPTION_HELP{.name = "help",
                                 .short_name = 'h',
                                 .help = "show this help and exit",
                                 .apply = set<&Options::help>};
// The short name is a capital V; short names are compared exactly, so -v is an unknown option.
constexpr OptionSpec OPTION_VERSION{.name = "version",
                                    .short_name = 'V',
                                    .help = "show the version and exit",
                                    .apply = set<&Options::version>};

// The tables, one option a line as tables are read.
// clang-format off
constexpr bool IN_HELP = true;
// Affects what --help shows and nothing in the parser: a hidden option is accepted like any other.
constexpr bool NOT_IN_HELP = false;

// The partitioning utility's switches (CARVE40 reads the same).
constexpr DosSwitch CARVE_SWITCHES[] = {
    {"/H=", "heads"},
    {"/S=", "sectors per track"},
    {"/C=", "cylinders (kept on the drive for later runs)"},
    {"/N", "keeps the partitions' first sectors when writing"},
};

// The rows may be put in any order. getopt_table numbers the long options 256 plus the row at each
// parse, and row_of turns the number back: --parport in row 1 gets code 257. An option without a
// row is unknown to the program.
constexpr ProgramOption CARVE_TABLE[] = {
    {&OPTION_DRIVE, IN_HELP},
    {&OPTION_PARPORT, IN_HELP},
    {&OPTION_DOS, IN_HELP},
    {&OPTION_KEYS, IN_HELP},
    {&OPTION_KEYS_FILE, IN_HELP},
    {&OPTION_SCREEN, IN_HELP},
    {&OPTION_VCD, IN_HELP},
    {&OPTION_LIST, IN_HELP},
    {&OPTION_SCREENSHOT, IN_HELP},
    {&OPTION_BACKUP, IN_HELP},
    {&OPTION_RESTORE, IN_HELP},
    {&OPTION_HELP, IN_HELP},
    {&OPTION_VERSION, IN_HELP},
    {&OPTION_PORT, NOT_IN_HELP},
    {&OPTION_ADAPTER, NOT_IN_HELP},
    {&OPTION_BIOS_LPT, NOT_IN_HELP},
    {&OPTION_PORT_WORD, NOT_IN_HELP},
    {&OPTION_MOUNT, NOT_IN_HELP},
    {&OPTION_CURRENT, NOT_IN_HELP},
    {&OPTION_SPEED, NOT_IN_HELP},
    {&OPTION_MEMORY, NOT_IN_HELP},
    {&OPTION_TRACE, NOT_IN_HELP},
    {&OPTION_VCD_FROM, NOT_IN_HELP},
    {&OPTION_VCD_SECTORS, NOT_IN_HELP},
    {&OPTION_STRICT, NOT_IN_HELP},
};

// A Linux parallel port has the standard layout: the machine refuses it
// for CARVE40 with the reason.
constexpr ProgramOption CARVE40_TABLE[] = {
    {&OPTION_DRIVE, IN_HELP},
    {&OPTION_PORT_WORD, IN_HELP},
    {&OPTION_DOS, IN_HELP},
    {&OPTION_KEYS, IN_HELP},
    {&OPTION_KEYS_FILE, IN_HELP},
    {&OPTION_SCREEN, IN_HELP},
    {&OPTION_VCD, IN_HELP},
    {&OPTION_LIST, IN_HELP},
    {&OPTION_SCREENSHOT, IN_HELP},
    {&OPTION_BACKUP, IN_HELP},
    {&OPTION_RESTORE, IN_HELP},
    {&OPTION_HELP, IN_HELP},
    {&OPTION_VERSION, IN_HELP},
    {&OPTION_PORT, NOT_IN_HELP},
    {&OPTION_ADAPTER, NOT_IN_HELP},
    {&OPTION_PARPORT, NOT_IN_HELP},
    {&OPTION_BIOS_LPT, NOT_IN_HELP},
    {&OPTION_MOUNT, NOT_IN_HELP},
    {&OPTION_CURRENT, NOT_IN_HELP},
    {&OPTION_SPEED, NOT_IN_HELP},
    {&OPTION_MEMORY, NOT_IN_HELP},
    {&OPTION_TRACE, NOT_IN_HELP},
    {&OPTION_VCD_FROM, NOT_IN_HELP},
    {&OPTION_VCD_SECTORS, NOT_IN_HELP},
    {&OPTION_STRICT, NOT_IN_HELP},
};

// --backup and --restore have rows although they are refused: a row with a reason lets
// parse_options explain the refusal. --list has no row, so it is reported as unknown without a
// reason.
constexpr ProgramOption PORTCHK_TABLE[] = {
    {&OPTION_DRIVE, IN_HELP},
    {&OPTION_PARPORT, IN_HELP},
    {&OPTION_DOS, IN_HELP},
    {&OPTION_KEYS, IN_HELP},
    {&OPTION_KEYS_FILE, IN_HELP},
    {&OPTION_SCREEN, IN_HELP},
    {&OPTION_VCD, IN_HELP},
    {&OPTION_HELP, IN_HELP},
    {&OPTION_VERSION, IN_HELP},
    {&OPTION_PORT, NOT_IN_HELP},
    {&OPTION_ADAPTER, NOT_IN_HELP},
    {&OPTION_BIOS_LPT, NOT_IN_HELP},
    {&OPTION_PORT_WORD, NOT_IN_HELP},
    {&OPTION_MOUNT, NOT_IN_HELP},
    {&OPTION_CURRENT, NOT_IN_HELP},
    {&OPTION_SPEED, NOT_IN_HELP},
    {&OPTION_MEMORY, NOT_IN_HELP},
    {&OPTION_SCREENSHOT, NOT_IN_HELP},
    {&OPTION_TRACE, NOT_IN_HELP},
    {&OPTION_VCD_FROM, NOT_IN_HELP},
    {&OPTION_VCD_SECTORS, NOT_IN_HELP},
    {&OPTION_STRICT, NOT_IN_HELP},
    {&OPTION_BACKUP, NOT_IN_HELP, "portchk never writes to a drive"},
    {&OPTION_RESTORE, NOT_IN_HELP, "portchk never writes to a drive"},
};

// Here the options for mounts, current drive, speed and memory are shown in the help, as the
// installer works on DOS drives; the other programs accept them but keep them hidden.
constexpr ProgramOption INSTALL_TABLE[] = {
    {&OPTION_DRIVE, IN_HELP},
    {&OPTION_PARPORT, IN_HELP},
    {&OPTION_MOUNT, IN_HELP},
    {&OPTION_CURRENT, IN_HELP},
    {&OPTION_SPEED, IN_HELP},
    {&OPTION_MEMORY, IN_HELP},
    {&OPTION_DOS, IN_HELP},
    {&OPTION_KEYS, IN_HELP},
    {&OPTION_KEYS_FILE, IN_HELP},
    {&OPTION_SCREEN, IN_HELP},
    {&OPTION_VCD, IN_HELP},
    {&OPTION_HELP, IN_HELP},
    {&OPTION_VERSION, IN_HELP},
    {&OPTION_PORT, NOT_IN_HELP},
    {&OPTION_ADAPTER, NOT_IN_HELP},
    {&OPTION_BIOS_LPT, NOT_IN_HELP},
    {&OPTION_PORT_WORD, NOT_IN_HELP},
    {&OPTION_SCREENSHOT, NOT_IN_HELP},
    {&OPTION_TRACE, NOT_IN_HELP},
    {&OPTION_VCD_FROM, NOT_IN_HELP},
    {&OPTION_VCD_SECTORS, NOT_IN_HELP},
    {&OPTION_STRICT, NOT_IN_HELP},
    {&OPTION_BACKUP, NOT_IN_HELP, "kbox-install never writes to a drive"},
    {&OPTION_RESTORE, NOT_IN_HELP, "kbox-install never writes to a drive"},
};

// The plugin knows two options only. Both carry the hidden mark, and the table is not among those
// program_tables returns.
constexpr ProgramOption NBD_PLUGIN_TABLE[] = {
    {&OPTION_DRIVE, NOT_IN_HELP},
    {&OPTION_PARPORT, NOT_IN_HELP},
};
// clang-format on

}  // namespace

// An OptionTable holds spans, not copies, so the arrays must live as long as it does; at namespace
// scope they last for the whole run. The extern declarations in the header give these const
// objects external linkage, which a const at namespace scope would otherwise lack.
const OptionTable CARVE_OPTIONS{CARVE_TABLE, CARVE_SWITCHES};
// Has a table of its own for the options but shares the switch list with CARVE_OPTIONS, so an edit
// to that list changes both.
const OptionTable CARVE40_OPTIONS{CARVE40_TABLE, CARVE_SWITCHES};
// The empty switch list does not make the parser refuse switches: parse_options does not consult
// the list and passes words such as "/N" on in the command tail.
const OptionTable PORTCHK_OPTIONS{PORTCHK_TABLE, {}};
const OptionTable INSTALL_OPTIONS{INSTALL_TABLE, {}};
const OptionTable NBD_PLUGIN_OPTIONS{NBD_PLUGIN_TABLE, {}};

// The array is static because the returned span only points at it; a plain local array would be
// gone once the function returns. A new program has to be entered here as well as given a table.
std::span<const NamedTable> program_tables() {
  static const NamedTable tables[] = {{"carve", &CARVE_OPTIONS},
                                      {"carve40", &CARVE40_OPTIONS},
                                      {"portchk", &PORTCHK_OPTIONS},
                                      {"kbox-install", &INSTALL_OPTIONS}};
  return tables;
}

// The result is also what parse_options records in Options::given, so an abbreviated or short
// option appears there under its full name.
std::string long_name(const OptionSpec& spec) { return std::string("--") + spec.name; }

}  // namespace kbox::host
