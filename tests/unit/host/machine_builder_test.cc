#include "host/machine_builder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/option_table.h"
#include "support/temp_dir.h"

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

// A build refused at its second drive takes back the image it made for the
// first: nothing of a run that never started stays behind.
TEST(BuildMachine, ARefusedBuildLeavesNoImageItMade) {
  const test::TempDir dir;
  const std::string made = dir.file("made.img");
  const std::string held = dir.file("held.img");
  const machine::Result<machine::OpenedImage> holder =
      machine::DiskImage::create(held, 60 * 4 * 17);
  ASSERT_TRUE(holder) << holder.error().message;
  const ParseResult parsed =
      parse_options({"--drive", made + ",create,chs=60/4/17", "--drive", held + ",port=278"},
                    CARVE_OPTIONS, 0x378);
  ASSERT_TRUE(parsed.options) << parsed.options.error().message;
  MachineDefaults defaults;
  defaults.default_drive = false;
  const machine::Result<BuiltMachine> built = build_machine(*parsed.options, defaults, "test");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, machine::ErrorKind::in_use) << built.error().message;
  EXPECT_FALSE(std::filesystem::exists(made));
}

}  // namespace
}  // namespace kbox::host
