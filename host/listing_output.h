// The partitioning utility's listing printed for people or for scripts.
#pragma once

#include <cstdio>

#include "host/options.h"
#include "partitioner/listing.h"

namespace kbox::host {

/// Writes `listing` to `out` as text or JSON, or its start-up message to
/// standard error. The status is 0, the program's return code for a failed
/// start-up (1 where that code is 0), or IO_ERROR with the failed write's
/// message.
ListingEnd print_listing(const partitioner::Listing& listing, ListFormat format,
                         const char* program, std::FILE* out);

}  // namespace kbox::host
