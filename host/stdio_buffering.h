// The buffering of the standard streams that stdbuf(1) asks for. stdbuf
// passes its settings in the environment (_STDBUF_I, _STDBUF_O, _STDBUF_E)
// to a library it preloads, which sets the streams' buffers as the program
// starts. The programs are static executables and load no library, so they
// read the settings themselves: `stdbuf -oL carve --trace -` still puts each
// line of the trace in the pipe as it happens.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kbox::host {

struct StreamBuffering {
  int mode = 0;           ///< _IOLBF, _IONBF or _IOFBF
  std::size_t bytes = 0;  ///< the buffer's size, for _IOFBF
};

/// One setting as stdbuf writes it: "L" (by lines), "0" (none), or a size
/// with an optional unit (4096, 64K, 1M; KB, MB and GB in thousands).
/// Nothing for anything else.
[[nodiscard]] std::optional<StreamBuffering> parse_stdbuf_setting(std::string_view text);

/// Applies the settings found in the environment to standard input, output
/// and error. Called before anything is read or written.
void apply_stdbuf_settings();

}  // namespace kbox::host
