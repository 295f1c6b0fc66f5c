// The settings of one --drive ("disk.img,create,chs=1023/16/63"): what the
// drive is, how it fails on purpose, and what the host does with its image.
#pragma once

#include <string>

#include "host/options.h"

namespace kbox::host {

/// Reads `text`, the value of --drive, into `d`; returns what is wrong with
/// it, or "".
std::string parse_drive(const std::string& text, DriveOption& d);

}  // namespace kbox::host
