// The bookkeeping of reading ahead: which runs are read ahead, in which
// order and commands, and that every sector taken is the one asked for --
// across the ring's chunks, after writes, failures and runs begun anew.
// A stand-in drive stamps each sector read ahead with its own number.
#include "nbd/read_ahead.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/bytes.h"

namespace kbox::nbd {
namespace {

using Commands = std::vector<std::pair<uint64_t, uint16_t>>;  // first, count

void stamp(std::span<uint8_t> into, uint64_t first) {
  for (size_t i = 0; i < into.size() / 512; ++i) {
    platform::put_le32(into, i * 512, static_cast<uint32_t>(first + i));
  }
}

/// Does what `next` asks, as the reading-ahead thread would, up to `most`
/// commands; each ends `ok`.
Commands fill(ReadAhead& ahead, size_t most = 1000, bool ok = true) {
  Commands done;
  while (done.size() < most) {
    const std::optional<ReadAhead::Command> c = ahead.next();
    if (!c) break;
    EXPECT_EQ(c->into.size(), size_t{c->count} * 512);
    stamp(c->into, c->first);
    ahead.finished(*c, ok);
    done.emplace_back(c->first, c->count);
  }
  return done;
}

/// A read of `count` sectors from `first` as the server makes it: what was
/// read ahead, then the rest from the drive. Every sector taken must be the
/// one asked for. Returns how many were taken.
uint32_t read(ReadAhead& ahead, uint64_t first, uint64_t count) {
  std::vector<uint8_t> buffer(count * 512);
  const uint32_t taken = ahead.take(first, buffer);
  EXPECT_LE(taken, count);
  for (uint32_t i = 0; i < taken; ++i) {
    EXPECT_EQ(platform::get_le32(buffer, size_t{i} * 512), first + i)
        << "sector " << i << " of " << first;
  }
  ahead.served(first, count);
  return taken;
}

TEST(ReadAhead, ReadsHereAndThereReadNothingAhead) {
  ReadAhead ahead(100000);
  for (const auto& [first, count] : Commands{{100, 8}, {5000, 8}, {40, 16}, {99000, 512}, {7, 1}}) {
    EXPECT_EQ(read(ahead, first, count), 0u);
  }
  EXPECT_TRUE(fill(ahead).empty());
}

// From its second request on a run is read ahead by two requests' worth,
// in commands of at most 256 sectors, and its later requests find it all.
TEST(ReadAhead, ARunInOrderIsReadTwoRequestsAhead) {
  ReadAhead ahead(100000);
  read(ahead, 0, 512);
  EXPECT_TRUE(fill(ahead).empty());
  read(ahead, 512, 512);
  EXPECT_EQ(fill(ahead), (Commands{{1024, 256}, {1280, 256}, {1536, 256}, {1792, 256}}));
  EXPECT_EQ(read(ahead, 1024, 512), 512u);
  EXPECT_EQ(fill(ahead), (Commands{{2048, 256}, {2304, 256}}));
  EXPECT_EQ(read(ahead, 1536, 512), 512u);
  EXPECT_EQ(read(ahead, 2048, 1024), 512u);  // the rest from the drive
}

// Requests of every size, so that runs start anywhere in the ring's chunks
// and wrap round it many times: every sector taken is the right one, and a
// request finds all of its sectors up to the most read ahead.
TEST(ReadAhead, SectorsTakenAreTheOnesAskedForAllRoundTheRing) {
  for (const uint64_t count : {1u, 8u, 255u, 300u, 512u, 1000u, 2048u, 3000u}) {
    ReadAhead ahead(1'000'000);
    uint64_t first = 17;
    for (int i = 0; i < 60; ++i) {
      fill(ahead);
      const uint32_t taken = read(ahead, first, count);
      if (i >= 2) {
        EXPECT_EQ(taken, std::min<uint64_t>(count, ReadAhead::MOST_SECTORS)) << count;
      }
      first += count;
    }
  }
}

// nbdcopy reads one run per connection: each is read ahead, the one
// served longest ago first; a fifth run takes the place of the oldest.
TEST(ReadAhead, RunsTakeTurnsTheOneServedLongestAgoFirst) {
  ReadAhead ahead(1'000'000);
  const uint64_t starts[] = {0, 100000, 200000, 300000};
  for (const uint64_t round : {0u, 1u}) {
    for (const uint64_t s : starts) read(ahead, s + round * 256, 256);
  }
  const Commands first_four = fill(ahead, 4);
  EXPECT_EQ(first_four, (Commands{{512, 256}, {100512, 256}, {200512, 256}, {300512, 256}}));
  fill(ahead);
  read(ahead, 700000, 256);  // a new run in place of the run at 0
  EXPECT_EQ(read(ahead, 100512, 256), 256u);
  EXPECT_EQ(read(ahead, 512, 256), 0u);
}

// A request waits on sectors only while reading ahead still owes it some;
// its run is then read first.
TEST(ReadAhead, ARequestIsOwedOnlyWhatItsRunReadsAhead) {
  ReadAhead ahead(1'000'000);
  EXPECT_FALSE(ahead.coming(0, 512));
  read(ahead, 0, 512);
  EXPECT_FALSE(ahead.coming(512, 512));  // not yet a run in order
  read(ahead, 512, 512);
  read(ahead, 50000, 512);
  read(ahead, 50512, 512);
  EXPECT_TRUE(ahead.coming(51024, 512));
  EXPECT_EQ(ahead.next()->first, 51024u);  // the awaited run before the older one
  fill(ahead);
  EXPECT_FALSE(ahead.coming(1024, 512));
  EXPECT_FALSE(ahead.coming(999, 512));
}

TEST(ReadAhead, WhatIsWrittenIsReadAgain) {
  ReadAhead ahead(100000);
  read(ahead, 0, 512);
  read(ahead, 512, 512);
  fill(ahead);
  ahead.written(1500, 1);
  EXPECT_EQ(fill(ahead), (Commands{{1024, 256}, {1280, 256}, {1536, 256}, {1792, 256}}));
  ahead.written(5000, 100);  // elsewhere: nothing to read again
  EXPECT_TRUE(fill(ahead).empty());
  EXPECT_EQ(read(ahead, 1024, 1024), 1024u);
}

TEST(ReadAhead, NothingIsReadPastTheDrivesEnd) {
  ReadAhead ahead(1500);
  read(ahead, 0, 512);
  read(ahead, 512, 512);
  EXPECT_EQ(fill(ahead), (Commands{{1024, 256}, {1280, 220}}));
  EXPECT_EQ(read(ahead, 1024, 476), 476u);
  EXPECT_TRUE(fill(ahead).empty());
}

// A failed command ends its run's reading ahead, and the request that
// wants its sectors reads them itself; the run's next request resumes it.
TEST(ReadAhead, AFailedCommandStopsItsRunUntilItsNextRequest) {
  ReadAhead ahead(100000);
  read(ahead, 0, 512);
  read(ahead, 512, 512);
  fill(ahead, 1, false);
  EXPECT_TRUE(fill(ahead).empty());
  EXPECT_FALSE(ahead.coming(1024, 512));
  EXPECT_EQ(read(ahead, 1024, 512), 0u);
  EXPECT_EQ(fill(ahead).front(), (std::pair<uint64_t, uint16_t>{1536, 256}));
}

// The command under way when its run gives way to a new one fills nothing
// of the new run.
TEST(ReadAhead, ACommandForARunBegunAnewCountsForNothing) {
  ReadAhead ahead(1'000'000);
  read(ahead, 0, 256);
  read(ahead, 256, 256);
  const std::optional<ReadAhead::Command> under_way = ahead.next();
  ASSERT_TRUE(under_way);
  for (const uint64_t s : {10000u, 20000u, 30000u, 40000u}) read(ahead, s, 256);
  read(ahead, 40256, 256);  // in order: the new run in the old one's place would be filled
  stamp(under_way->into, 999999);
  ahead.finished(*under_way, true);
  EXPECT_EQ(read(ahead, 40512, 256), 0u);
}

}  // namespace
}  // namespace kbox::nbd
