// --backup: one backup file per drive image, made before the program runs,
// written as the drive writes, ended when the run is over.
//
// Without a file name each backup goes beside its image, named after the
// image and the time of the run: disk.img-20260101-093000.bak (with -2, -3...
// when that name is taken). --backup=FOLDER puts them, named so, in an
// existing folder; --backup=FILE names the one file of a run with one drive
// image. No backup file is ever written over.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "host/options.h"
#include "machine/error.h"
#include "machine/sector_backup.h"

namespace kbox::host {

/// Whether --backup can work on the machine the options describe (or is
/// not given); ErrorKind::usage when it cannot.
machine::Result<void> backup_possible(const Options& options);

/// "disk.img-20260101-093000.bak": the name of a backup of `image` made at
/// `when` (local time).
std::string default_backup_name(const std::string& image, std::time_t when);

/// Makes the backup of `image`, a file of `image_bytes`, where `choice`
/// (the value of --backup) says; ErrorKind::cant_create when it cannot.
machine::Result<std::unique_ptr<machine::SectorBackup>> make_backup(const std::string& image,
                                                                    uint64_t image_bytes,
                                                                    const std::string& choice,
                                                                    std::time_t when);

}  // namespace kbox::host
