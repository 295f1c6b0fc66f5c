/*
 * Turns a DOS path into checked upper-case names and walks a host directory tree by them, one open
 * descriptor at a time. parse_dos_path splits the path and passes each part through dos_name; the
 * resulting directory names feed open_directory, which asks find_entry for the host spelling of
 * each before opening it. The upper-casing in the first step matters to the second, since
 * find_entry compares against names already in that form. UniqueFd owns the descriptors during the
 * walk, so an early return closes whatever was open.
 */
#include "machine/host_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kbox::machine {

namespace de = platform::dos_error;

// Without the self check, close() would shut the descriptor and release() would then hand back -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::release() { return std::exchange(fd_, -1); }

// The member becomes -1 before the host call, so a second close() or the destructor does nothing
// and returns 0 instead of closing a number the host may have reused.
int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close reports an error: no retry.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

namespace {

constexpr size_t BASE_CHARS = 8;
constexpr size_t EXTENSION_CHARS = 3;

bool dos_name_char(uint8_t c) {
  if (c <= 0x20 || c == 0x7F) return false;
  // The dot is listed because dos_name cuts at the first one only: "A.B.C" leaves the extension
  // "B.C", short enough to pass the length test and refused here.
  constexpr std::string_view ILLEGAL = "\"*+,./:;<=>?[\\]|";
  return ILLEGAL.find(static_cast<char>(c)) == std::string_view::npos;
}

// Only a-z change; bytes from 80h up stay as they are, whatever the locale.
char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper_ascii(c);
  return out;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string_view> split_components(std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running one step past the last character pushes the final part too, so the result has at least
  // one element: "" gives one empty part, "SUB\" gives "SUB" and "".
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_separator(rest[i])) {
      parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::optional<std::string> dos_name(std::string_view component) {
  const size_t dot = component.find('.');
  const std::string_view base = component.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view{} : component.substr(dot + 1);
  // "." and ".." are refused here, as their base before the first dot is empty.
  if (base.empty() || base.size() > BASE_CHARS || extension.size() > EXTENSION_CHARS) {
    return std::nullopt;
  }
  for (const std::string_view part : {base, extension}) {
    for (const char c : part) {
      if (!dos_name_char(static_cast<uint8_t>(c))) return std::nullopt;
    }
  }
  std::string name = upper_ascii(base);
  if (!extension.empty()) name += "." + upper_ascii(extension);
  return name;
}

platform::DosResult<DosPath> parse_dos_path(std::string_view path, uint8_t current_drive,
                                            PathIntent intent) {
  DosPath parsed;
  parsed.drive = current_drive;
  if (path.size() >= 2 && path[1] == ':') {
    const char letter = upper_ascii(path[0]);
    if (letter < 'A' || letter > 'Z') return {de::PATH_NOT_FOUND, {}};
    parsed.drive = static_cast<uint8_t>(letter - 'A');
    path.remove_prefix(2);
  }
  // Every directory is entered from the root: the current directory never
  // moves from it here.
  if (!path.empty() && is_separator(path.front())) path.remove_prefix(1);

  // "C:\SUB\X.SYS" arrives as "SUB\X.SYS" with drive 2, giving the directory "SUB" and the name
  // "X.SYS". A doubled separator leaves an empty part, which dos_name refuses.
  std::vector<std::string_view> parts = split_components(path);
  const std::string_view final_part = parts.back();
  parts.pop_back();
  for (const std::string_view part : parts) {
    std::optional<std::string> name = dos_name(part);
    if (!name) return {de::PATH_NOT_FOUND, {}};
    parsed.directories.push_back(std::move(*name));
  }
  std::optional<std::string> name = dos_name(final_part);
  if (!name) {
    return {intent == PathIntent::open ? de::FILE_NOT_FOUND : de::PATH_NOT_FOUND, {}};
  }
  parsed.name = std::move(*name);
  return {de::NONE, std::move(parsed)};
}

std::optional<std::string> find_entry(int dir_fd, std::string_view name) {
  // A fresh descriptor for the listing: fdopendir takes it over and moves
  // its offset, and dir_fd stays usable for openat.
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(list_fd);
  // A failed fdopendir has not taken the descriptor over, so it must be closed by hand; after
  // success closedir does it.
  if (dir == nullptr) {
    ::close(list_fd);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view host_name = entry->d_name;
    if (host_name == name) {
      found = std::string(host_name);
      break;
    }
    // Keeping the smallest match makes the choice independent of readdir's order: for "A.TXT",
    // "A.txt" wins over "a.txt".
    if (upper_ascii(host_name) == name && (!found || host_name < *found)) {
      found = std::string(host_name);
    }
  }
  ::closedir(dir);
  return found;
}

platform::DosResult<UniqueFd> open_directory(int root_fd,
                                             const std::vector<std::string>& directories) {
  // Reopening "." gives the walk its own descriptor, so root_fd stays open for the caller, and an
  // empty list yields the root itself.
  UniqueFd current(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return {de::PATH_NOT_FOUND, {}};
  for (const std::string& directory : directories) {
    const std::optional<std::string> host_name = find_entry(current.get(), directory);
    if (!host_name) return {de::PATH_NOT_FOUND, {}};
    UniqueFd next(::openat(current.get(), host_name->c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      return {errno == EACCES ? de::ACCESS_DENIED : de::PATH_NOT_FOUND, {}};
    }
    // The move closes the parent, which is no longer needed once the child has been opened
    // relative to it.
    current = std::move(next);
  }
  return {de::NONE, std::move(current)};
}

uint16_t dos_error_for_open(int host_errno) {
  switch (host_errno) {
    case ENOENT:
      return de::FILE_NOT_FOUND;
    case ENOTDIR:
      return de::PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return de::TOO_MANY_OPEN_FILES;
    case EIO:
      return de::GENERAL_FAILURE;
    default:
      // A symbolic link (ELOOP), a directory (EISDIR), a device or FIFO, a
      // read-only host file system or missing permission: DOS has one word
      // for a name that exists and cannot be had this way.
      return de::ACCESS_DENIED;
  }
}

}  // namespace kbox::machine
