// The direction of the dependencies, read from the sources: the programs and
// the libraries they build on include platform/ and each other, never the
// simulated PC or the host front end; the simulated PC includes no program;
// the host front end never includes the NBD plugin;
// the platform interface includes nothing else of the project.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kbox {
namespace {

namespace fs = std::filesystem;

struct Rule {
  const char* folder;
  std::vector<std::string> barred;  ///< top folders it must not include from
};

const std::vector<std::string> PROGRAM_FOLDERS = {"partitioner", "portchk", "installer",
                                                  "drive_link", "text"};

std::vector<Rule> rules() {
  std::vector<Rule> r;
  for (const std::string& program : PROGRAM_FOLDERS)
    r.push_back({program.c_str(), {"machine", "host", "nbd"}});
  // The NBD plugin builds on the host's options and machine; nothing builds on it.
  r.push_back({"host", {"nbd"}});
  std::vector<std::string> above_machine = PROGRAM_FOLDERS;
  above_machine.push_back("host");
  above_machine.push_back("nbd");
  r.push_back({"machine", above_machine});
  std::vector<std::string> above_platform = above_machine;
  above_platform.push_back("machine");
  r.push_back({"platform", above_platform});
  return r;
}

/// The name an #include line names, without its quotes or brackets; empty
/// for any other line.
std::string included_name(const std::string& line) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return "";
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
  at = line.find_first_of("<\"", at + 7);
  if (at == std::string::npos) return "";
  const size_t end = line.find_first_of(">\"", at + 1);
  return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
}

/// The project folder an include names first ("machine" for
/// "machine/keyboard.h"); empty for a system header or a name without one.
std::string top_folder(const std::string& included) {
  const size_t slash = included.find('/');
  return slash == std::string::npos ? "" : included.substr(0, slash);
}

/// "file:line: included" for every include in `folder` (and below it) from
/// a barred folder.
std::vector<std::string> breaches(const fs::path& root, const Rule& rule) {
  std::vector<std::string> found;
  const fs::path folder = root / rule.folder;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc" && ext != ".cpp")) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string included = included_name(line);
      const std::string top = top_folder(included);
      if (top.empty()) continue;
      for (const std::string& barred : rule.barred) {
        if (top == barred) {
          found.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(number) +
                          ": " + included);
        }
      }
    }
  }
  return found;
}

TEST(Layers, NoFolderIncludesALayerAboveIt) {
  const fs::path root = KBOX_SOURCE_DIR;
  ASSERT_TRUE(fs::exists(root / "platform" / "platform.h")) << root;
  for (const Rule& rule : rules()) {
    const std::vector<std::string> found = breaches(root, rule);
    std::string listed;
    for (const std::string& f : found) listed += "\n  " + f;
    EXPECT_TRUE(found.empty()) << rule.folder << "/ includes a layer above it:" << listed;
  }
}

}  // namespace
}  // namespace kbox
