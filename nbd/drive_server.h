// The drive behind the link as a block device: what the nbdkit plugin serves.
//
// One server holds the simulated PC (or the real port) that the host's
// machine builder made from the options, and one link to the drive on it.
// Requests come one at a time (the plugin serialises them: there is one
// link). Every request is cut into commands of at most 256 sectors; parts
// of a sector are read, changed and written back whole. On a simulated
// drive, a thread of the server's own reads ahead of clients that read in
// order (nbd/read_ahead.h), between their requests; it takes the link only
// while no request wants it. Nothing here prints: a failed request returns
// its Error (ErrorKind::io_error), whose message names the sector and the
// drive's status and whose host_error is the errno for the client, and the
// plugin turns it into nbdkit's error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "drive_link/drive.h"
#include "host/options.h"
#include "machine/error.h"
#include "platform/geometry.h"

namespace kbox::nbd {

using drive_link::Status;

/// The errno a drive status gives the client.
int status_errno(Status status);
/// "sector not found" for ERR_SECTOR_NOT_FOUND.
const char* status_text(Status status);

/// What identification told at open.
struct DriveIdentity {
  platform::Geometry geometry;
  std::string model;   ///< trailing blanks removed
  std::string serial;  ///< trailing blanks removed

  [[nodiscard]] uint64_t size_bytes() const {
    return uint64_t{geometry.cylinders} * geometry.heads * geometry.sectors *
           drive_link::SECTOR_BYTES;
  }
};

class DriveServer {
 public:
  virtual ~DriveServer() = default;

  struct Made;
  /// Builds the machine of `options` and a link to the drive it serves: the
  /// first --drive or --parport given. Refused as the host's machine
  /// builder refuses (an image in use, a port held), or with
  /// ErrorKind::usage when there is no drive to serve.
  static machine::Result<Made> make(const host::Options& options);

  // A request fails with an io_error: "sector 20417: sector not found
  // (8008h)" for a drive status of one sector, else the image file under the
  // simulated drive failing, or a drive that cannot be identified.

  /// Takes the port, resets and identifies the drive. Each start is matched
  /// by a stop; only the first takes the port and only the last gives it
  /// back, so that several clients share the one link.
  [[nodiscard]] virtual machine::Result<void> start() = 0;
  virtual void stop() = 0;

  [[nodiscard]] virtual const DriveIdentity& identity() const = 0;
  /// The drive is set read-only (or its image may not be written).
  [[nodiscard]] virtual bool read_only() const = 0;

  [[nodiscard]] virtual machine::Result<void> read(uint64_t offset, std::span<uint8_t> buffer) = 0;
  [[nodiscard]] virtual machine::Result<void> write(uint64_t offset,
                                                    std::span<const uint8_t> data) = 0;
  /// Makes every sector written so far durable, as handing the port back does.
  [[nodiscard]] virtual machine::Result<void> flush() = 0;

  /// Sectors that reads found read ahead, since the server was made.
  [[nodiscard]] virtual uint64_t sectors_read_ahead() const = 0;
};

struct DriveServer::Made {
  std::unique_ptr<DriveServer> server;  ///< never null
  /// Lines worth a debug message, e.g. an image attached read-only.
  std::string notice;
};

}  // namespace kbox::nbd
