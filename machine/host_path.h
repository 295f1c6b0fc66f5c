// DOS paths mapped onto a host folder without ever leaving it.
//
// A DOS path is taken apart into 8.3 names (upper case, code page 437 bytes
// taken as they are), and each name is looked up case-insensitively among the
// host directory's entries and opened by itself with openat from the
// directory above it, never following a symbolic link. No host path string is
// ever built, so "..", absolute paths and links have nothing to act on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kbox::machine {

/// An owned host file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release();
  /// Closes now; the host's answer (0 or an errno value).
  int close();

 private:
  int fd_ = -1;
};

/// Whether a DOS call looks a name up to read it or to create it; DOS words
/// a bad final name differently for the two.
enum class PathIntent : uint8_t { open, create };

/// A DOS path taken apart.
struct DosPath {
  uint8_t drive = 0;                     ///< 0 = A
  std::vector<std::string> directories;  ///< from the root, upper case
  std::string name;                      ///< final 8.3 name, upper case
};

/// `component` as an upper-case 8.3 name ("config.sys" -> "CONFIG.SYS",
/// "X." -> "X"), or nothing when DOS would refuse it: empty, more than 8 + 3
/// characters, a second dot, blanks, wildcards, control characters or any of
/// " + , / : ; < = > [ \ ] | .
std::optional<std::string> dos_name(std::string_view component);

/// Splits "C:\SUB\X.SYS", "X.SYS", "/SUB/X.SYS" (both separators; a path
/// without a drive is on `current_drive`; the current directory is always
/// the root). Error: PATH_NOT_FOUND for a bad directory part ("." and ".."
/// included) and for a bad final name on create, FILE_NOT_FOUND for a bad
/// final name on open.
platform::DosResult<DosPath> parse_dos_path(std::string_view path, uint8_t current_drive,
                                            PathIntent intent);

/// The name of the entry of directory `dir_fd` that DOS would call
/// `name` (an upper-case 8.3 name): an exact match first, otherwise the
/// first in byte order of those equal when upper-cased.
std::optional<std::string> find_entry(int dir_fd, std::string_view name);

/// Opens the directory holding the path's final name by walking
/// `directories` from `root_fd`, one openat(O_DIRECTORY | O_NOFOLLOW) per
/// name. Error: PATH_NOT_FOUND for a missing name, a file or a symbolic link
/// on the way.
platform::DosResult<UniqueFd> open_directory(int root_fd,
                                             const std::vector<std::string>& directories);

/// The DOS error for a host errno value of a failed open or create.
uint16_t dos_error_for_open(int host_errno);

}  // namespace kbox::machine
