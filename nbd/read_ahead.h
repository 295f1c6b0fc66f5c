// Reading ahead for clients that read the drive in order.
//
// A copy of the drive reads it as one or more runs of requests, each where
// the run's last one ended (nbdcopy keeps one run per connection). Between
// two requests the link would stand still while the server answers one and
// waits for the next; instead the server's own thread reads each run's next
// two requests ahead, and a request finds its sectors read, or being read.
//
// This is the bookkeeping alone: which runs there are, what has been read
// ahead for each, which command to read next. It touches no drive and knows
// no threads. Its owner calls it under one lock; the command under way may
// fill its sectors meanwhile, since nothing here moves sectors once read:
// each run keeps them in a ring of command-sized chunks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kbox::nbd {

class ReadAhead {
 public:
  /// Runs followed at once; a new one takes the place of the one served
  /// longest ago.
  static constexpr size_t RUNS = 4;
  /// A run's sectors read ahead at most: two requests' worth, up to 1 MiB.
  static constexpr uint32_t MOST_SECTORS = 2048;

  explicit ReadAhead(uint64_t drive_sectors) : drive_sectors_(drive_sectors) {}

  /// One command to read ahead: `count` sectors from `first` into `into`.
  struct Command {
    size_t run = 0;
    uint64_t generation = 0;  ///< the run's, when the command began
    uint64_t first = 0;
    uint16_t count = 0;
    std::span<uint8_t> into;
  };

  /// For a read of `count` whole sectors from `first`: whether sectors of
  /// it that are not read yet are still to come from reading ahead. Marks
  /// the run so that its sectors are read first.
  bool coming(uint64_t first, uint64_t count);
  /// Copies the sectors read ahead of a read of whole sectors from `first`
  /// into `into`, from the first on; returns how many (0: none).
  uint32_t take(uint64_t first, std::span<uint8_t> into);
  /// A read of `count` whole sectors from `first` has been served: the run
  /// it continues gives up what it took, or it starts a new run. A run is
  /// read ahead from its third request on, once a request has come where
  /// the last one ended, so that reads here and there cost the link nothing.
  void served(uint64_t first, uint64_t count);
  /// Sectors from `first` are being written: what was read ahead of them
  /// is read again. No command may be under way.
  void written(uint64_t first, uint64_t count);
  /// The command to read ahead next, at most 256 sectors: for a run a
  /// request waits on; else for the run served longest ago that lacks its
  /// next request, then for one that lacks the request after. None when
  /// every run has both read.
  [[nodiscard]] std::optional<Command> next();
  /// `command` ended; a failed one ends its run's reading ahead until the
  /// run's next request. A command for a run begun anew meanwhile counts
  /// for nothing.
  void finished(const Command& command, bool ok);

 private:
  static constexpr uint32_t CHUNK_SECTORS = 256;
  static constexpr size_t CHUNKS = MOST_SECTORS / CHUNK_SECTORS + 1;

  struct Run {
    uint64_t next = 0;        ///< the sector its next request is expected at
    uint32_t request = 0;     ///< sectors of its last request, up to MOST_SECTORS
    uint32_t wanted = 0;      ///< sectors to read ahead from `next`: two requests'
    uint32_t filled = 0;      ///< of those, read so far
    uint32_t at = 0;          ///< where sector `next` lies in the ring, in sectors
    uint64_t served_at = 0;   ///< when it was last served; 0: never
    uint64_t generation = 0;  ///< counts the times it was begun anew
    bool in_order = false;    ///< a request came where the last one ended
    bool stopped = false;     ///< a command failed
    bool awaited = false;     ///< a request waits for its sectors
    std::array<std::vector<uint8_t>, CHUNKS> chunks;

    /// Sector `index` from `next` in the ring, and the sectors after it in
    /// the same chunk.
    std::span<uint8_t> place(uint32_t index);
  };

  Run* continued(uint64_t first);
  static void restart(Run& r);

  uint64_t drive_sectors_;
  uint64_t clock_ = 0;
  std::array<Run, RUNS> runs_{};
};

}  // namespace kbox::nbd
