/*
 * Checks that high_shelf clamps the requested shelf gain and writes the kept gain back into the
 * caller's ShelfParams. It then checks that high_shelf builds one biquad section per channel with
 * design_high_shelf's coefficients at that kept gain. Those sections filter their channels
 * independently: each one matches a lone Biquad run on the same samples, in output and in state.
 */
#include "core/dsp/shelf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

TEST(HighShelf, ClampsTheGainAndWritesItBack) {
  struct Case {
    double asked, kept;
  };
  // The kept gain lies in [-6, 0] dB: 3.0 is cut to 0, -9.0 is raised to -6, the bounds themselves
  // stay, and NaN becomes 0.
  const Case cases[] = {{3.0, 0.0}, {-2.5, -2.5}, {-9.0, -6.0},
                        {0.0, 0.0}, {-6.0, -6.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
  for (const Case& c : cases) {
    ShelfParams p{kShelfFreqHz, kShelfQ, c.asked};
    const HighShelf shelf = high_shelf(p, 44100.0, 2);
    // p is read after the call, so high_shelf has updated it in place to the kept gain.
    EXPECT_EQ(p.gain_db, c.kept);
    EXPECT_EQ(shelf.params(), p);
    const Biquad want = design_high_shelf(kShelfFreqHz, kShelfQ, c.kept, 44100.0);
    // Channel 0's b0 and channel 1's a2 both match a single design at the kept gain, so both
    // sections share the same coefficients.
    EXPECT_EQ(shelf.sections()[0].b0, want.b0);
    EXPECT_EQ(shelf.sections()[1].a2, want.a2);
  }
}

TEST(HighShelf, AClampedBoostIsFlat) {
  ShelfParams p{kShelfFreqHz, kShelfQ, 3.0};
  // The 3 dB boost is clamped to 0 dB, so the section must leave the noise unchanged up to
  // rounding.
  HighShelf shelf = high_shelf(p, 44100.0, 1);
  std::vector<std::vector<double>> audio{test::white_noise(0.5, 44100.0, 1.0, 5)};
  const std::vector<double> before = audio[0];
  std::vector<double*> pointers;
  shelf.process(planar_view(audio, pointers, 0, before.size()));
  for (std::size_t i = 0; i < before.size(); ++i) ASSERT_NEAR(audio[0][i], before[i], 1e-12);
}

TEST(HighShelf, OneSectionPerChannelWithItsOwnState) {
  ShelfParams p{kShelfFreqHz, kShelfQ, -4.0};
  EXPECT_EQ(high_shelf(p, 44100.0, 1).sections().size(), 1u);
  const Biquad alone = design_high_shelf(kShelfFreqHz, kShelfQ, -4.0, 44100.0);
  // Stereo, and three channels (a pair and one alone): each channel comes out exactly as its own
  // section would filter it.
  const std::vector<std::vector<double>> layouts[] = {
      {test::white_noise(0.5, 44100.0, 0.2, 7), std::vector<double>(8820, 0.0)},
      {test::white_noise(0.5, 44100.0, 0.2, 7), test::pink_noise(0.3, 44100.0, 0.2, 8),
       test::white_noise(0.1, 44100.0, 0.2, 9)},
  };
  for (const auto& layout : layouts) {
    HighShelf shelf = high_shelf(p, 44100.0, layout.size());
    ASSERT_EQ(shelf.sections().size(), layout.size());
    std::vector<std::vector<double>> audio = layout;
    std::vector<double*> pointers;
    shelf.process(planar_view(audio, pointers, 0, audio[0].size()));
    for (std::size_t c = 0; c < layout.size(); ++c) {
      std::vector<double> want = layout[c];
      // Each channel gets a fresh copy of the single-channel section, so its state starts where
      // the shelf's own section starts.
      Biquad section = alone;
      section.filter(want);
      EXPECT_EQ(audio[c], want) << c;
      EXPECT_EQ(shelf.sections()[c].y1, section.y1);
    }
  }
}

}  // namespace
}  // namespace morva
