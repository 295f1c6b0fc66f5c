// The files a run writes besides its console: the final screen and the
// adapter trace. Opened after the images are attached and locked, so that
// neither can be written over an image of this run or one another program
// holds; the screen file replaces its old content only once it is whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "machine/error.h"

namespace kbox::host {

/// Device and inode of a file.
using FileId = std::pair<uint64_t, uint64_t>;

class OutputFile {
 public:
  enum class Kind : uint8_t {
    trace,   ///< written as the run goes: truncated and locked at open
    screen,  ///< written at the end: into a temporary file, put in place by `close`
  };

  OutputFile() = default;
  ~OutputFile();  ///< a screen file not closed leaves the old file as it was
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Opens `path` ("-" for standard output) as `what` ("screen file").
  /// Refused with ErrorKind::usage when it is one of `images` or `backups`
  /// or locked by another program, with cant_create when it cannot be
  /// written.
  machine::Result<void> open(const std::string& path, Kind kind, const std::string& what,
                             const std::vector<FileId>& images,
                             const std::vector<FileId>& backups = {});
  [[nodiscard]] std::FILE* get() const { return file_; }
  /// Flushes; a screen file is synced and renamed over the old one. False
  /// when any of it failed (the old file then stays).
  bool close();

 private:
  std::FILE* file_ = nullptr;
  std::string temporary_;  ///< a screen file's name while it is written
  std::string target_;
};

}  // namespace kbox::host
