#include "host/drive_settings.h"

#include <optional>
#include <utility>
#include <vector>

#include "host/option_values.h"

namespace kbox::host {

namespace {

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
    const auto bits =
        text.rfind("err=", 0) == 0 ? parse_number<uint8_t>(text.substr(4), 16, 0xFF) : std::nullopt;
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
    } else if (const auto range =
                   part.rfind("lba=", 0) == 0 ? parse_range(part.substr(4)) : std::nullopt) {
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
    return d.chs
               ? ""
               : "bad drive setting '" + item + "' (cylinders 1-65535, heads 1-16, sectors 1-255)";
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

}  // namespace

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

}  // namespace kbox::host
