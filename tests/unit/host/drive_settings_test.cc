#include "host/drive_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace kbox::host {
namespace {

/// What `drive` is refused with (a usage error), or "" when it is taken.
std::string parse_error(const std::string& drive) {
  DriveOption d;
  const machine::Result<void> parsed = parse_drive(drive, d);
  if (parsed) return "";
  EXPECT_EQ(parsed.error().kind, machine::ErrorKind::usage) << parsed.error().message;
  return parsed.error().message;
}

// A setting's argument says what it takes: nothing, one of the words it
// names, or a value of its own.
TEST(DriveSettings, EachTakesWhatItsArgumentSays) {
  for (const DriveSettingSpec& setting : drive_settings()) {
    const std::string name = setting.name;
    SCOPED_TRACE(name);
    if (setting.argument == nullptr) {
      EXPECT_EQ(parse_error("d.img," + name), "");
      EXPECT_EQ(parse_error("d.img," + name + "=1"), "bad drive setting '" + name + "=1'");
      continue;
    }
    EXPECT_EQ(parse_error("d.img," + name), "drive setting '" + name + "' needs a value");
    const std::vector<std::string> words = setting_words(setting);
    if (words.size() == 1 && words[0] == name + "=") continue;  // a value of its own
    for (const std::string& word : words) EXPECT_EQ(parse_error("d.img," + word), "");
    EXPECT_NE(parse_error("d.img," + name + "=other"), "");
  }
  EXPECT_EQ(parse_error("d.img,colour=red"), "unknown drive setting 'colour'");
}

/// The settings a tag of kbox(7)'s DRIVE SETTINGS names: ".BI model= TEXT
/// \", serial=\" TEXT" names "model=" and "serial=".
std::vector<std::string> tag_settings(const std::string& tag) {
  std::string text;  // the tag's words run together, as the fonts alternate
  bool quoted = false;
  for (size_t i = tag.find(' ') + 1; i < tag.size(); ++i) {
    if (tag[i] == '"') {
      quoted = !quoted;
    } else if (tag[i] != ' ' || quoted) {
      text += tag[i];
    }
  }
  // Each setting opens the tag or follows ", ": its name, and '=' if it
  // takes a value.
  std::vector<std::string> names;
  for (size_t start = 0; start != std::string::npos;) {
    const size_t end =
        std::min(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", start), text.size());
    const bool valued = end < text.size() && text[end] == '=';
    if (end != start) names.push_back(text.substr(start, end - start + (valued ? 1 : 0)));
    start = text.find(", ", start);
    if (start != std::string::npos) start += 2;
  }
  return names;
}

TEST(DriveSettings, Kbox7DescribesEachSettingOfTheTable) {
  std::ifstream page(std::string(KBOX_SOURCE_DIR) + "/man/kbox.7");
  ASSERT_TRUE(page);
  std::set<std::string> described;
  bool in_section = false;
  bool tag_next = false;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(".SH", 0) == 0) in_section = line == ".SH DRIVE SETTINGS";
    if (!in_section) continue;
    if (tag_next) {
      for (const std::string& name : tag_settings(line)) described.insert(name);
    }
    tag_next = line == ".TP";
  }
  std::set<std::string> settings;
  for (const DriveSettingSpec& setting : drive_settings()) {
    settings.insert(setting.name + std::string(setting.argument != nullptr ? "=" : ""));
  }
  EXPECT_EQ(described, settings);
}

}  // namespace
}  // namespace kbox::host
