// --restore FILE --drive IMAGE: puts the sectors a --backup file saved back
// on the image, after checking the whole file and every one of those sectors
// (nothing is written unless all of them pass).
#pragma once

#include <string>

#include "host/options.h"
#include "machine/error.h"

namespace kbox::host {

/// The line for standard output that says what was put back.
machine::Result<std::string> restore_backup(const Options& options);

}  // namespace kbox::host
