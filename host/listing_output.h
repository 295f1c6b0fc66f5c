// The partitioning utility's listing printed for people or for scripts.
#pragma once

#include <cstdio>

#include "host/options.h"
#include "machine/error.h"
#include "partitioner/listing.h"

namespace kbox::host {

/// Writes `listing` to `out` as text or JSON, or its start-up message to
/// standard error. Gives the exit status, 0 or the program's return code
/// for a failed start-up (1 where that code is 0), or the io_error of the
/// failed write.
machine::Result<int> print_listing(const partitioner::Listing& listing, ListFormat format,
                                   const char* program, std::FILE* out);

}  // namespace kbox::host
