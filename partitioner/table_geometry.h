// Whether the partition data were laid out for the geometry in use, and if
// not, for which one. Tools of today write an entry's cylinder, head and
// sector fields for 255 heads and 63 sectors per track, or clamp them at
// cylinder 1023; this program takes positions from those fields, so on such
// a disk it would show every size wrong.
#pragma once

#include <cstdint>
#include <optional>

#include "partitioner/disk_survey.h"

namespace kbox::partitioner {

/// The most heads the geometry in use may have.
inline constexpr uint16_t MOST_HEADS_IN_USE = 16;

struct TableGeometry {
  /// Some entry's CHS start or end names another sector than its start and
  /// size fields do under the geometry in use.
  bool disagrees = false;
  /// The heads and sectors per track under which every entry's CHS fields
  /// and its start and size fields agree, when there is such a geometry.
  std::optional<Geometry> made_for;
  /// `made_for` with at most 16 heads, and as many cylinders as the drive
  /// holds up to 1023: the geometry that reads the table right here.
  std::optional<Geometry> suggestion;
};

/// Checks every entry of the survey; `capacity` is the drive's size in
/// sectors. A CHS field at cylinder 1023 where the sector lies at or beyond
/// it is the usual clamp, no disagreement.
TableGeometry check_table_geometry(const DiskSurvey& survey, const Geometry& g, uint64_t capacity);

}  // namespace kbox::partitioner
