/*
 * Feeds argument lists to the option parser and checks what comes back: the parsed options and the
 * DOS command tail, or a usage error with its hint or reason. The tests that parse go through
 * parse(), which fixes the default port at 378h and uses CARVE_OPTIONS unless a case names another
 * table; refusal() then reduces a result to its message. Many tests hold a table of cases, so a
 * new form or message is usually one more row. One test parses nothing and checks the option
 * tables against themselves.
 */
#include "host/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "host/option_table.h"
#include "support/temp_dir.h"

namespace kbox::host {
namespace {

// The third argument is the port that a drive or real port gets when its words name none, which is
// why the tests below expect 0x378 for a plain --drive or --parport.
ParseResult parse(std::vector<std::string> args, const OptionTable& table = CARVE_OPTIONS) {
  return parse_options(args, table, 0x378);
}

/// What the words were refused with (every refusal a usage error), or ""
/// when they were taken.
std::string refusal(const ParseResult& r) {
  if (r.options) return "";
  // EXPECT and not ASSERT, because a fatal GoogleTest assertion can stand only in a function that
  // returns void. Checking the kind here covers each case that calls refusal().
  EXPECT_EQ(r.options.error().kind, machine::ErrorKind::usage) << r.options.error().message;
  return r.options.error().message;
}

TEST(Options, DriveSettingsAreParsed) {
  // The adjacent literals join into one word: the image first, then settings split at commas. A
  // blank inside a value, as in "M X", belongs to the value.
  const auto r = parse({"--drive", "d.img,port=3BC,layout=alternate,chs=1024/16/63,model=M X,"
                                   "serial=S1,create,readonly,busy,notready,wfault,diag=81,"
                                   "bad=10-20,bad=5,id0=0A5A,latency=3"});
  ASSERT_TRUE(r.options) << r.options.error().message;
  ASSERT_EQ(r.options->drives.size(), 1u);
  const DriveOption& d = r.options->drives[0];
  EXPECT_EQ(d.image, "d.img");
  EXPECT_EQ(d.port, 0x3BC);
  EXPECT_EQ(d.layout, PortLayout::alternate);
  EXPECT_EQ(d.chs, (Geometry{1024, 16, 63}));
  EXPECT_TRUE(d.create);
  const machine::DriveSettings& s = d.drive;
  EXPECT_EQ(s.model, "M X");
  EXPECT_EQ(s.serial, "S1");
  EXPECT_TRUE(s.read_only && s.stays_busy && s.not_ready && s.write_fault);
  // Codes and addresses are read as hexadecimal without a prefix, so diag=81 is 0x81 (129), while
  // sector numbers, the geometry and latency are decimal.
  EXPECT_EQ(s.diagnostic_code, 0x81);
  // Repeated bad= settings add up in the order given instead of replacing each other, and a single
  // sector becomes a range that starts and ends at it: bad=5 gives {5, 5}.
  EXPECT_EQ(s.bad_sectors, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 20}, {5, 5}}));
  EXPECT_EQ(s.id_word0, 0x0A5A);
  EXPECT_EQ(s.busy_polls, 3u);
}

TEST(Options, MachineAndTailWords) {
  // Mixes options with words for DOS on purpose: /H=16 and /s=63 stand between and after options
  // and must be collected without ending the option parsing. Only "--" ends it, so the last
  // --drive needs no value.
  const auto r = parse({"--drive=a.img", "/H=16", "--port", "278", "--adapter", "3BC",
                        "--bios-lpt", "3BC,278", "--port-word", "0", "--dos", "3.3", "--mount",
                        "c=/tmp", "--current", "c", "--speed", "750", "--memory", "64", "/s=63",
                        "--", "--drive"});
  ASSERT_TRUE(r.options) << r.options.error().message;
  const Options& o = *r.options;
  // One list holds the ports of drives, bare ports and adapters in command-line order, not sorted:
  // the drive without a port takes 378, then come 278 and 3BC.
  EXPECT_EQ(o.port_order, (std::vector<uint16_t>{0x378, 0x278, 0x3BC}));
  EXPECT_EQ(o.bios_lpt, (std::vector<uint16_t>{0x3BC, 0x278}));
  EXPECT_EQ(o.port_word, 0);
  EXPECT_EQ(o.dos_major, 3);
  // The minor version counts in hundredths, as DOS reports it: "3.3" means 3.30, so the minor
  // number is 30 and not 3.
  EXPECT_EQ(o.dos_minor, 30);
  EXPECT_EQ(o.mounts.at(0), (std::pair<char, std::string>{'C', "/tmp"}));
  EXPECT_EQ(o.current_drive, 'C');
  EXPECT_EQ(o.speed, 750u);
  EXPECT_EQ(o.memory_kb, 64u);
  // Each tail word gets one blank in front, the first one too. The "--" itself is dropped, and the
  // --drive after it is plain text.
  EXPECT_EQ(o.command_tail, " /H=16 /s=63 --drive");
  // Index 1 is the --adapter at 3BC; index 0 is the --port at 278. The drive's port is not in this
  // list.
  EXPECT_TRUE(o.bare_ports[1].adapter);
}

// The forms getopt_long gives every program: combined short options,
// prefixes of long names, a value after '=' or as the next word, "--".
TEST(Options, GetoptForms) {
  // Members a row leaves out keep these defaults, so the row for "-l" also expects no version
  // request, DOS 5.0 and an empty tail.
  struct Case {
    std::vector<std::string> args;
    ListFormat list = ListFormat::none;
    bool version = false;
    std::string dos = "5.0";
    std::string tail;
  } cases[] = {
      {{"-l"}, ListFormat::text},
      {{"--list"}, ListFormat::text},
      {{"--list=text"}, ListFormat::text},
      {{"--list=json", "/H=4"}, ListFormat::json, false, "5.0", " /H=4"},
      {{"--lis=json"}, ListFormat::json},
      {{"--l"}, ListFormat::text},
      {{"-lV"}, ListFormat::text, true},
      {{"-Vl"}, ListFormat::text, true},
      {{"--dos=3.3"}, ListFormat::none, false, "3.30"},
      {{"--dos", "3.3"}, ListFormat::none, false, "3.30"},
      {{"--do", "6.22"}, ListFormat::none, false, "6.22"},
      {{"/H=16", "--dos=4", "/N"}, ListFormat::none, false, "4.0", " /H=16 /N"},
      // After "--" every word is the DOS tail's, as it is.
      {{"--", "-l"}, ListFormat::none, false, "5.0", " -l"},
      {{"-l", "--", "--list", "disk.img"}, ListFormat::text, false, "5.0", " --list disk.img"},
  };
  for (const auto& c : cases) {
    const std::string what = testing::PrintToString(c.args);
    const auto r = parse(c.args);
    ASSERT_TRUE(r.options) << r.options.error().message << what;
    EXPECT_EQ(r.options->list, c.list) << what;
    EXPECT_EQ(r.options->version, c.version) << what;
    // The minor number is printed without padding, so "--dos=4" has to compare equal to "4.0" and
    // "--dos=3.3" to "3.30".
    EXPECT_EQ(std::to_string(r.options->dos_major) + "." + std::to_string(r.options->dos_minor),
              c.dos)
        << what;
    EXPECT_EQ(r.options->command_tail, c.tail) << what;
  }
}

// A word that is no DOS switch is refused, with a hint where the word is
// likely a value put where getopt does not take it, or an image.
TEST(Options, AWordThatIsNoDosSwitchIsRefused) {
  test::TempDir dir;
  const std::string image = dir.file("disk.img");
  const std::string spaced = dir.file("my disk.img");
  // The files must exist before the parse, since the drive hint appears for an existing file and
  // not for missing.img. Each temporary stream closes at the end of its statement, which puts the
  // byte on disk.
  std::ofstream(image).put('x');
  std::ofstream(spaced).put('x');
  // An empty hint means that none may be given. The word after --list earns one only if it is a
  // valid format (json, not xml). After a bare --backup the hint is about --backup even when the
  // word is an existing image, and --backup=a.bak already has its value, so b.bak gets none.
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  } cases[] = {
      {{image, "--list"}, "to use it as the drive: --drive " + image},
      {{spaced}, "to use it as the drive: --drive '" + spaced + "'"},
      {{dir.path().string()}, ""},  // a folder is no drive
      {{"missing.img"}, ""},
      {{"--list", "json"}, "to give it to --list: --list=json"},
      {{"-l", "json"}, "to give it to --list: --list=json"},
      {{"--list", "xml"}, ""},
      {{"--backup", "disk.bak"}, "to give it to --backup: --backup=disk.bak"},
      {{"--backup", image}, "to give it to --backup: --backup=" + image},
      {{"--backup=a.bak", "b.bak"}, ""},
      {{"-"}, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    // The refused word is the second one when the row starts with an option, otherwise the first.
    // The length test keeps a lone "-" on the second path, because it is itself the refused word
    // and has no word after it.
    const std::string& word = c.args[0].size() > 1 && c.args[0][0] == '-' ? c.args[1] : c.args[0];
    EXPECT_EQ(refusal(r), "unexpected argument '" + word + "'") << testing::PrintToString(c.args);
    EXPECT_EQ(r.hint, c.hint) << testing::PrintToString(c.args);
  }
}

// Each program takes the options of its own table; an option the others
// take is unknown, or refused with the reason where one helps.
TEST(Options, EachProgramTakesItsOwnTable) {
  // An empty error means the table accepts the words. The --resto row shows that a prefix is
  // completed even for an option this program does not take: the message names --restore in full.
  struct Case {
    std::vector<std::string> args;
    const OptionTable* table;
    const char* error;
    const char* reason;
  } cases[] = {
      {{"--list"}, &PORTCHK_OPTIONS, "unknown option '--list'", ""},
      {{"-l"}, &INSTALL_OPTIONS, "unknown option '-l'", ""},
      {{"--backup"},
       &PORTCHK_OPTIONS,
       "unknown option '--backup'",
       "portchk never writes to a drive"},
      {{"--resto", "x"},
       &INSTALL_OPTIONS,
       "unknown option '--restore'",
       "kbox-install never writes to a drive"},
      {{"--keys", "x"}, &NBD_PLUGIN_OPTIONS, "unknown option '--keys'", ""},
      {{"--list"}, &CARVE40_OPTIONS, "", ""},
      {{"--mount", "C=/tmp"}, &CARVE_OPTIONS, "", ""},  // every machine option, also out of --help
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args, *c.table);
    EXPECT_EQ(refusal(r), c.error) << c.args[0];
    EXPECT_EQ(r.reason, c.reason) << c.args[0];
  }
}

// getopt_long takes the first of two rows of one name; --help and the
// completion would show both.
TEST(Options, NoTableNamesAnOptionTwice) {
  // The list is copied so that the plugin's table can be added and go through the same checks.
  std::vector<NamedTable> tables(program_tables().begin(), program_tables().end());
  tables.push_back({"nbdkit-kbox-plugin", &NBD_PLUGIN_OPTIONS});
  for (const NamedTable& named : tables) {
    std::set<std::string> names;
    std::set<char> letters;
    for (const ProgramOption& option : named.table->options) {
      const OptionSpec& spec = *option.spec;
      EXPECT_TRUE(names.insert(spec.name).second) << named.program << ": --" << spec.name;
      // Zero stands for no short letter. Without this test, the second option that has only a long
      // name would be reported as a duplicate.
      if (spec.short_name != 0) {
        EXPECT_TRUE(letters.insert(spec.short_name).second)
            << named.program << ": -" << spec.short_name;
      }
      // A row must agree with itself: value is set exactly when the option takes an argument, and
      // choices exactly when its completion kind is choice. A new option that fills in only one of
      // a pair fails here.
      EXPECT_EQ(spec.argument != Argument::none, spec.value != nullptr) << spec.name;
      EXPECT_EQ(spec.choices != nullptr, spec.completes == ValueKind::choice) << spec.name;
    }
  }
}

TEST(Options, BackupTakesItsFileOnlyAfterAnEqualsSign) {
  // The optional keeps two cases apart: nullopt when --backup was not given, and an empty string
  // when it was given without a file. A word after a bare --backup is never its value, so /H=16
  // goes to the tail.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> backup;
    const char* tail;
  } cases[] = {
      {{"--backup"}, "", ""},
      {{"--backup=old/disk.bak"}, "old/disk.bak", ""},
      {{"--back=old/disk.bak"}, "old/disk.bak", ""},
      {{"--backup", "/H=16"}, "", " /H=16"},
      {{"--backup", "--drive", "d.img"}, "", ""},
      {{"--", "--backup"}, std::nullopt, " --backup"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    ASSERT_TRUE(r.options) << r.options.error().message << c.args[0];
    EXPECT_EQ(r.options->backup, c.backup) << c.args[0];
    EXPECT_EQ(r.options->command_tail, c.tail) << c.args[0];
  }
  // Unlike --backup, --restore needs a value and so takes the next word as its file.
  const auto restore = parse({"--restore", "disk.bak", "--drive", "d.img,create", "--strict"});
  ASSERT_TRUE(restore.options) << restore.options.error().message;
  EXPECT_EQ(restore.options->restore_file, "disk.bak");
  // The list records option names in the order given, without their values.
  EXPECT_EQ(restore.options->given, (std::vector<std::string>{"--restore", "--drive", "--strict"}));
  // A setting such as create counts as one, but file= and format=raw only say which image it is
  // and leave has_settings false.
  EXPECT_TRUE(restore.options->drives[0].has_settings);
  EXPECT_FALSE(parse({"--drive", "file=d.img,format=raw"}).options->drives[0].has_settings);
}

TEST(Options, ShortOptionsImageAsFileAndRawFormat) {
  // file= may stand anywhere among the settings and names the image just as a bare first word
  // does. The last row passes "-" and "-h" after "--", where both are tail words; before it, a
  // lone "-" is refused.
  struct Case {
    std::vector<std::string> args;
    bool help = false;
    bool version = false;
    std::string image;
    std::string tail;
  } cases[] = {
      {{"-h"}, true, false, "", ""},
      {{"-V"}, false, true, "", ""},
      {{"--drive", "file=d.img,create"}, false, false, "d.img", ""},
      {{"--drive", "format=raw,file=d.img"}, false, false, "d.img", ""},
      {{"-hV"}, true, true, "", ""},
      {{"--drive", "d.img", "/H=16", "--", "-", "-h"}, false, false, "d.img", " /H=16 - -h"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    ASSERT_TRUE(r.options) << r.options.error().message << c.args[0];
    EXPECT_EQ(r.options->help, c.help) << c.args[0];
    EXPECT_EQ(r.options->version, c.version) << c.args[0];
    // Rows without --drive have no drives, so the check for an empty list has to come before the
    // access to the first element.
    EXPECT_EQ(r.options->drives.empty() ? "" : r.options->drives[0].image, c.image) << c.args[0];
    EXPECT_EQ(r.options->command_tail, c.tail) << c.args[0];
  }
}

TEST(Options, EmptyBiosListIsAllowed) {
  for (const char* empty : {"", "none"}) {
    const auto r = parse({"--bios-lpt", empty});
    ASSERT_TRUE(r.options) << r.options.error().message;
    // The list must be present and empty. Testing presence first tells "no BIOS ports" from an
    // option that was not recorded, and keeps the dereference valid.
    EXPECT_TRUE(r.options->bios_lpt && r.options->bios_lpt->empty());
  }
}

TEST(Options, RealPortsJoinThePortOrder) {
  // In the joined form the first equals sign ends the option name and the second splits the
  // address from the device: --parport=3BC=/dev/parport1 is port 3BC on /dev/parport1.
  const auto r = parse({"--port", "278", "--parport", "378=/dev/parport0,layout=standard",
                        "--parport=3BC=/dev/parport1"});
  ASSERT_TRUE(r.options) << r.options.error().message;
  const Options& o = *r.options;
  ASSERT_EQ(o.real_ports.size(), 2u);
  EXPECT_EQ(o.real_ports[0].port, 0x378);
  EXPECT_EQ(o.real_ports[0].device, "/dev/parport0");
  EXPECT_EQ(o.real_ports[1].port, 0x3BC);
  EXPECT_EQ(o.real_ports[1].device, "/dev/parport1");
  EXPECT_EQ(o.port_order, (std::vector<uint16_t>{0x278, 0x378, 0x3BC}));
  // A real port is the machine's port: no default drive is added beside it.
  EXPECT_TRUE(o.has_machine_ports());

  // The device names the port: given alone, the programs see it at 378.
  const auto alone = parse({"--parport", "/dev/parport0"});
  ASSERT_TRUE(alone.options) << alone.options.error().message;
  ASSERT_EQ(alone.options->real_ports.size(), 1u);
  EXPECT_EQ(alone.options->real_ports[0].port, 0x378);
  EXPECT_EQ(alone.options->real_ports[0].device, "/dev/parport0");
}

TEST(Options, WaveformOfSomeSectors) {
  // A single number is a range of one sector, 17 to 17. The row with --vcd-sectors ahead of --vcd
  // means the check that one needs the other must wait until all words are read. The last row is
  // the largest 32-bit number and must not wrap.
  const struct {
    std::vector<std::string> args;
    std::optional<machine::SectorRange> sectors;
  } cases[] = {
      {{"--vcd", "a.vcd"}, std::nullopt},
      {{"--vcd", "a.vcd", "--vcd-sectors=17"}, machine::SectorRange{17, 17}},
      {{"--vcd-sectors", "0-62", "--vcd", "a.vcd"}, machine::SectorRange{0, 62}},
      {{"--vcd", "a.vcd", "--vcd-sectors=4294967295"}, machine::SectorRange{4294967295u, 4294967295u}},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    ASSERT_TRUE(r.options) << r.options.error().message << c.args.back();
    EXPECT_EQ(r.options->vcd_sectors, c.sectors) << c.args.back();
  }
}

TEST(Options, BadInputIsRefusedWithAMessage) {
  // Only a part of the message is compared, so the wording around it may change. Two drives
  // without a port both land on 378 and overlap; 378 and 379 overlap because a port covers more
  // than its base address. The long tail word has 130 characters with its slash, over the limit of
  // 126.
  struct Case {
    std::vector<std::string> args;
    const char* message_part;
  } cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--drive"}, "--drive needs a value"},
      {{"--drive="}, "--drive needs an image file"},
      {{"--strict=yes"}, "--strict takes no value"},
      {{"--ke", "x"}, "option '--ke' is ambiguous (--keys, --keys-file)"},
      {{"--vcd-from", "end"}, "bad --vcd-from 'end' (start or write)"},
      {{"-lx"}, "unknown option '-x'"},
      {{"--drive", ",port=378"}, "needs an image"},
      {{"--drive", "a.img,port=XYZ"}, "bad drive setting 'port=XYZ'"},
      {{"--drive", "a.img,chs=0/4/17"}, "cylinders 1-65535"},
      {{"--drive", "a.img,chs=615/17/17"}, "heads 1-16"},
      {{"--drive", "a.img,bad=9-3"}, "bad drive setting"},
      {{"--drive", "a.img,colour=red"}, "unknown drive setting 'colour'"},
      {{"--drive", "a.img,create=yes"}, "bad drive setting"},
      {{"--drive", "a.img", "--drive", "b.img"}, "overlap"},
      {{"--port", "378", "--adapter", "379"}, "overlap"},
      {{"--dos", "five"}, "bad DOS version"},
      {{"--memory", "8"}, "16 to 640"},
      {{"--speed", "0"}, "bad --speed"},
      {{"--mount", "C:/tmp"}, "use L=DIR"},
      {{"--mount", "C=/a", "--mount", "c=/b"}, "mounted twice"},
      {{"--keys", "x", "--keys-file", "f"}, "not both"},
      {{"--bios-lpt", "378,278,3BC,2BC"}, "at most three"},
      {{"/" + std::string(129, 'x')}, "longer than 126"},
      {{"--list=xml"}, "bad --list 'xml' (text or json)"},
      {{"--screenshot", "-"}, "--screenshot needs a file name"},
      {{"-x"}, "unknown option '-x'"},
      {{"--drive", "a.img,file=b.img"}, "two images"},
      {{"--drive", "file=,create"}, "needs an image"},
      {{"--drive", "a.img,format=qcow2"}, "images are raw"},
      {{"--parport", "parport0"}, "needs [ADDR=]DEVICE"},
      {{"--parport", "37Q=/dev/parport0"}, "bad port address '37Q'"},
      {{"--parport", "378="}, "needs a device"},
      {{"--parport", "378=/dev/parport0,layout=alternate"}, "standard register layout only"},
      {{"--parport", "378=/dev/parport0,fast"}, "bad --parport setting 'fast'"},
      {{"--parport", "378=/dev/parport0", "--drive", "a.img"}, "overlap"},
      {{"--backup="}, "--backup= needs a file or folder name"},
      {{"--vcd", "a.vcd", "--vcd-from=end"}, "bad --vcd-from 'end'"},
      {{"--vcd", "a.vcd", "--vcd-sectors=9-3"}, "bad --vcd-sectors '9-3'"},
      {{"--vcd", "a.vcd", "--vcd-sectors=-3"}, "bad --vcd-sectors"},
      {{"--vcd", "a.vcd", "--vcd-sectors=1-2-3"}, "bad --vcd-sectors"},
      {{"--vcd-sectors=5"}, "--vcd-sectors needs --vcd FILE"},
      {{"--vcd-from=write"}, "--vcd-from needs --vcd FILE"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    // Accepted words fail here too: refusal() then gives an empty string, in which none of these
    // parts can be found.
    EXPECT_NE(refusal(r).find(c.message_part), std::string::npos)
        << c.args[0] << " gave '" << refusal(r) << "'";
  }
}

}  // namespace
}  // namespace kbox::host
