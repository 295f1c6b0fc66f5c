#include "host/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>

namespace kbox::host {

namespace {

template <typename T>
std::optional<T> parse_number(const std::string& text, int base, T max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::optional<PortLayout> parse_layout(const std::string& text) {
  if (text == "standard") return PortLayout::standard;
  if (text == "alternate") return PortLayout::alternate;
  return std::nullopt;
}

std::optional<Geometry> parse_chs(const std::string& text) {
  const auto parts = split(text, '/');
  if (parts.size() != 3) return std::nullopt;
  const auto c = parse_number<uint16_t>(parts[0], 10, 65535);
  const auto h = parse_number<uint16_t>(parts[1], 10, 16);
  const auto s = parse_number<uint16_t>(parts[2], 10, 255);
  if (!c || !h || !s || *c == 0 || *h == 0 || *s == 0) return std::nullopt;
  return Geometry{*c, *h, *s};
}

std::optional<std::pair<uint32_t, uint32_t>> parse_range(const std::string& text) {
  const auto parts = split(text, '-');
  if (parts.size() > 2) return std::nullopt;
  const auto first = parse_number<uint32_t>(parts[0], 10, 0xFFFFFFFFu);
  const auto last = parts.size() == 2 ? parse_number<uint32_t>(parts[1], 10, 0xFFFFFFFFu) : first;
  if (!first || !last || *last < *first) return std::nullopt;
  return std::pair{*first, *last};
}

/// The number of "KEY=N", if `part` is that.
std::optional<uint32_t> keyed_number(const std::string& part, const std::string& key) {
  if (part.rfind(key + "=", 0) != 0) return std::nullopt;
  return parse_number<uint32_t>(part.substr(key.size() + 1), 10, 0xFFFFFFFFu);
}

/// "err=HH", "wfault", "notready" or "busy".
bool parse_fault_kind(const std::string& text, machine::CommandFault& f) {
  if (text == "wfault") {
    f.kind = machine::FaultKind::write_fault;
  } else if (text == "notready") {
    f.kind = machine::FaultKind::not_ready;
  } else if (text == "busy") {
    f.kind = machine::FaultKind::busy;
  } else {
    const auto bits = text.rfind("err=", 0) == 0 ? parse_number<uint8_t>(text.substr(4), 16, 0xFF)
                                                  : std::nullopt;
    if (!bits) return false;
    f.kind = machine::FaultKind::error;
    f.error_bits = *bits;
  }
  return true;
}

/// "CMD:KIND[:after=N][:times=N][:lba=FIRST[-LAST]][:early]": CMD an ATA
/// command code in hexadecimal or "reset".
std::optional<machine::CommandFault> parse_fault(const std::string& text) {
  const auto parts = split(text, ':');
  machine::CommandFault f;
  if (parts.size() < 2 || !parse_fault_kind(parts[1], f)) return std::nullopt;
  if (parts[0] == "reset") {
    f.command = machine::FAULT_SOFT_RESET;
  } else if (const auto code = parse_number<uint8_t>(parts[0], 16, 0xFF)) {
    f.command = *code;
  } else {
    return std::nullopt;
  }
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == "early") {
      f.before_data = true;
    } else if (const auto after = keyed_number(part, "after")) {
      f.after = *after;
    } else if (const auto times = keyed_number(part, "times")) {
      f.times = *times;
    } else if (const auto range = part.rfind("lba=", 0) == 0 ? parse_range(part.substr(4))
                                                              : std::nullopt) {
      f.first_lba = range->first;
      f.last_lba = range->second;
    } else {
      return std::nullopt;
    }
  }
  return f;
}

// Applies one "key=value" (or bare "key") of a --drive description.
std::string apply_drive_setting(DriveOption& d, const std::string& item) {
  const size_t eq = item.find('=');
  const std::string key = item.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
  const bool has_value = eq != std::string::npos;
  auto bad = [&] { return "bad drive setting '" + item + "'"; };
  auto flag = [&](bool& f) {
    if (has_value) return bad();
    f = true;
    return std::string{};
  };
  if (key == "create") return flag(d.create);
  if (key == "readonly") return flag(d.read_only);
  if (key == "busy") return flag(d.stays_busy);
  if (key == "notready") return flag(d.not_ready);
  if (key == "wfault") return flag(d.write_fault);
  if (!has_value) return "drive setting '" + key + "' needs a value";
  if (key == "port") {
    d.port = parse_hex16(value);
    return d.port ? "" : bad();
  }
  if (key == "layout") {
    d.layout = parse_layout(value);
    return d.layout ? "" : bad();
  }
  if (key == "chs") {
    d.chs = parse_chs(value);
    return d.chs ? "" : "bad drive setting '" + item + "' (cylinders 1-65535, heads 1-16, sectors 1-255)";
  }
  if (key == "model") {
    d.model = value;
    return "";
  }
  if (key == "serial") {
    d.serial = value;
    return "";
  }
  if (key == "diag") {
    const auto code = parse_number<uint8_t>(value, 16, 0xFF);
    if (!code) return bad();
    d.diagnostic_code = *code;
    return "";
  }
  if (key == "bad") {
    const auto range = parse_range(value);
    if (!range) return bad();
    d.bad_sectors.push_back(*range);
    return "";
  }
  if (key == "id0") {
    d.id_word0 = parse_number<uint16_t>(value, 16, 0xFFFF);
    return d.id_word0 ? "" : bad();
  }
  if (key == "fail") {
    const auto fault = parse_fault(value);
    if (!fault) return bad();
    d.faults.push_back(*fault);
    return "";
  }
  if (key == "latency") {
    const auto polls = parse_number<uint32_t>(value, 10, 1000000u);
    if (!polls) return bad();
    d.latency_polls = *polls;
    return "";
  }
  return "unknown drive setting '" + key + "'";
}

// The image is the first word, or file=IMAGE anywhere, as QEMU takes it.
std::string parse_drive(const std::string& text, DriveOption& d) {
  const auto parts = split(text, ',');
  bool image_given = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.rfind("format=", 0) == 0) {
      if (part != "format=raw") return "bad drive setting '" + part + "' (images are raw)";
    } else if (part.rfind("file=", 0) == 0 || i == 0) {
      if (image_given) return "--drive names two images ('" + d.image + "' and '" + part + "')";
      d.image = part.rfind("file=", 0) == 0 ? part.substr(5) : part;
      image_given = true;
      if (d.image.empty()) return "--drive needs an image file";
    } else if (std::string e = apply_drive_setting(d, part); !e.empty()) {
      return e;
    } else {
      d.has_settings = true;
    }
  }
  return image_given ? "" : "--drive needs an image file (IMAGE or file=IMAGE)";
}

std::string parse_bare_port(const std::string& text, bool adapter, BarePortOption& p) {
  const auto parts = split(text, ',');
  const auto port = parse_hex16(parts[0]);
  if (!port) return "bad port address '" + parts[0] + "'";
  p.port = *port;
  p.adapter = adapter;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].rfind("layout=", 0) != 0 || !(p.layout = parse_layout(parts[i].substr(7)))) {
      return "bad port setting '" + parts[i] + "'";
    }
  }
  return "";
}

// "ADDR=DEVICE[,layout=standard]": a ppdev port has the standard layout only.
std::string parse_real_port(const std::string& text, RealPortOption& r) {
  const auto parts = split(text, ',');
  const size_t eq = parts[0].find('=');
  if (eq == std::string::npos) return "--parport needs ADDR=DEVICE, e.g. 378=/dev/parport0";
  const auto port = parse_hex16(parts[0].substr(0, eq));
  if (!port) return "bad port address '" + parts[0].substr(0, eq) + "' in --parport";
  r.port = *port;
  r.device = parts[0].substr(eq + 1);
  if (r.device.empty()) return "--parport needs a device after '=', e.g. 378=/dev/parport0";
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "layout=alternate") {
      return "--parport: a Linux parallel port has the standard register layout only "
             "(layout=alternate is not possible)";
    }
    if (parts[i] != "layout=standard") return "bad --parport setting '" + parts[i] + "'";
  }
  return "";
}

std::string parse_dos(const std::string& text, Options& o) {
  const auto parts = split(text, '.');
  if (parts.size() > 2 || parts[0].empty()) return "bad DOS version '" + text + "'";
  const auto major = parse_number<uint8_t>(parts[0], 10, 99);
  std::string minor_text = parts.size() == 2 ? parts[1] : "0";
  if (minor_text.size() == 1) minor_text += '0';  // "3.3" is DOS 3.30
  const auto minor = parse_number<uint8_t>(minor_text, 10, 99);
  if (!major || !minor) return "bad DOS version '" + text + "'";
  o.dos_major = *major;
  o.dos_minor = *minor;
  return "";
}

std::string parse_mount(const std::string& text, Options& o) {
  if (text.size() < 3 || text[1] != '=' || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return "bad mount '" + text + "' (use L=DIR)";
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  for (const auto& m : o.mounts) {
    if (m.first == letter) return std::string("drive ") + letter + ": mounted twice";
  }
  o.mounts.emplace_back(letter, text.substr(2));
  return "";
}

std::string parse_bios_list(const std::string& text, Options& o) {
  std::vector<uint16_t> list;
  if (!text.empty() && text != "none") {
    for (const auto& part : split(text, ',')) {
      const auto port = parse_hex16(part);
      if (!port) return "bad port address '" + part + "' in --bios-lpt";
      list.push_back(*port);
    }
  }
  if (list.size() > 3) return "--bios-lpt takes at most three ports";
  o.bios_lpt = list;
  return "";
}

using Handler = std::function<std::string(const std::string&, Options&)>;

/// The handler of an option whose value is kept as given.
Handler kept_in(std::optional<std::string> Options::*field) {
  return [field](const std::string& v, Options& o) {
    o.*field = v;
    return std::string{};
  };
}

const std::map<std::string, Handler>& value_options() {
  static const std::map<std::string, Handler> handlers = {
      {"--drive",
       [](const std::string& v, Options& o) {
         DriveOption d;
         std::string e = parse_drive(v, d);
         if (e.empty()) o.drives.push_back(d);
         return e;
       }},
      {"--port",
       [](const std::string& v, Options& o) {
         BarePortOption p;
         std::string e = parse_bare_port(v, false, p);
         if (e.empty()) o.bare_ports.push_back(p);
         return e;
       }},
      {"--adapter",
       [](const std::string& v, Options& o) {
         BarePortOption p;
         std::string e = parse_bare_port(v, true, p);
         if (e.empty()) o.bare_ports.push_back(p);
         return e;
       }},
      {"--parport",
       [](const std::string& v, Options& o) {
         RealPortOption r;
         std::string e = parse_real_port(v, r);
         if (e.empty()) o.real_ports.push_back(r);
         return e;
       }},
      {"--bios-lpt", parse_bios_list},
      {"--port-word",
       [](const std::string& v, Options& o) {
         o.port_word = parse_hex16(v);
         return o.port_word ? "" : "bad --port-word '" + v + "'";
       }},
      {"--dos", parse_dos},
      {"--mount", parse_mount},
      {"--current",
       [](const std::string& v, Options& o) {
         if (v.size() != 1 || !std::isalpha(static_cast<unsigned char>(v[0]))) {
           return "bad drive letter '" + v + "'";
         }
         o.current_drive = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
         return std::string{};
       }},
      {"--speed",
       [](const std::string& v, Options& o) {
         o.speed = parse_number<uint32_t>(v, 10, 100000000u);
         return (o.speed && *o.speed > 0) ? "" : "bad --speed '" + v + "'";
       }},
      {"--memory",
       [](const std::string& v, Options& o) {
         const auto kb = parse_number<uint32_t>(v, 10, 640);
         if (!kb || *kb < 16) return "bad --memory '" + v + "' (16 to 640 KB)";
         o.memory_kb = *kb;
         return std::string{};
       }},
      {"--keys", kept_in(&Options::keys)},
      {"--keys-file", kept_in(&Options::keys_file)},
      {"--screen", kept_in(&Options::screen_file)},
      {"--trace", kept_in(&Options::trace_file)},
      {"--vcd", kept_in(&Options::vcd_file)},
      {"--vcd-from",
       [](const std::string& v, Options& o) {
         if (v != "start" && v != "write") return "bad --vcd-from '" + v + "' (start or write)";
         o.vcd_from_write = v == "write";
         return std::string{};
       }},
      {"--vcd-sectors",
       [](const std::string& v, Options& o) {
         const auto range = parse_range(v);
         if (!range) return "bad --vcd-sectors '" + v + "' (FIRST or FIRST-LAST)";
         o.vcd_sectors = machine::SectorRange{range->first, range->second};
         return std::string{};
       }},
      {"--restore", kept_in(&Options::restore_file)},
      {"--screenshot",
       [](const std::string& v, Options& o) {
         // Standard output carries the screen or the console already.
         if (v == "-" || v.empty()) return std::string("--screenshot needs a file name");
         o.screenshot_file = v;
         return std::string{};
       }},
  };
  return handlers;
}

// Every port address must be given once, and ports may not overlap.
std::string check_ports(const Options& o) {
  std::vector<uint16_t> ports = o.port_order;
  std::sort(ports.begin(), ports.end());
  for (size_t i = 1; i < ports.size(); ++i) {
    if (ports[i] - ports[i - 1] < 3) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "printer ports %X and %X overlap (a port takes three addresses)",
                    ports[i - 1], ports[i]);
      return buf;
    }
  }
  for (uint16_t p : ports) {
    if (p > 0xFFFD) return "port address too high";
  }
  return "";
}

}  // namespace

std::optional<uint16_t> parse_hex16(const std::string& text) {
  return parse_number<uint16_t>(text, 16, 0xFFFF);
}

ParseResult parse_options(const std::vector<std::string>& args, uint16_t default_port) {
  ParseResult r;
  Options& o = r.options;
  std::vector<std::string> tail;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_done && (arg == "-l" || arg == "--list" || arg == "--list=text")) {
      o.list = ListFormat::text;
      o.given.push_back("--list");
      continue;
    }
    if (!options_done && arg.rfind("--list=", 0) == 0) {
      if (arg != "--list=json") {
        r.error = "bad --list format '" + arg.substr(7) + "' (text or json)";
        return r;
      }
      o.list = ListFormat::json;
      o.given.push_back("--list");
      continue;
    }
    // The file is optional, so it is never the next word.
    if (!options_done && (arg == "--backup" || arg.rfind("--backup=", 0) == 0)) {
      o.backup = arg == "--backup" ? "" : arg.substr(9);
      if (arg == "--backup=") {
        r.error = "--backup= needs a file or folder name (or give --backup alone)";
        return r;
      }
      // A DOS switch starts with '/': a plain word here is a file meant for
      // --backup, which would otherwise reach the program's command tail.
      if (arg == "--backup" && i + 1 < args.size() && !args[i + 1].empty() &&
          args[i + 1][0] != '-' && args[i + 1][0] != '/') {
        r.error =
            "give the file as --backup=" + args[i + 1] + " (a word after --backup is not its file)";
        return r;
      }
      o.given.push_back("--backup");
      continue;
    }
    // DOS switches start with '/', so a word with '-' is an option.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      tail.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      o.given.push_back("--help");
      continue;
    }
    if (arg == "--version" || arg == "-V") {
      o.version = true;
      o.given.push_back("--version");
      continue;
    }
    if (arg[1] != '-') {
      r.error = "unknown option '" + arg + "'";
      return r;
    }
    if (arg == "--strict") {
      o.strict = true;
      o.given.push_back("--strict");
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const auto handler = value_options().find(name);
    if (handler == value_options().end()) {
      r.error = "unknown option '" + name + "'";
      return r;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      r.error = name + " needs a value";
      return r;
    }
    if (std::string e = handler->second(value, o); !e.empty()) {
      r.error = e;
      return r;
    }
    o.given.push_back(name);
    if (name == "--drive") o.port_order.push_back(o.drives.back().port.value_or(default_port));
    if (name == "--port" || name == "--adapter") o.port_order.push_back(o.bare_ports.back().port);
    if (name == "--parport") o.port_order.push_back(o.real_ports.back().port);
  }
  if (o.keys && o.keys_file) {
    r.error = "give --keys or --keys-file, not both";
    return r;
  }
  if ((o.vcd_from_write || o.vcd_sectors) && !o.vcd_file) {
    r.error = std::string(o.vcd_sectors ? "--vcd-sectors" : "--vcd-from") + " needs --vcd FILE";
    return r;
  }
  if (std::string e = check_ports(o); !e.empty()) {
    r.error = e;
    return r;
  }
  for (const std::string& word : tail) o.command_tail += " " + word;
  if (o.command_tail.size() > 126) {
    r.error = "the DOS command tail is longer than 126 characters";
    return r;
  }
  return r;
}

}  // namespace kbox::host
