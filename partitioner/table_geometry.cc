#include "partitioner/table_geometry.h"

#include <algorithm>
#include <vector>

namespace kbox::partitioner {

namespace {

constexpr uint16_t CLAMP_CYLINDER = 1023;
constexpr uint16_t MOST_HEADS = 255;
constexpr uint16_t MOST_SECTORS = 63;

/// One CHS field and the sector its entry's start and size fields name.
struct Pair {
  Chs chs;
  uint64_t lba = 0;
};

uint64_t sector_of(Chs chs, uint16_t heads, uint16_t sectors) {
  return (uint64_t{chs.cylinder} * heads + chs.head) * sectors + chs.sector - 1;
}

/// Whether `p` reads the same under `heads` and `sectors`, a field clamped
/// at cylinder 1023 counting as read right when its sector lies there or
/// beyond.
bool agrees(const Pair& p, uint16_t heads, uint16_t sectors) {
  if (p.chs.cylinder == CLAMP_CYLINDER) {
    return p.lba >= uint64_t{CLAMP_CYLINDER} * heads * sectors;
  }
  return p.chs.head < heads && p.chs.sector >= 1 && p.chs.sector <= sectors &&
         sector_of(p.chs, heads, sectors) == p.lba;
}

std::vector<Pair> pairs_of(const DiskSurvey& survey) {
  std::vector<Pair> pairs;
  for (const SurveyedEntry& se : survey.entries) {
    if (entry_size(se.entry) == 0) continue;  // takes no sector: readers pass over it
    pairs.push_back({entry_start(se.entry), se.extent.first});
    pairs.push_back({entry_end(se.entry), se.extent.last});
  }
  return pairs;
}

bool all_agree(const std::vector<Pair>& pairs, uint16_t heads, uint16_t sectors) {
  return std::ranges::all_of(pairs, [&](const Pair& p) { return agrees(p, heads, sectors); });
}

}  // namespace

TableGeometry check_table_geometry(const DiskSurvey& survey, const Geometry& g, uint64_t capacity) {
  TableGeometry result;
  if (survey.gpt) return result;
  const std::vector<Pair> pairs = pairs_of(survey);
  if (all_agree(pairs, g.heads, g.sectors)) return result;
  result.disagrees = true;
  // Fields clamped at cylinder 1023 say nothing of the geometry; without any
  // other field no geometry can be told.
  const bool any_unclamped = std::ranges::any_of(
      pairs, [](const Pair& p) { return p.chs.cylinder != CLAMP_CYLINDER; });
  if (!any_unclamped) return result;
  // The usual geometries first, then every other; one of at most 16 heads
  // that reads every field right is taken before any larger one.
  std::vector<Geometry> candidates{{0, 16, 63}, {0, 255, 63}, {0, 240, 63}, {0, 128, 63},
                                   {0, 64, 32}, {0, 128, 32}, {0, 4, 32}};
  for (uint16_t sectors = MOST_SECTORS; sectors >= 1; --sectors) {
    for (uint16_t heads = MOST_HEADS; heads >= 1; --heads)
      candidates.push_back({0, heads, sectors});
  }
  std::stable_partition(candidates.begin(), candidates.end(), [](const Geometry& c) {
    return c.heads >= 2 && c.heads <= MOST_HEADS_IN_USE;
  });
  const auto found = std::ranges::find_if(
      candidates, [&](const Geometry& c) { return all_agree(pairs, c.heads, c.sectors); });
  if (found == candidates.end()) return result;
  result.made_for = *found;
  const uint64_t cylinders = capacity / (uint64_t{found->heads} * found->sectors);
  if (found->heads >= 2 && found->heads <= MOST_HEADS_IN_USE && cylinders >= 1) {
    result.suggestion =
        Geometry{static_cast<uint16_t>(std::min<uint64_t>(cylinders, CLAMP_CYLINDER)), found->heads,
                 found->sectors};
  }
  return result;
}

}  // namespace kbox::partitioner
