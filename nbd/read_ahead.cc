#include "nbd/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "drive_link/drive.h"

namespace kbox::nbd {

namespace {

using drive_link::SECTOR_BYTES;

constexpr size_t bytes(uint64_t sectors) { return static_cast<size_t>(sectors) * SECTOR_BYTES; }

}  // namespace

std::span<uint8_t> ReadAhead::Run::place(uint32_t index) {
  const uint32_t ring = CHUNKS * CHUNK_SECTORS;
  const uint32_t position = (at + index) % ring;
  std::vector<uint8_t>& chunk = chunks[position / CHUNK_SECTORS];
  if (chunk.empty()) chunk.resize(bytes(CHUNK_SECTORS));
  return std::span<uint8_t>(chunk).subspan(bytes(position % CHUNK_SECTORS));
}

ReadAhead::Run* ReadAhead::continued(uint64_t first) {
  for (Run& r : runs_) {
    if (r.served_at != 0 && r.next == first) return &r;
  }
  return nullptr;
}

void ReadAhead::restart(Run& r) {
  r.filled = 0;
  r.at = 0;
  ++r.generation;
}

bool ReadAhead::coming(uint64_t first, uint64_t count) {
  Run* r = continued(first);
  if (r == nullptr || !r->in_order || r->stopped) return false;
  const bool more = r->filled < std::min<uint64_t>(count, r->wanted);
  r->awaited = more;
  return more;
}

uint32_t ReadAhead::take(uint64_t first, std::span<uint8_t> into) {
  Run* found = continued(first);
  if (found == nullptr) return 0;
  Run& r = *found;
  const auto sectors =
      static_cast<uint32_t>(std::min<uint64_t>(r.filled, into.size() / SECTOR_BYTES));
  for (uint32_t done = 0; done < sectors;) {
    const std::span<uint8_t> from = r.place(done);
    const uint32_t n =
        std::min<uint32_t>(sectors - done, static_cast<uint32_t>(from.size() / SECTOR_BYTES));
    std::memcpy(into.data() + bytes(done), from.data(), bytes(n));
    done += n;
  }
  return sectors;
}

void ReadAhead::served(uint64_t first, uint64_t count) {
  Run* r = continued(first);
  if (r != nullptr) {
    // What the request took goes; what lies beyond it stays where it is.
    const auto used = static_cast<uint32_t>(std::min<uint64_t>(count, r->filled));
    r->filled -= used;
    r->at = static_cast<uint32_t>((r->at + used) % (CHUNKS * CHUNK_SECTORS));
    r->in_order = true;
  } else if ((r = continued(first + count)) == nullptr) {
    // A new run, unless one already waits where this request ended (the
    // same sectors read again).
    r = std::min_element(runs_.begin(), runs_.end(),
                         [](const Run& a, const Run& b) { return a.served_at < b.served_at; });
    restart(*r);
    r->in_order = false;
  }
  r->next = first + count;
  for (Run& other : runs_) {
    // Two runs never wait at one place: both would be read ahead.
    if (&other != r && other.served_at != 0 && other.next == r->next) {
      restart(other);
      other.served_at = 0;
      other.in_order = false;
    }
  }
  const uint64_t left = drive_sectors_ - std::min(drive_sectors_, r->next);
  r->request = static_cast<uint32_t>(std::min<uint64_t>({count, MOST_SECTORS, left}));
  r->wanted = static_cast<uint32_t>(std::min<uint64_t>({2 * count, MOST_SECTORS, left}));
  r->wanted = std::max(r->wanted, r->filled);
  r->stopped = false;
  r->awaited = false;
  r->served_at = ++clock_;
}

void ReadAhead::written(uint64_t first, uint64_t count) {
  for (Run& r : runs_) {
    if (first < r.next + r.filled && r.next < first + count) restart(r);
  }
}

std::optional<ReadAhead::Command> ReadAhead::next() {
  // Lower first: awaited, lacking its next request, lacking the one after.
  const auto urgency = [](const Run& r) { return r.awaited ? 0 : r.filled < r.request ? 1 : 2; };
  Run* pick = nullptr;
  for (Run& r : runs_) {
    if (!r.in_order || r.stopped || r.filled >= r.wanted) continue;
    if (pick == nullptr || urgency(r) < urgency(*pick) ||
        (urgency(r) == urgency(*pick) && r.served_at < pick->served_at)) {
      pick = &r;
    }
  }
  if (pick == nullptr) return std::nullopt;
  const std::span<uint8_t> into = pick->place(pick->filled);
  const auto count = static_cast<uint16_t>(
      std::min<uint64_t>({CHUNK_SECTORS, pick->wanted - pick->filled, into.size() / SECTOR_BYTES}));
  return Command{static_cast<size_t>(pick - runs_.data()), pick->generation,
                 pick->next + pick->filled, count, into.first(bytes(count))};
}

void ReadAhead::finished(const Command& command, bool ok) {
  Run& r = runs_[command.run];
  if (command.generation != r.generation) return;
  if (ok) {
    r.filled += command.count;
  } else {
    r.stopped = true;
  }
  if (r.awaited && (!ok || r.filled >= r.wanted)) r.awaited = false;
}

}  // namespace kbox::nbd
