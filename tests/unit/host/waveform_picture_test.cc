// The waveform picture: a VCD read back into levels, and lanes drawn at the
// heights and in the colours their levels say.
#include "host/waveform_picture.h"

#include <gtest/gtest.h>

namespace kbox::host {
namespace {

// d0 high from 10 to 30 us, the other data lines low; all unknown from 40.
const char* VCD =
    "$timescale 1 us $end\n"
    "$scope module lpt_378 $end\n"
    "$var wire 1 ! d0 $end\n$var wire 1 \" d1 $end\n$var wire 1 # d2 $end\n"
    "$var wire 1 $ d3 $end\n$var wire 1 % d4 $end\n$var wire 1 & d5 $end\n"
    "$var wire 1 ' d6 $end\n$var wire 1 ( d7 $end\n"
    "$upscope $end\n$scope module lpt_278 $end\n$var wire 1 ) d0 $end\n$upscope $end\n"
    "$enddefinitions $end\n"
    "#0\n$dumpvars\n0!\n0\"\n0#\n0$\n0%\n0&\n0'\n0(\n1)\n$end\n"
    "#10\n1!\n#30\n0!\n#40\n$dumpoff\nx!\nx\"\nx#\nx$\nx%\nx&\nx'\nx(\nx)\n$end\n#50\n";

TEST(WaveformPicture, LevelsAndEdges) {
  const std::optional<Waveform> wave = read_waveform(VCD);
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->first_us, 0u);
  EXPECT_EQ(wave->last_us, 50u);
  // Of two signals of one name, the first scope's.
  const std::pair<uint64_t, char> expected[] = {{0, '0'}, {9, '0'}, {10, '1'}, {29, '1'},
                                                {30, '0'}, {40, 'x'}, {45, 'x'}};
  for (const auto& [t, level] : expected) EXPECT_EQ(wave->level("d0", t), level) << t;
  EXPECT_EQ(wave->level("d9", 0), 'x');
  EXPECT_EQ(wave->rising_edge("d0", 1), 10u);
  EXPECT_EQ(wave->rising_edge("d0", 2), std::nullopt);
  EXPECT_FALSE(read_waveform("no waveform"));
}

TEST(WaveformPicture, LanesAtTheirLevels) {
  const Waveform wave = *read_waveform(VCD);
  const Picture p = render_waveform(wave, "t", {{"p", 0, 50, {"d0", "d7-d0"}}});
  ASSERT_EQ(p.width, WAVE_PICTURE_WIDTH);
  // Under the title (4 + 16 + 8) and the panel's (16 + 4), the first lane:
  // its high line 3 pixels down, its low line 16; the plot starts at 136.
  const unsigned lane = 4 + 16 + 8 + 16 + 4, plot = 136, width = WAVE_PICTURE_WIDTH - plot - 8;
  // The first column that starts at `t`.
  auto x_at = [&](uint64_t t) { return plot + static_cast<unsigned>((t * width + 49) / 50); };
  const uint8_t green = 10, red = 12, black = 0, cyan = 11;
  EXPECT_EQ(p.at(x_at(5), lane + 16), green);
  EXPECT_EQ(p.at(x_at(5), lane + 3), black);
  EXPECT_EQ(p.at(x_at(20), lane + 3), green);
  EXPECT_EQ(p.at(x_at(20), lane + 16), black);
  EXPECT_EQ(p.at(x_at(10), lane + 9), green);  // the edge
  EXPECT_EQ(p.at(x_at(45), lane + 9), red);    // unknown
  // The bus: its two lines, cyan while known, red while not.
  EXPECT_EQ(p.at(x_at(25) + 20, lane + 20 + 3), cyan);
  EXPECT_EQ(p.at(x_at(45), lane + 20 + 16), red);
}

}  // namespace
}  // namespace kbox::host
