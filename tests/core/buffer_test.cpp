/*
 * Checks the shape helpers of AudioBuffer. count_frames and is_buffer_empty report no frames both
 * when there are no channels and when the channels are empty. mono_mix averages all channels over
 * the frames from start up to end. It returns nothing when end is not past start and throws
 * std::logic_error when a channel is too short for the range.
 */
#include "core/buffer.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(AudioBufferShape, EmptyBuffersHaveNoFrames) {
  const AudioBuffer none{{}, 44100.0};
  const AudioBuffer empty_first{{{}, {}}, 44100.0};
  for (const AudioBuffer& b : {none, empty_first}) {
    EXPECT_EQ(count_frames(b), 0u);
    EXPECT_TRUE(is_buffer_empty(b));
    EXPECT_TRUE(mono_mix(b, 0, 0).empty());
  }
  const AudioBuffer one{{{0.5}}, 44100.0};
  EXPECT_EQ(count_frames(one), 1u);
  EXPECT_FALSE(is_buffer_empty(one));
}

TEST(MonoMix, WeighsEveryChannelEqually) {
  const AudioBuffer mono{{{0.25, -0.5, 1.5}}, 48000.0};
  EXPECT_EQ(mono_mix(mono, 0, 3), (std::vector<double>{0.25, -0.5, 1.5}));

  const AudioBuffer opposite{{{1.0, 1.0, 1.0}, {-1.0, -1.0, -1.0}}, 48000.0};
  EXPECT_EQ(mono_mix(opposite, 0, 3), (std::vector<double>{0.0, 0.0, 0.0}));

  const AudioBuffer three{{{0.3, 0.6}, {0.3, 0.0}, {0.3, 0.9}}, 48000.0};
  const std::vector<double> mix = mono_mix(three, 1, 2);
  ASSERT_EQ(mix.size(), 1u);
  // Only frame 1 is mixed: the three channels hold 0.6, 0.0 and 0.9 there, and these are averaged
  // with equal weight.
  EXPECT_EQ(mix[0], (0.6 + 0.0 + 0.9) / 3.0);
}

TEST(MonoMix, EmptyWhenEndIsNotPastStart) {
  const AudioBuffer b{{{0.1, 0.2, 0.3}}, 44100.0};
  EXPECT_TRUE(mono_mix(b, 2, 2).empty());
  EXPECT_TRUE(mono_mix(b, 3, 1).empty());
}

TEST(MonoMix, ShortChannelIsAnInternalError) {
  const AudioBuffer broken{{{0.1, 0.2, 0.3}, {0.1}}, 44100.0};
  // The second channel holds one frame, short of the three requested.
  EXPECT_THROW(mono_mix(broken, 0, 3), std::logic_error);
}

}  // namespace
}  // namespace morva
