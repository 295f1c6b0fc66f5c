#include "host/machine_builder.h"

#include <gtest/gtest.h>

namespace kbox::host {
namespace {

// The geometry offered for an image whose size fits neither default shape.
TEST(LargestGeometry, FillsTheImageAsFarAsAGeometryCan) {
  struct Case {
    uint64_t bytes;
    std::optional<Geometry> expected;
  };
  const Case cases[] = {
      {(1000ull * 16 * 63 + 5) * 512, Geometry{1000, 16, 63}},  // five sectors left over
      {1000ull * 512, Geometry{2, 10, 50}},                     // exactly, in a shape of its own
      {16ull * 63 * 512, Geometry{1, 16, 63}},                  // also 2/8/63: more heads win
      {(60ull * 4 * 17 + 1) * 512 + 100, Geometry{7, 11, 53}},  // part of a sector unused
      {66059280ull * 512 * 3, Geometry{65535, 16, 63}},  // cylinders as identification holds them
      {1024, Geometry{1, 2, 1}},
      {1023, std::nullopt},
      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(largest_geometry_within(c.bytes), c.expected) << c.bytes << " bytes";
  }
}

}  // namespace
}  // namespace kbox::host
