// --restore FILE --drive IMAGE: puts the sectors a --backup file saved back
// on the image, after checking the whole file and every one of those sectors
// (nothing is written unless all of them pass).
#pragma once

#include <string>

#include "host/options.h"

namespace kbox::host {

struct RestoreOutcome {
  int status = 0;
  /// The line for standard output on success, else the message for
  /// standard error.
  std::string message;
};

RestoreOutcome restore_backup(const Options& options);

}  // namespace kbox::host
