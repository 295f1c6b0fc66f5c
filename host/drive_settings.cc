#include "host/drive_settings.h"

#include <optional>
#include <utility>
#include <vector>

#include "host/option_values.h"

namespace kbox::host {

namespace {

using machine::Result;

std::optional<Geometry> parse_chs(const std::string& text) {
  const auto parts = split(text, '/');
  if (parts.size() != 3) return std::nullopt;
  const auto c = parse_number<uint16_t>(parts[0], 10, 65535);
  const auto h = parse_number<uint16_t>(parts[1], 10, 16);
  const auto s = parse_number<uint16_t>(parts[2], 10, 255);
  if (!c || !h || !s || *c == 0 || *h == 0 || *s == 0) return std::nullopt;
  return Geometry{*c, *h, *s};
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

/// "bad drive setting 'ITEM'", and `why` after it.
machine::Error bad(const std::string& item, const std::string& why = "") {
  return usage_error("bad drive setting '" + item + "'" + why);
}

template <bool machine::DriveSettings::*field>
Result<void> drive_flag(const std::string& /*value*/, const std::string& /*item*/, DriveOption& d) {
  d.drive.*field = true;
  return {};
}

template <std::string machine::DriveSettings::*field>
Result<void> drive_text(const std::string& value, const std::string& /*item*/, DriveOption& d) {
  d.drive.*field = value;
  return {};
}

Result<void> take_file(const std::string& value, const std::string& item, DriveOption& d) {
  if (!d.image.empty()) {
    return usage_error("--drive names two images ('" + d.image + "' and '" + item + "')");
  }
  if (value.empty()) return usage_error("--drive needs an image file");
  d.image = value;
  return {};
}

Result<void> take_format(const std::string& value, const std::string& item, DriveOption&) {
  if (value != "raw") return bad(item, " (images are raw)");
  return {};
}

Result<void> take_port(const std::string& value, const std::string& item, DriveOption& d) {
  d.port = parse_hex16(value);
  if (!d.port) return bad(item);
  return {};
}

Result<void> take_layout(const std::string& value, const std::string& item, DriveOption& d) {
  d.layout = parse_layout(value);
  if (!d.layout) return bad(item);
  return {};
}

Result<void> take_chs(const std::string& value, const std::string& item, DriveOption& d) {
  d.chs = parse_chs(value);
  if (!d.chs) return bad(item, " (cylinders 1-65535, heads 1-16, sectors 1-255)");
  return {};
}

Result<void> take_create(const std::string& /*value*/, const std::string& /*item*/,
                         DriveOption& d) {
  d.create = true;
  return {};
}

Result<void> take_diag(const std::string& value, const std::string& item, DriveOption& d) {
  const auto code = parse_number<uint8_t>(value, 16, 0xFF);
  if (!code) return bad(item);
  d.drive.diagnostic_code = *code;
  return {};
}

Result<void> take_bad(const std::string& value, const std::string& item, DriveOption& d) {
  const auto range = parse_range(value);
  if (!range) return bad(item);
  d.drive.bad_sectors.push_back(*range);
  return {};
}

Result<void> take_id0(const std::string& value, const std::string& item, DriveOption& d) {
  d.drive.id_word0 = parse_number<uint16_t>(value, 16, 0xFFFF);
  if (!d.drive.id_word0) return bad(item);
  return {};
}

Result<void> take_latency(const std::string& value, const std::string& item, DriveOption& d) {
  const auto polls = parse_number<uint32_t>(value, 10, 1000000u);
  if (!polls) return bad(item);
  d.drive.busy_polls = *polls;
  return {};
}

Result<void> take_fail(const std::string& value, const std::string& item, DriveOption& d) {
  const auto fault = parse_fault(value);
  if (!fault) return bad(item);
  d.drive.command_faults.push_back(*fault);
  return {};
}

constexpr bool EVERYDAY = true;
constexpr bool OF_IMAGE = true;

// The everyday settings first, as --help names them.
// clang-format off
constexpr DriveSettingSpec DRIVE_SETTINGS[] = {
    {"file", "IMAGE", "the image", false, OF_IMAGE, take_file},
    {"format", "raw", "the image's format, raw only", false, OF_IMAGE, take_format},
    {"create", nullptr, "make the image if it is missing", EVERYDAY, false, take_create},
    {"readonly", nullptr, "the drive takes no writes", EVERYDAY, false,
     drive_flag<&machine::DriveSettings::read_only>},
    {"chs", "C/H/S", "the geometry", EVERYDAY, false, take_chs},
    {"port", "ADDR", "hexadecimal", EVERYDAY, false, take_port},
    {"layout", "standard|alternate", "the port's register layout", EVERYDAY, false, take_layout},
    {"model", "TEXT", "the model the drive reports", false, false,
     drive_text<&machine::DriveSettings::model>},
    {"serial", "TEXT", "the serial number it reports", false, false,
     drive_text<&machine::DriveSettings::serial>},
    {"busy", nullptr, "BSY for ever", false, false, drive_flag<&machine::DriveSettings::stays_busy>},
    {"notready", nullptr, "never ready", false, false,
     drive_flag<&machine::DriveSettings::not_ready>},
    {"wfault", nullptr, "every write a write fault", false, false,
     drive_flag<&machine::DriveSettings::write_fault>},
    {"diag", "HH", "the diagnostic's code (01 passes)", false, false, take_diag},
    {"bad", "FIRST[-LAST]", "unreadable sectors, repeatable", false, false, take_bad},
    {"id0", "HHHH", "word 0 of the identification", false, false, take_id0},
    {"latency", "N", "status polls with BSY after each command", false, false, take_latency},
    {"fail", "CMD:KIND[:after=N][:times=N][:lba=F[-L]][:early]",
     "a command that fails on purpose, repeatable", false, false, take_fail},
};
// clang-format on

/// The values a setting takes when its argument names them all.
std::vector<std::string> choices_of(const DriveSettingSpec& setting) {
  const std::string argument = setting.argument != nullptr ? setting.argument : "";
  const bool named = !argument.empty() &&
                     argument.find_first_not_of("abcdefghijklmnopqrstuvwxyz|") == std::string::npos;
  return named ? split(argument, '|') : std::vector<std::string>{};
}

const DriveSettingSpec* find_setting(const std::string& name) {
  for (const DriveSettingSpec& setting : DRIVE_SETTINGS) {
    if (name == setting.name) return &setting;
  }
  return nullptr;
}

// Applies one "key=value" (or bare "key") of a --drive description.
Result<void> apply_drive_setting(DriveOption& d, const std::string& item) {
  const size_t eq = item.find('=');
  const std::string key = item.substr(0, eq);
  const DriveSettingSpec* setting = find_setting(key);
  if (setting == nullptr) return usage_error("unknown drive setting '" + key + "'");
  const bool has_value = eq != std::string::npos;
  if (setting->argument == nullptr && has_value) return bad(item);
  if (setting->argument != nullptr && !has_value)
    return usage_error("drive setting '" + key + "' needs a value");
  if (Result<void> applied = setting->apply(has_value ? item.substr(eq + 1) : "", item, d);
      !applied) {
    return applied;
  }
  if (!setting->of_image) d.has_settings = true;
  return {};
}

}  // namespace

std::span<const DriveSettingSpec> drive_settings() { return DRIVE_SETTINGS; }

std::vector<std::string> setting_words(const DriveSettingSpec& setting) {
  if (setting.argument == nullptr) return {setting.name};
  std::vector<std::string> words;
  for (const std::string& choice : choices_of(setting))
    words.push_back(setting.name + ("=" + choice));
  if (words.empty()) words.push_back(setting.name + std::string("="));
  return words;
}

std::string everyday_settings_help() {
  std::string text;
  for (const DriveSettingSpec& setting : DRIVE_SETTINGS) {
    if (!setting.in_help) continue;
    text += text.empty() ? "" : ", ";
    text += setting.name;
    if (setting.argument != nullptr) text += std::string("=") + setting.argument;
    text += std::string(" (") + setting.description + ")";
  }
  return text;
}

Result<void> parse_drive(const std::string& text, DriveOption& d) {
  const auto parts = split(text, ',');
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool named = part.rfind("file=", 0) == 0 || part.rfind("format=", 0) == 0;
    if (i == 0 && !named) {
      if (part.empty()) return usage_error("--drive needs an image file");
      d.image = part;
    } else if (Result<void> applied = apply_drive_setting(d, part); !applied) {
      return applied;
    }
  }
  if (d.image.empty()) return usage_error("--drive needs an image file (IMAGE or file=IMAGE)");
  return {};
}

}  // namespace kbox::host
