#include "host/key_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "machine/cp437.h"

namespace kbox::host {

namespace {

namespace key_code = machine::key_code;
namespace scan_code = machine::scan_code;

struct NamedKey {
  std::string_view name;  ///< lower case
  uint8_t code = 0;
  bool extended = false;  ///< sent as 00h and `code`
};

constexpr std::array<NamedKey, 20> NAMED_KEYS = {{
    {"enter", key_code::ENTER, false},
    {"esc", key_code::ESCAPE, false},
    {"bksp", key_code::BACKSPACE, false},
    {"tab", key_code::TAB, false},
    {"ctrl-c", key_code::CTRL_C, false},
    {"lt", '<', false},
    {"up", scan_code::UP, true},
    {"down", scan_code::DOWN, true},
    {"left", scan_code::LEFT, true},
    {"right", scan_code::RIGHT, true},
    {"f1", scan_code::F1, true},
    {"f2", scan_code::F1 + 1, true},
    {"f3", scan_code::F1 + 2, true},
    {"f4", scan_code::F1 + 3, true},
    {"f5", scan_code::F1 + 4, true},
    {"f6", scan_code::F1 + 5, true},
    {"f7", scan_code::F1 + 6, true},
    {"f8", scan_code::F1 + 7, true},
    {"f9", scan_code::F1 + 8, true},
    {"f10", scan_code::F10, true},
}};

// A NUL character is Ctrl-@, which DOS gives as the extended key 00h 03h:
// a lone 00h would make the program take the next key for a scan code.
constexpr uint8_t CTRL_AT_SCAN = 0x03;

const NamedKey* find_named_key(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const NamedKey& key : NAMED_KEYS) {
    if (key.name == lower) return &key;
  }
  return nullptr;
}

// Characters, not bytes, so that a column matches what an editor shows.
std::size_t count_characters(std::span<const uint8_t> bytes) {
  std::size_t count = 0;
  for (const uint8_t b : bytes) count += (b & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

class Parser {
 public:
  Parser(std::string_view text, bool from_file)
      : text_(text.begin(), text.end()), from_file_(from_file) {}

  KeyScript run() {
    while (pos_ < text_.size() && !error_) {
      if (from_file_ && skip_line_break()) continue;
      if (text_[pos_] == '<') {
        named_key();
      } else {
        character();
      }
    }
    if (error_) return machine::Error{machine::ErrorKind::usage, std::move(*error_)};
    return std::move(keys_);
  }

 private:
  bool skip_line_break() {
    std::size_t length = 0;
    if (text_[pos_] == '\n') length = 1;
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') length = 2;
    if (length == 0) return false;
    pos_ += length;
    ++line_;
    column_ = 1;
    return true;
  }

  void named_key() {
    std::size_t end = pos_ + 1;
    while (end < text_.size() && text_[end] != '>' && text_[end] != '<' && text_[end] != '\n' &&
           text_[end] != '\r') {
      ++end;
    }
    if (end == text_.size() || text_[end] != '>') return fail("unclosed '<'");
    const std::span<const uint8_t> name = view().subspan(pos_ + 1, end - pos_ - 1);
    const NamedKey* key = find_named_key(as_text(name));
    if (key == nullptr) return fail("unknown key name <" + shown(name) + ">");
    if (key->extended) keys_.push_back(key_code::EXTENDED);
    keys_.push_back(key->code);
    column_ += count_characters(name) + 2;
    pos_ = end + 1;
  }

  void character() {
    const machine::Utf8Decoded decoded = machine::decode_utf8(view().subspan(pos_));
    if (decoded.status != machine::Utf8Decoded::Status::ok) return fail("invalid UTF-8");
    const std::optional<uint8_t> byte = machine::from_unicode(decoded.code_point);
    const std::span<const uint8_t> written = view().subspan(pos_, decoded.length);
    if (!byte) return fail("'" + shown(written) + "' has no code page 437 form");
    if (*byte == key_code::EXTENDED) {
      keys_.insert(keys_.end(), {key_code::EXTENDED, CTRL_AT_SCAN});
    } else {
      keys_.push_back(*byte);
    }
    pos_ += decoded.length;
    ++column_;
  }

  void fail(const std::string& what) {
    error_ = "key script: " + what + " at ";
    if (from_file_) *error_ += "line " + std::to_string(line_) + ", ";
    *error_ += "column " + std::to_string(column_);
  }

  std::span<const uint8_t> view() const { return text_; }

  static std::string as_text(std::span<const uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
  }

  /// Script text for a message on a terminal: control characters (C0, DEL,
  /// C1) and bytes that are not UTF-8 as \xNN, so that a script cannot send
  /// the terminal escape sequences.
  static std::string shown(std::span<const uint8_t> bytes) {
    std::string out;
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    while (!bytes.empty()) {
      const machine::Utf8Decoded d = machine::decode_utf8(bytes);
      const bool ok = d.status == machine::Utf8Decoded::Status::ok;
      const std::size_t length = ok ? d.length : 1;
      const bool control = !ok || d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point < 0xA0);
      for (std::size_t i = 0; i < length; ++i) {
        if (control) {
          out += "\\x";
          out += HEX_DIGITS[bytes[i] >> 4];
          out += HEX_DIGITS[bytes[i] & 0x0F];
        } else {
          out += static_cast<char>(bytes[i]);
        }
      }
      bytes = bytes.subspan(length);
    }
    return out;
  }

  std::vector<uint8_t> text_;
  bool from_file_ = false;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  std::vector<uint8_t> keys_;
  std::optional<std::string> error_;  ///< the first fault found ends the parse
};

}  // namespace

KeyScript parse_key_script(std::string_view text, bool from_file) {
  return Parser(text, from_file).run();
}

std::optional<uint8_t> ScriptKeySource::next_key() {
  if (next_ == keys_.size()) return std::nullopt;
  return keys_[next_++];
}

machine::Result<std::string> read_key_file(const std::string& path) {
  const std::string what = "key file " + path;
  auto failed = [&what](int error) {
    return machine::Error{machine::ErrorKind::usage,
                          "cannot read " + what + ": " + std::strerror(error), error};
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return machine::Error{machine::ErrorKind::usage, what + " is a folder"};
  }
  std::string text;
  std::array<char, 65536> chunk{};
  std::optional<machine::Error> error;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = failed(errno);
      break;
    }
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    if (text.size() > MAX_KEY_FILE_BYTES) {
      error = machine::Error{
          machine::ErrorKind::usage,
          what + " is larger than " + std::to_string(MAX_KEY_FILE_BYTES / (1 << 20)) + " MB"};
      break;
    }
  }
  ::close(fd);
  if (error) return *std::move(error);
  return text;
}

}  // namespace kbox::host
