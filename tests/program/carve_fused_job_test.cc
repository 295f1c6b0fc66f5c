// The whole job -- one partition over the drive, written and formatted --
// with the machine's fused link sequences on and off, over a small scan of
// geometries: the same image, the same number of port accesses, the same
// screen, and with the trace on the same trace.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/carve_fixture.h"

namespace kbox::test {
namespace {

constexpr const char* WHOLE_JOB = "1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n";

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Geometry {
  uint16_t cylinders, heads, sectors;
};

void PrintTo(const Geometry& g, std::ostream* out) {
  *out << g.cylinders << "/" << g.heads << "/" << g.sectors;
}

class FusedJob : public testing::TestWithParam<Geometry> {};

TEST_P(FusedJob, SameImageAccessesScreenAndTrace) {
  const Geometry g = GetParam();
  machine::DriveSettings settings;
  settings.cylinders = g.cylinders;
  settings.heads = g.heads;
  settings.sectors = g.sectors;
  struct Run {
    CarveOutcome outcome;
    std::string image;
  };
  auto job = [&](bool fused, bool traced) {
    CarveMachine m(settings);
    m.fused_link = fused;
    m.traced = traced;
    Run r{m.run(WHOLE_JOB), ""};
    r.image = file_text(m.image());
    return r;
  };
  const Run separate = job(false, false);
  const Run fused = job(true, false);
  ASSERT_TRUE(separate.outcome.ended);
  EXPECT_EQ(separate.outcome.return_code, 4);
  EXPECT_EQ(fused.outcome.screen, separate.outcome.screen);
  EXPECT_EQ(fused.outcome.port_accesses, separate.outcome.port_accesses);
  EXPECT_TRUE(fused.image == separate.image) << "the images differ";
  EXPECT_NE(separate.image.find_first_not_of('\0'), std::string::npos);

  const Run separate_traced = job(false, true);
  const Run fused_traced = job(true, true);
  EXPECT_FALSE(separate_traced.outcome.trace.empty());
  EXPECT_EQ(fused_traced.outcome.trace, separate_traced.outcome.trace);
  EXPECT_TRUE(fused_traced.image == separate.image) << "the traced run's image differs";
}

std::string geometry_name(const testing::TestParamInfo<Geometry>& info) {
  return std::to_string(info.param.cylinders) + "x" + std::to_string(info.param.heads) + "x" +
         std::to_string(info.param.sectors);
}

INSTANTIATE_TEST_SUITE_P(Scan, FusedJob,
                         testing::Values(Geometry{20, 2, 17}, Geometry{64, 4, 17},
                                         Geometry{615, 4, 17}, Geometry{40, 16, 63},
                                         Geometry{306, 4, 26}),
                         geometry_name);

}  // namespace
}  // namespace kbox::test
