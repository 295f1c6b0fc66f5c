#include "host/stdio_buffering.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

namespace kbox::host {

std::optional<StreamBuffering> parse_stdbuf_setting(std::string_view text) {
  if (text == "L") return StreamBuffering{_IOLBF, 0};
  std::size_t bytes = 0;
  std::size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<std::size_t>(text[at] - '0');
    if (bytes > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    bytes = bytes * 10 + digit;
  }
  if (at == 0) return std::nullopt;
  const std::string_view unit = text.substr(at);
  std::size_t scale = 1;
  if (!unit.empty()) {
    const bool thousands = unit.size() == 2 && unit[1] == 'B';
    if (unit.size() > 2 || (unit.size() == 2 && !thousands)) return std::nullopt;
    const std::size_t base = thousands ? 1000 : 1024;
    switch (unit[0]) {
      case 'K': scale = base; break;
      case 'M': scale = base * base; break;
      case 'G': scale = base * base * base; break;
      default: return std::nullopt;
    }
  }
  if (bytes > std::numeric_limits<std::size_t>::max() / scale) return std::nullopt;
  bytes *= scale;
  if (bytes == 0) return StreamBuffering{_IONBF, 0};
  return StreamBuffering{_IOFBF, bytes};
}

void apply_stdbuf_settings() {
  const struct {
    const char* variable;
    std::FILE* stream;
  } streams[] = {{"_STDBUF_I", stdin}, {"_STDBUF_O", stdout}, {"_STDBUF_E", stderr}};
  for (const auto& s : streams) {
    const char* value = std::getenv(s.variable);
    if (value == nullptr) continue;
    const std::optional<StreamBuffering> wanted = parse_stdbuf_setting(value);
    if (!wanted) continue;
    // The buffer lives as long as the stream, to the end of the process.
    char* buffer = wanted->mode == _IOFBF ? new (std::nothrow) char[wanted->bytes] : nullptr;
    if (wanted->mode == _IOFBF && buffer == nullptr) continue;
    std::setvbuf(s.stream, buffer, wanted->mode, wanted->bytes);
  }
}

}  // namespace kbox::host
