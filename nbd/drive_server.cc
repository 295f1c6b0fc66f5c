#include "nbd/drive_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "drive_link/identify.h"
#include "host/machine_builder.h"
#include "machine/run_end.h"
#include "nbd/read_ahead.h"

namespace kbox::nbd {

namespace {

using drive_link::MAX_TRANSFER_SECTORS;
using drive_link::SECTOR_BYTES;
using machine::Error;
using machine::ErrorKind;
using machine::Result;

struct StatusEntry {
  Status status;
  int error_number;
  const char* text;
};

// The DOS device-driver error names; every one is a failed transfer to the
// client, which has no finer errno for a drive.
constexpr std::array<StatusEntry, 6> STATUSES{{
    {Status::ERR_NOT_READY, EIO, "drive not ready"},
    {Status::ERR_CRC, EIO, "data error (CRC)"},
    {Status::ERR_SEEK, EIO, "seek error"},
    {Status::ERR_SECTOR_NOT_FOUND, EIO, "sector not found"},
    {Status::ERR_WRITE_FAULT, EIO, "write fault"},
    {Status::ERR_GENERAL_FAILURE, EIO, "general failure"},
}};

const StatusEntry* find_status(Status status) {
  for (const StatusEntry& e : STATUSES) {
    if (e.status == status) return &e;
  }
  return nullptr;
}

/// A failed request: "sector 20417: sector not found (8008h)".
Error drive_failure(Status status, uint64_t sector) {
  std::array<char, 16> code{};
  std::snprintf(code.data(), code.size(), "%04Xh", unsigned{static_cast<uint16_t>(status)});
  return {
      ErrorKind::io_error,
      "sector " + std::to_string(sector) + ": " + status_text(status) + " (" + code.data() + ")",
      status_errno(status)};
}

std::string trimmed(std::span<const uint8_t> field) {
  std::string text(field.begin(), field.end());
  const size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

template <drive_link::DriveProfile P>
class LinkedServer final : public DriveServer {
 public:
  LinkedServer(host::BuiltMachine built, uint16_t port)
      : built_(std::move(built)), link_(*built_.pc, port), drive_(link_),
        chunk_(size_t{MAX_TRANSFER_SECTORS} * SECTOR_BYTES) {
    const machine::AtaDrive* d = built_.pc->drive_at(port);
    read_only_ = d != nullptr && d->settings().read_only;
    // On a real port a command of 256 sectors takes about a second, next to
    // which answering a request costs nothing: reading ahead there would
    // only keep a request waiting for a command nobody asked for.
    reads_ahead_ = !built_.pc->has_real_ports();
  }

  ~LinkedServer() override {
    if (users_ != 0) {
      users_ = 1;
      stop();
    }
  }

  Result<void> start() override {
    {
      const Turn turn(*this);
      if (users_ != 0) {
        ++users_;
        return {};
      }
      Result<void> o = guarded([&] {
        link_.link_acquire();
        return identify();
      });
      if (!o) {
        (void)guarded([&] {
          link_.link_release();
          return Result<void>{};
        });
        return o;
      }
      users_ = 1;
      ahead_.emplace(identity_.size_bytes() / SECTOR_BYTES);
    }
    if (reads_ahead_) {
      try {
        ahead_thread_ = std::thread([this] { read_ahead(); });
      } catch (const std::system_error&) {
        const std::lock_guard<std::mutex> lock(mutex_);
        reads_ahead_ = false;  // no thread to spare: every request reads for itself
      }
    }
    return {};
  }

  void stop() override {
    {
      const Turn turn(*this);
      if (users_ == 0 || --users_ != 0) return;
      stopping_ = true;
    }
    wake_.notify_all();
    if (ahead_thread_.joinable()) ahead_thread_.join();
    stopping_ = false;
    ahead_.reset();
    (void)guarded([&] {
      link_.link_release();
      return Result<void>{};
    });
  }

  const DriveIdentity& identity() const override { return identity_; }
  bool read_only() const override { return read_only_; }
  uint64_t sectors_read_ahead() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
  }

  Result<void> read(uint64_t offset, std::span<uint8_t> buffer) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t first = offset / SECTOR_BYTES;
    const uint64_t count = buffer.size() / SECTOR_BYTES;
    // Only reads of whole sectors are read ahead.
    const bool whole =
        reads_ahead_ && ahead_ && offset % SECTOR_BYTES == 0 && buffer.size() % SECTOR_BYTES == 0;
    // Sectors on their way from reading ahead are waited for; the link
    // stays with the reading ahead meanwhile.
    while (whole && !needs_reset_ && ahead_->coming(first, count)) {
      wake_.notify_one();
      sectors_read_.wait(lock);
    }
    const uint64_t ready = whole ? ahead_->take(first, buffer) : 0;
    taken_ += ready;
    Result<void> o;
    if (ready < count || !whole) {
      const Turn turn(*this, lock);
      o = guarded([&] {
        if (Result<void> r = recover(first); !r) return r;
        return read_directly(offset + ready * SECTOR_BYTES, buffer.subspan(ready * SECTOR_BYTES));
      });
    }
    if (o && whole) ahead_->served(first, count);
    lock.unlock();
    wake_.notify_one();
    return o;
  }

  Result<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    const Turn turn(*this);
    const uint64_t end = offset + data.size();
    if (ahead_) ahead_->written(offset / SECTOR_BYTES, sectors_to(end) - offset / SECTOR_BYTES);
    return guarded([&] {
      if (Result<void> o = recover(offset / SECTOR_BYTES); !o) return o;
      for (uint64_t pos = offset; pos < end;) {
        const uint64_t first = pos / SECTOR_BYTES;
        const uint64_t last = std::min(first + MAX_TRANSFER_SECTORS, sectors_to(end));
        const auto count = static_cast<uint16_t>(last - first);
        const uint64_t stop_at = std::min(end, last * SECTOR_BYTES);
        if (Result<void> o = read_partial_ends(pos, stop_at, first, last); !o) return o;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos - offset), stop_at - pos,
                    chunk_.begin() + static_cast<std::ptrdiff_t>(pos - first * SECTOR_BYTES));
        if (Result<void> o = write_sectors(first, count); !o) return o;
        pos = stop_at;
      }
      return Result<void>{};
    });
  }

  Result<void> flush() override {
    const Turn turn(*this);
    return guarded([&] {
      // The simulated drive makes its sectors durable when the port comes
      // back after a hand-back; a real drive has them once it finished.
      link_.link_release();
      link_.link_acquire();
      return Result<void>{};
    });
  }

 private:
  static uint64_t sectors_to(uint64_t end_byte) {
    return (end_byte + SECTOR_BYTES - 1) / SECTOR_BYTES;
  }

  // Runs `body`, turning what the machine throws (the image file failing
  // under the simulated drive) into a failed request.
  template <typename Body>
  Result<void> guarded(Body body) {
    try {
      return body();
    } catch (const machine::ImageFailed& e) {
      needs_reset_ = true;
      return Error{ErrorKind::io_error, "image " + e.path + ": " + e.cause,
                   e.host_error != 0 ? e.host_error : EIO};
    } catch (const std::exception& e) {
      needs_reset_ = true;
      return Error{ErrorKind::io_error, e.what(), EIO};
    }
  }

  Result<void> identify() {
    drive_.drive_reset();
    if (const Status st = drive_.drive_wait_ready(); st != Status::OK) return failed(st, 0);
    uint8_t code = 0;
    if (const Status st = drive_.drive_diagnose(code); st != Status::OK) return failed(st, 0);
    if (code != drive_link::DIAGNOSTIC_PASSED) {
      std::array<char, 48> text{};
      std::snprintf(text.data(), text.size(), "the drive failed its diagnostic (code %02Xh)",
                    unsigned{code});
      return Error{ErrorKind::io_error, text.data(), EIO};
    }
    std::array<uint8_t, SECTOR_BYTES> block{};
    if (const Status st = drive_.drive_identify(block); st != Status::OK) return failed(st, 0);
    drive_.id_byte_order =
        drive_link::id_word(block, 0) == drive_link::ID_WORD0_LOW_BYTE_FIRST ? 1 : 0;
    std::array<uint8_t, 2 * drive_link::ID_SERIAL_WORDS> serial{};
    std::array<uint8_t, 2 * drive_link::ID_MODEL_WORDS> model{};
    drive_link::copy_id_strings(block, drive_.id_byte_order, serial, model);
    const platform::Geometry g{drive_link::id_word(block, drive_link::ID_WORD_CYLINDERS),
                               drive_link::id_word(block, drive_link::ID_WORD_HEADS),
                               drive_link::id_word(block, drive_link::ID_WORD_SECTORS)};
    if (g.cylinders == 0 || g.heads == 0 || g.heads > 16 || g.sectors == 0 || g.sectors > 63) {
      return Error{ErrorKind::io_error,
                   "the drive's identification gives no usable geometry (" +
                       std::to_string(g.cylinders) + "/" + std::to_string(g.heads) + "/" +
                       std::to_string(g.sectors) + ")",
                   EIO};
    }
    drive_.cylinder_count = g.cylinders;
    drive_.head_count = g.heads;
    drive_.sectors_per_track = g.sectors;
    identity_ = {g, trimmed(model), trimmed(serial)};
    needs_reset_ = false;
    return {};
  }

  // A drive that failed a command (it may have timed out, busy for good)
  // is reset before the next request goes to it.
  Result<void> recover(uint64_t sector) {
    if (!needs_reset_) return {};
    drive_.drive_reset();
    if (const Status st = drive_.drive_wait_ready(); st != Status::OK) return failed(st, sector);
    needs_reset_ = false;
    return {};
  }

  Error failed(Status st, uint64_t sector) {
    needs_reset_ = true;
    return drive_failure(st, sector);
  }

  // The sector that failed: the one the drive was at when the command ended.
  Result<void> finished(Status st, uint64_t first, uint16_t count) {
    if (st == Status::OK) return {};
    const uint64_t moved = count - std::min<uint16_t>(drive_.sector_count, count);
    return failed(st, first + std::min<uint64_t>(moved, count - 1u));
  }

  // Reads the bytes from `offset` on through the link, in commands of up to
  // 256 sectors.
  Result<void> read_directly(uint64_t offset, std::span<uint8_t> buffer) {
    const uint64_t end = offset + buffer.size();
    for (uint64_t pos = offset; pos < end;) {
      const uint64_t first = pos / SECTOR_BYTES;
      const uint64_t last = std::min(first + MAX_TRANSFER_SECTORS, sectors_to(end));
      const auto count = static_cast<uint16_t>(last - first);
      const uint64_t stop_at = std::min(end, last * SECTOR_BYTES);
      std::span<uint8_t> into = buffer.subspan(pos - offset, stop_at - pos);
      if (pos == first * SECTOR_BYTES && stop_at == last * SECTOR_BYTES) {
        // Whole sectors go straight into the request's buffer.
        if (Result<void> o = read_sectors(first, count, into); !o) return o;
      } else {
        if (Result<void> o = read_sectors(first, count, chunk_); !o) return o;
        std::copy_n(chunk_.begin() + static_cast<std::ptrdiff_t>(pos - first * SECTOR_BYTES),
                    into.size(), into.begin());
      }
      pos = stop_at;
    }
    return {};
  }

  Result<void> read_sectors(uint64_t first, uint16_t count, std::span<uint8_t> into) {
    return finished(drive_.drive_read_sectors(static_cast<uint32_t>(first), count, into), first,
                    count);
  }

  Result<void> write_sectors(uint64_t first, uint16_t count) {
    return finished(drive_.drive_write_sectors(static_cast<uint32_t>(first), count, chunk_), first,
                    count);
  }

  // The sectors [first, last) are written whole: a first or last sector the
  // bytes [from, to) cover only in part is read into the chunk before.
  Result<void> read_partial_ends(uint64_t from, uint64_t to, uint64_t first, uint64_t last) {
    const bool head = from != first * SECTOR_BYTES;
    const bool tail = to != last * SECTOR_BYTES;
    if (head) {
      if (Result<void> o = read_sectors(first, 1, chunk_); !o) return o;
    }
    if (tail && !(head && last - first == 1)) {
      const auto at = static_cast<std::ptrdiff_t>((last - 1 - first) * SECTOR_BYTES);
      std::span<uint8_t> sector(chunk_.begin() + at, SECTOR_BYTES);
      if (Result<void> o = read_sectors(last - 1, 1, sector); !o) return o;
    }
    return {};
  }

  // The link is one, shared by the requests and the reading ahead: a
  // request takes it once the command read ahead at the moment has ended,
  // and holds it, with the lock, to its end. Meanwhile nothing is read
  // ahead, and the reading ahead goes on when it is given back.
  class Turn {
   public:
    /// Takes the lock, then the link.
    explicit Turn(LinkedServer& server) : server_(server), own_(server.mutex_) { take(own_); }
    /// Takes the link under `lock`, which the caller holds and releases.
    Turn(LinkedServer& server, std::unique_lock<std::mutex>& lock) : server_(server) { take(lock); }
    ~Turn() {
      if (own_.owns_lock()) {
        own_.unlock();
        server_.wake_.notify_one();
      }
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    void take(std::unique_lock<std::mutex>& lock) {
      ++server_.waiting_;
      server_.sectors_read_.wait(lock, [this] { return !server_.reading_ahead_; });
      --server_.waiting_;
    }

    LinkedServer& server_;
    std::unique_lock<std::mutex> own_;
  };

  // The reading-ahead thread: while no request wants the link and the drive
  // needs no reset, it reads the next command ahead, the link its own for
  // that command. A failure costs no request anything: the request that
  // wants those sectors reads them itself and meets the failure there.
  void read_ahead() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::optional<ReadAhead::Command> c;
      wake_.wait(lock, [&] {
        return stopping_ || (waiting_ == 0 && !needs_reset_ && (c = ahead_->next()).has_value());
      });
      if (stopping_) return;
      reading_ahead_ = true;
      lock.unlock();
      const Result<void> o = guarded([&] { return read_sectors(c->first, c->count, c->into); });
      lock.lock();
      reading_ahead_ = false;
      ahead_->finished(*c, o.ok());
      sectors_read_.notify_all();
    }
  }

  host::BuiltMachine built_;
  drive_link::Link<P.link> link_;
  drive_link::Drive<P> drive_;
  std::vector<uint8_t> chunk_;
  DriveIdentity identity_;
  uint32_t users_ = 0;
  bool read_only_ = false;
  // Set also by a command read ahead, while a request may look at it.
  std::atomic<bool> needs_reset_ = false;

  bool reads_ahead_ = false;
  std::optional<ReadAhead> ahead_;  ///< while started
  std::thread ahead_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;          ///< for the reading-ahead thread
  std::condition_variable sectors_read_;  ///< for the requests: a command read ahead ended
  uint32_t waiting_ = 0;                  ///< requests waiting for the link
  bool reading_ahead_ = false;            ///< a command read ahead is under way
  bool stopping_ = false;
  uint64_t taken_ = 0;  ///< sectors reads found read ahead
};

struct ServedPort {
  uint16_t base = 0;
  machine::PortLayout layout = machine::PortLayout::standard;
};

// The first drive or real port in the order given.
std::optional<ServedPort> served_port(const host::Options& o) {
  for (uint16_t base : o.port_order) {
    for (const host::DriveOption& d : o.drives) {
      if (d.port.value_or(0x378) == base) {
        return ServedPort{base, d.layout.value_or(machine::PortLayout::standard)};
      }
    }
    for (const host::RealPortOption& r : o.real_ports) {
      if (r.port == base) return ServedPort{base, machine::PortLayout::standard};
    }
  }
  return std::nullopt;
}

}  // namespace

int status_errno(Status status) {
  const StatusEntry* e = find_status(status);
  return e != nullptr ? e->error_number : (status == Status::OK ? 0 : EIO);
}

const char* status_text(Status status) {
  const StatusEntry* e = find_status(status);
  return e != nullptr ? e->text : (status == Status::OK ? "no error" : "unknown status");
}

machine::Result<DriveServer::Made> DriveServer::make(const host::Options& options) {
  const std::optional<ServedPort> port = served_port(options);
  if (!port) {
    return machine::Error{
        machine::ErrorKind::usage,
        "no drive to serve: give drive=IMAGE[,SETTING...] or parport=ADDR=DEVICE"};
  }
  host::MachineDefaults defaults;
  defaults.default_drive = false;
  machine::Result<host::BuiltMachine> built = host::build_machine(options, defaults, "kbox");
  if (!built) return std::move(built).error();
  Made made;
  made.notice = built->notice;
  if (port->layout == machine::PortLayout::alternate) {
    made.server =
        std::make_unique<LinkedServer<drive_link::CARVE40_DRIVE>>(std::move(*built), port->base);
  } else {
    made.server =
        std::make_unique<LinkedServer<drive_link::CARVE_DRIVE>>(std::move(*built), port->base);
  }
  return made;
}

}  // namespace kbox::nbd
