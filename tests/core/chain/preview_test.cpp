/*
 * Checks that a selection can be previewed by re-rendering only a window of the source instead of
 * the whole file. Each test masters a synthetic track once through make, asks window_for_selection
 * for the window, and gets the audio from preview_window or preview_region. That audio is compared
 * with the whole render: bit for bit under the track's own plan, and within a small tolerance at
 * another gain. Further tests cover the refusal messages, the byte count of the kept limiter
 * trace, and the loudness that limit_preview_at_gain predicts from that trace.
 */
#include "core/chain/preview.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/chain/replan.hpp"
#include "support/chain_fixtures.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// Noise with a slow level swing and loud bursts: the limiter works hard in places and rests in others.
AudioBuffer busy_track(double rate, double seconds, std::size_t channels, std::uint64_t seed) {
  // The 0.07 Hz sine swings the level between 0.03 and 0.33, and for the first 0.05 s of every 3.7
  // s the burst triples it, so one file gives the limiter both rest and heavy work.
  return test::noise_driven_mix(rate, seconds, channels, seed, 0.01, [](double t, double noise, double low) {
    const double swing = 0.15 * (1.2 + std::sin(kTwoPi * 0.07 * t));
    const double burst = std::fmod(t, 3.7) < 0.05 ? 3.0 : 1.0;
    return swing * burst * (0.5 * noise + 4.0 * low + 0.4 * std::sin(kTwoPi * 60.0 * t));
  });
}

// Targets shared by several tests. reference adds a sloped match curve applied at 0.7 and clipper
// turns clip_peaks on. Everything else stays fixed, so renders of the same kind repeat.
Settings target(bool reference, bool clipper) {
  Settings s;
  s.band_share_db = std::array<double, 3>{-2.0, -5.0, -10.0};
  s.low_band_width_db = -12.0;
  s.top_ratio_db = -8.0;
  s.lufs_i = -11.0;
  s.ceiling_dbtp = -1.0;
  s.shave_peaks = true;
  s.clip_peaks = clipper;
  s.share_estimator = 1;
  if (reference) {
    s.match_reference = test::sloped_reference(-12.0, -0.3);
    s.match_amount = 0.7;
  }
  return s;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Made {
  AudioBuffer source;
  MasterResult result;
};

// The fixed seed 17 makes each call with the same arguments give the same source and master; the
// master is kept so previews can be compared with slices of it.
Made make(double rate, double seconds, std::size_t channels, const Settings& settings) {
  AudioBuffer source = busy_track(rate, seconds, channels, 17);
  auto made = master_track_quietly(source, settings, 3.0);
  EXPECT_TRUE(made.has_value());
  return Made{std::move(source), std::move(*made)};
}

TEST(Preview, SamePlanEqualsTheWholeRenderBitForBit) {
  struct Kind {
    const char* name;
    bool reference, clipper;
    std::size_t channels;
  };
  // Four chains: a plain profile target, a reference match, the clipper on, and the clipper on a
  // mono file.
  for (const Kind kind : {Kind{"profile", false, false, 2}, Kind{"reference", true, false, 2},
                          Kind{"clipper", false, true, 2}, Kind{"mono", false, true, 1}}) {
    SCOPED_TRACE(kind.name);
    const Made m = make(44100.0, 25.0, kind.channels, target(kind.reference, kind.clipper));
    const MasteredTrack& track = m.result.track;
    const std::uint64_t frames = track.frames;
    const std::uint64_t b = track.block_frames;
    // Selections that start at frame 0, straddle the first block edge, span several blocks, end at
    // the file end, hold only the last frame, hold one frame starting exactly on a block edge, and
    // cover almost the whole file.
    const std::pair<std::uint64_t, std::uint64_t> selections[] = {
        {0, 1000},          {b - 10, b + 10},      {5 * b + 123, 9 * b}, {frames - 5000, frames}, {frames - 1, frames},
        {7 * b, 7 * b + 1}, {12345, frames - 777},
    };
    for (const auto& [start, end] : selections) {
      SCOPED_TRACE(testing::Message() << "[" << start << ", " << end << ")");
      auto preview = preview_window(track, m.source, track.plan, start, end);
      ASSERT_TRUE(preview.has_value()) << describe_chain_error(preview.error());
      // Under the track's own plan the window starts at the block edge at or before start, so the
      // run-up is start mod block; for the selection starting at 7b it is 0.
      EXPECT_EQ(preview->run_up_frames, start % b);
      for (std::size_t c = 0; c < kind.channels; ++c) {
        const auto& whole = m.result.master.channels[c];
        const std::vector<double> span(whole.begin() + static_cast<std::ptrdiff_t>(start),
                                       whole.begin() + static_cast<std::ptrdiff_t>(end));
        // The preview holds only the selection, with the run-up dropped, so it lines up index for
        // index with the slice of the whole master.
        ASSERT_TRUE(same_bits(preview->master.channels[c], span)) << "channel " << c;
      }
      // A region holding just the window gives the same.
      const auto [w, e] = window_for_selection(track, track.plan, start, end);
      AudioBuffer region{{}, m.source.sample_rate};
      for (const auto& channel : m.source.channels) {
        region.channels.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(w),
                                     channel.begin() + static_cast<std::ptrdiff_t>(e));
      }
      // preview_region receives only the window's frames plus their absolute first frame w, and
      // must give the same output as preview_window given the full source.
      auto from_region = preview_region(track, region, w, track.plan, start, end);
      ASSERT_TRUE(from_region.has_value()) << describe_chain_error(from_region.error());
      EXPECT_EQ(from_region->master.channels, preview->master.channels);
    }
  }
}

// Long passages the limiter works hard on, a quiet stretch between them: the same stages at another
// gain restart a fresh limiter 20 s ahead of the selection, and it must settle onto the whole
// render's gain curve by then.
TEST(Preview, AnotherGainStaysCloseToAWholeRenderAtThatGain) {
  const double rate = 44100.0;
  AudioBuffer source = busy_track(rate, 70.0, 2, 41);
  for (auto& channel : source.channels) {
    for (std::size_t i = 0; i < channel.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      // Source levels are 3.0 up to 30 s, 0.05 from 30 to 40 s and 2.5 after. The selections at 31
      // and 40.2 s start just after a switch, and the one at 55 s lies deep inside the second loud
      // passage.
      const double level = t < 30.0 ? 3.0 : (t < 40.0 ? 0.05 : 2.5);  // loud, quiet, loud
      channel[i] *= level;
    }
  }
  Settings settings = target(false, false);
  settings.lufs_i = -8.0;  // far into the limiter
  auto made = master_track_quietly(source, settings, 3.0);
  ASSERT_TRUE(made.has_value());
  const MasteredTrack& track = made->track;
  double largest = 0.0;
  // A single offset of +1.5 dB over the analysed plan's gain.
  for (const double delta : {1.5}) {
    Plan plan = track.plan;
    plan.gain_db += delta;
    // The whole-file render at the shifted gain is what each preview must approximate.
    const AudioBuffer whole = render_with_plan(source, plan);
    for (const double from : {31.0, 40.2, 55.0}) {
      const std::uint64_t start = static_cast<std::uint64_t>(from * rate), end = start + 5 * 44100;
      auto preview = preview_window(track, source, plan, start, end);
      ASSERT_TRUE(preview.has_value());
      // A gain change needs limiter history, so the window starts ahead of the selection and the
      // run-up is non-zero.
      EXPECT_GT(preview->run_up_frames, 0u);
      for (std::size_t c = 0; c < 2; ++c) {
        for (std::uint64_t i = start; i < end; ++i) {
          largest = std::max(largest, std::fabs(preview->master.channels[c][i - start] - whole.channels[c][i]));
        }
      }
    }
  }
  std::printf("preview at another gain: largest difference from the whole render %.3g\n", largest);
  // The printed figure shows how closely the fresh limiter settles; the bound is 1e-9 in sample
  // value.
  EXPECT_LT(largest, 1e-9);
}

TEST(Preview, OtherStagesStartFreshTwentySecondsAhead) {
  const Made m = make(44100.0, 30.0, 2, target(false, false));
  const MasteredTrack& track = m.result.track;
  Plan other = track.plan;
  other.multiband->gain_mid_db += 0.5;
  // Changing a multiband gain needs a 20 s run-up, so a selection at 10 s clamps the window start
  // to frame 0.
  EXPECT_EQ(window_for_selection(track, other, 10 * 44100, 11 * 44100).first, 0u);
  // 25 s + 7 minus 20 s gives 5 s + 7 exactly, with no rounding.
  EXPECT_EQ(window_for_selection(track, other, 25 * 44100 + 7, 26 * 44100).first, 5 * 44100 + 7);
  Plan gain = track.plan;
  gain.gain_db -= 1.0;
  // A gain-only change lands on 5 s, 7 frames before the unrounded 20 s point.
  EXPECT_EQ(window_for_selection(track, gain, 25 * 44100 + 7, 26 * 44100).first, 5 * 44100);
  // With the track's own plan a selection at 2.5 s starts its window at 2 s (88200), with no 20 s
  // run-up.
  EXPECT_EQ(window_for_selection(track, track.plan, 2 * 44100 + 22050, 3 * 44100).first, 88200u);
  auto preview = preview_window(track, m.source, other, 25 * 44100, 26 * 44100);
  ASSERT_TRUE(preview.has_value());
  // The returned audio covers only the 1 s selection; the 20 s run-up is not included.
  EXPECT_EQ(preview->master.channels[0].size(), 44100u);
}

TEST(Preview, Refusals) {
  const Made m = make(44100.0, 6.0, 2, target(false, false));
  const MasteredTrack& track = m.result.track;
  const Plan& plan = track.plan;
  auto message = [&](const std::expected<PreviewRender, ChainError>& r) {
    return r ? std::string("accepted") : describe_chain_error(r.error());
  };
  // A selection is the half-open range [start, end), so an end equal to or below start is empty.
  EXPECT_EQ(message(preview_window(track, m.source, plan, 100, 100)), "empty selection [100, 100)");
  EXPECT_EQ(message(preview_window(track, m.source, plan, 100, 99)), "empty selection [100, 99)");
  // One frame past the file end is refused; an end equal to frames is accepted, as the bit-for-bit
  // test shows.
  EXPECT_EQ(message(preview_window(track, m.source, plan, 0, track.frames + 1)),
            fmt::format("selection ends at frame {} of a {}-frame file", track.frames + 1, track.frames));
  AudioBuffer mono{{m.source.channels[0]}, 44100.0};
  EXPECT_EQ(message(preview_window(track, mono, plan, 0, 10)),
            "the analysis is of a 2-channel file and this buffer has 1");
  // The same frames at another rate are reported as a different file, naming the frame count and
  // the new rate.
  AudioBuffer other_rate = m.source;
  other_rate.sample_rate = 48000.0;
  EXPECT_EQ(message(preview_window(track, other_rate, plan, 0, 10)),
            fmt::format("the analysis is of a different file ({} frames at 48000 Hz)", track.frames));
  // The ceiling and the lookahead are fixed by the analysis, so a plan changing either is refused
  // rather than previewed.
  Plan ceiling = plan;
  ceiling.settings.ceiling_dbtp = -2.0;
  EXPECT_EQ(message(preview_window(track, m.source, ceiling, 0, 10)),
            "`ceiling_dbtp` is not a replan input: changing it needs a new analysis");
  Plan lookahead = plan;
  lookahead.lookahead_ms = 4.0;
  EXPECT_EQ(message(preview_window(track, m.source, lookahead, 0, 10)),
            "`lookahead_ms` is not a replan input: changing it needs a new analysis");

  const std::uint64_t start = 2 * 44100 + 5, end = 3 * 44100;
  const auto [w, e] = window_for_selection(track, plan, start, end);
  auto region_of = [&](std::uint64_t from, std::uint64_t to) {
    AudioBuffer region{{}, 44100.0};
    for (const auto& channel : m.source.channels) {
      region.channels.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(from),
                                   channel.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return region;
  };
  // The region must be exactly the window. Starting one frame late or ending one frame early are
  // both refused, and the message gives both ranges.
  EXPECT_EQ(message(preview_region(track, region_of(w + 1, e), w + 1, plan, start, end)),
            fmt::format("the region [{}, {}) is not the window [{}, {}) this preview needs", w + 1, e, w, e));
  EXPECT_EQ(message(preview_region(track, region_of(w, e - 1), w, plan, start, end)),
            fmt::format("the region [{}, {}) is not the window [{}, {}) this preview needs", w, e - 1, w, e));
}

TEST(CachedBytes, CountsTheTrace) {
  const Made m = make(44100.0, 4.0, 2, target(false, false));
  const MasteredTrack& track = m.result.track;
  ASSERT_TRUE(track.trace.has_value());
  // Four bytes per cached value: two trace channels of frames values each, plus the gain
  // requirement. The make here is stereo.
  EXPECT_EQ(cached_bytes(track), 4 * (2 * track.frames + track.trace->gain_requirement.size()));
  // The gain requirement is longer than the file by the limiter latency.
  EXPECT_EQ(track.trace->gain_requirement.size(), track.frames + track.limiter_latency_frames);
  MasteredTrack without = track;
  without.trace.reset();
  // A track with its trace dropped reports nothing cached.
  EXPECT_EQ(cached_bytes(without), 0u);
}

TEST(LimitPreviewAtGain, AgreesWithARealLimiterRender) {
  const Made m = make(44100.0, 12.0, 2, target(false, false));
  const MasteredTrack& track = m.result.track;
  const LimiterTrace& trace = *track.trace;
  // Rebuild the staged audio from the trace and limit it for real at another gain.
  AudioBuffer staged{{}, 44100.0};
  for (const auto& channel : trace.audio) staged.channels.emplace_back(channel.begin(), channel.end());
  // Offsets from -2 dB to +3 dB around the gain the trace was recorded at, including no change.
  for (const double delta : {-2.0, 0.0, 1.0, 3.0}) {
    const double gain = trace.trace_gain_db + delta;
    // limit_preview_at_gain predicts integrated loudness from the trace alone. The real limiter
    // run on the same staged audio, measured by the EBU R128 oracle, must agree within 0.02 LU.
    const auto simulated = limit_preview_at_gain(trace, track.settings.ceiling_dbtp, 3.0, 44100.0, gain);
    const LimitedChannels real =
        run_limiter_stage(staged, track.settings.ceiling_dbtp, gain, 3.0, false, nullptr, nullptr);
    const test::Ebur128Figures oracle = test::ebur128_measure(real.channels, 44100.0);
    ASSERT_TRUE(simulated && oracle.integrated);
    EXPECT_NEAR(*simulated, *oracle.integrated, 0.02) << delta;
  }
}

}  // namespace
}  // namespace morva
