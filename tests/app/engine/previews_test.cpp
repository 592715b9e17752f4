/*
 * Tests preview building against a track mastered once for the whole suite from stereo pink noise.
 * Fixture helpers build held parts, either the whole source or the source with its first frames
 * removed, and produce the full render of a frame range through the track's plan. The tests check
 * that build_preview and timed_preview give the same samples as that render, and that they refuse
 * selections that are empty, out of range or outside the held frames. Other tests cover the
 * loudness-matching gains and the pure helpers compare_channels and interleave_f32. The fixture's
 * static state is shared, so tests copy a track before changing it.
 */
#include "app/engine/previews.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/chain/preview.hpp"
#include "support/allocations.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

constexpr double kRate = 44100.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

// -11 LUFS integrated, a -1 dBTP ceiling and peak shaving. The same settings are used for every
// render, so their outputs can be compared.
Settings target() {
  Settings s;
  s.lufs_i = -11.0;
  s.ceiling_dbtp = -1.0;
  s.shave_peaks = true;
  return s;
}

// One short track mastered once for the whole suite.
class Previews : public testing::Test {
 protected:
  // Runs once per suite, so the costly mastering happens only once; the heap objects it creates
  // are deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    source_ = new AudioBuffer(
        test::stereo(test::pink_noise(0.2, kRate, 6.0, 3), test::pink_noise(0.15, kRate, 6.0, 4), kRate));
    auto made = render_track_master_quietly(*source_, target());
    ASSERT_TRUE(made.has_value()) << describe_chain_error(made.error());
    made_ = new MasterResult(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete made_;
    delete source_;
  }

  // A held part covering every frame of the source, from frame 0.
  static HeldPart whole_part() {
    HeldPart held;
    held.frames = count_frames(*source_);
    held.sample_rate = kRate;
    held.channel_count = 2;
    held.audio = *source_;
    return held;
  }
  // The track's frames from `start` on.
  static HeldPart part_from(std::uint64_t start) {
    // Erases the first `start` frames of each channel and records region_start, so a preview has
    // to map track frames onto the held frames.
    HeldPart held = whole_part();
    for (auto& channel : held.audio.channels) channel.erase(channel.begin(), channel.begin() + start);
    held.region_start = start;
    return held;
  }
  // The reference a preview must equal: the full render through the plan, packed for frames
  // [start, end).
  static std::vector<float> render_frames(std::uint64_t start, std::uint64_t end) {
    const AudioBuffer render = render_with_plan(*source_, track().plan);
    return interleave_f32(render.channels, start, end);
  }
  static const MasteredTrack& track() { return made_->track; }

  static AudioBuffer* source_;
  static MasterResult* made_;
};

AudioBuffer* Previews::source_ = nullptr;
MasterResult* Previews::made_ = nullptr;

TEST_F(Previews, TheMasterIsRenderedWithAThreeMillisecondLookahead) {
  // The same 3 ms lookahead must appear on both the track and its plan.
  EXPECT_EQ(track().lookahead_ms, 3.0);
  EXPECT_EQ(track().plan.lookahead_ms, 3.0);
  // Starting the counter at 0 means any nonzero value shows that progress was reported.
  ProgressWord progress{0};
  auto with_progress = render_track_master(*source_, target(), &progress);
  ASSERT_TRUE(with_progress.has_value());
  // Reporting progress must not change the mastered audio.
  EXPECT_EQ(with_progress->master.channels, made_->master.channels);
  EXPECT_NE(progress.load(), 0u);
}

TEST_F(Previews, AWholeHeldPartIsPreviewedFromTheWholeTrack) {
  const HeldPart held = whole_part();
  // 44444 frames, so 88888 interleaved samples over two channels.
  const std::uint64_t start = 12345, end = 56789;
  const auto samples = build_preview(held, track(), track().plan, start, end, false, std::nullopt);
  ASSERT_TRUE(samples.has_value()) << describe_chain_error(samples.error());
  const auto window = preview_window(track(), *source_, track().plan, start, end);
  ASSERT_TRUE(window.has_value());
  // preview_window returns only the selection, so its master is read from its frame 0.
  EXPECT_EQ(samples->master, interleave_f32(window->master.channels, 0, end - start));
  EXPECT_EQ(samples->master, render_frames(start, end));
  EXPECT_EQ(samples->input, interleave_f32(source_->channels, start, end));
  EXPECT_EQ(samples->sample_rate, kRate);
  EXPECT_EQ(samples->channels, 2u);
  EXPECT_EQ(samples->frames, end - start);
  EXPECT_EQ(samples->master.size(), 2 * (end - start));
  // From the start of the track: the whole track is there to read.
  EXPECT_TRUE(build_preview(held, track(), track().plan, 0, 1000, false, std::nullopt).has_value());
}

TEST_F(Previews, APartFromFrameOneIsPreviewedFromItsOwnFrames) {
  const HeldPart held = part_from(1);
  // A selection whose window begins at frame 0 is not in the held frames.
  const auto early = build_preview(held, track(), track().plan, 0, 1000, false, std::nullopt);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(std::holds_alternative<ChainError::WrongRegion>(early.error().kind));

  // Starting three blocks plus 100 frames in keeps the preview's reach inside held frames that
  // begin at frame 1.
  const std::uint64_t b = track().block_frames;
  const std::uint64_t start = 3 * b + 100, end = 3 * b + 5000;
  const auto samples = build_preview(held, track(), track().plan, start, end, false, std::nullopt);
  ASSERT_TRUE(samples.has_value()) << describe_chain_error(samples.error());
  EXPECT_EQ(samples->master, render_frames(start, end));
  EXPECT_EQ(samples->input, interleave_f32(source_->channels, start, end));
  EXPECT_EQ(samples->frames, end - start);
}

TEST_F(Previews, AWrongSelectionIsTheChainsRefusal) {
  const HeldPart held = whole_part();
  // Equal start and end is an empty selection; an end one frame past the held part is out of
  // range.
  const auto empty = build_preview(held, track(), track().plan, 500, 500, false, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(std::holds_alternative<ChainError::EmptySelection>(empty.error().kind));
  const auto timed = timed_preview(held, track(), track().plan, 0.0, 0, held.frames + 1, true);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(std::holds_alternative<ChainError::OutOfRange>(timed.error().kind));
}

TEST(PreviewGains, TheLouderSignalIsPlayedAtTheLoudnessOfTheOther) {
  struct Row {
    bool attenuate;
    std::optional<double> source, master;
    double input_db, master_db;
  };
  const double nan = std::nan("");
  // With attenuation on and both loudnesses finite, the louder signal is turned down by the
  // difference. For example, source -9 and master -12 give an input gain of -3 dB. Equal loudness,
  // attenuation off, a missing value, NaN or an infinity leaves both gains at 0.
  for (const Row& r : {
           Row{true, -9.0, -12.0, -3.0, 0.0},
           Row{true, -12.0, -9.0, 0.0, -3.0},
           Row{true, -10.0, -10.0, 0.0, 0.0},
           Row{false, -9.0, -12.0, 0.0, 0.0},
           Row{false, -12.0, -9.0, 0.0, 0.0},
           Row{true, std::nullopt, -9.0, 0.0, 0.0},
           Row{true, -12.0, std::nullopt, 0.0, 0.0},
           Row{true, -12.0, nan, 0.0, 0.0},
           Row{true, nan, -9.0, 0.0, 0.0},
           Row{true, -12.0, kInf, 0.0, 0.0},
           Row{true, -kInf, -9.0, 0.0, 0.0},
       }) {
    // 999 marks a missing loudness in the trace.
    SCOPED_TRACE(testing::Message() << r.attenuate << " S " << r.source.value_or(999) << " L "
                                    << r.master.value_or(999));
    const PreviewGains gains = preview_gains(r.attenuate, r.source, r.master);
    EXPECT_EQ(gains.input_db, r.input_db);
    EXPECT_EQ(gains.master_db, r.master_db);
  }
}

TEST_F(Previews, TheGainsComeFromTheSourceAndTheGivenOrPredictedLoudness) {
  // A copy, so the shared track stays unchanged for the other tests.
  MasteredTrack changed = track();
  changed.source_lufs = -12.0;
  const HeldPart held = whole_part();
  // A given master loudness of -9 against the source's -12 makes the master 3 dB louder, so it is
  // turned down by 3.
  const auto given = build_preview(held, changed, changed.plan, 1000, 2000, true, -9.0);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->input_gain_db, 0.0);
  EXPECT_EQ(given->master_gain_db, -3.0);
  const auto off = build_preview(held, changed, changed.plan, 1000, 2000, false, -9.0);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->master_gain_db, 0.0);
  const auto not_given = build_preview(held, changed, changed.plan, 1000, 2000, true, std::nullopt);
  ASSERT_TRUE(not_given.has_value());
  EXPECT_EQ(not_given->master_gain_db, 0.0);

  Plan plan = changed.plan;
  plan.predicted_lufs = -15.0;
  // timed_preview uses the plan's predicted -15 instead. Now the source is louder by 3, so the
  // input gain is -3. The samples still equal those of the -9 preview, because the gains are
  // returned separately.
  const auto timed = timed_preview(held, changed, plan, 0.25, 1000, 2000, true);
  ASSERT_TRUE(timed.has_value()) << describe_chain_error(timed.error());
  EXPECT_EQ(timed->samples.input_gain_db, -3.0);
  EXPECT_EQ(timed->samples.master_gain_db, 0.0);
  EXPECT_EQ(timed->plan.predicted_lufs, -15.0);
  EXPECT_EQ(timed->samples.master, given->master);
  EXPECT_EQ(timed->earlier_seconds, 0.25);
  EXPECT_GE(timed->render_seconds, 0.0);
  EXPECT_GE(timed->pack_seconds, 0.0);
  // The total includes the 0.25 seconds passed in as earlier time.
  EXPECT_GE(timed->total_seconds, 0.25);
}

TEST_F(Previews, APreviewEqualsTheRenderOfTheSameFrames) {
  const std::uint64_t start = 20000, end = 150000;
  // 130000 frames compared; an exact match shows as -inf dBFS.
  const auto comparison = compare_preview_with_render(*source_, track(), track().plan, start, end);
  ASSERT_TRUE(comparison.has_value()) << describe_chain_error(comparison.error());
  EXPECT_TRUE(comparison->identical);
  EXPECT_EQ(comparison->max_abs_diff, 0.0);
  EXPECT_EQ(comparison->max_diff_dbfs, -kInf);
  EXPECT_EQ(comparison->frames, end - start);

  // A start after the end counts as an empty selection.
  const auto refused = compare_preview_with_render(*source_, track(), track().plan, 10, 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<ChainError::EmptySelection>(refused.error().kind));
}

TEST(CompareChannels, LargestDifferenceAndShapes) {
  const Channels render = {{0.5, 0.25, -0.125}, {0.0, 0.0, 0.0}};
  Channels off_by = render;
  off_by[1][2] = 0.001;
  const RenderComparison one = compare_channels(off_by, render);
  EXPECT_FALSE(one.identical);
  EXPECT_EQ(one.max_abs_diff, 0.001);
  // 20·log10(0.001) = -60 dBFS.
  EXPECT_NEAR(one.max_diff_dbfs, -60.0, 1e-9);
  EXPECT_EQ(one.frames, 3u);

  const RenderComparison same = compare_channels(render, render);
  EXPECT_TRUE(same.identical);
  EXPECT_EQ(same.max_diff_dbfs, -kInf);

  struct Shape {
    const char* name;
    Channels preview, render;
    double max_abs_diff;
    std::uint64_t frames;
  };
  // Rows whose shapes differ report a difference of 1.0 and are not identical; the frame counts
  // expected for each shape are listed in the rows.
  for (const Shape& s :
       {Shape{"no channels on either side", {}, {}, 0.0, 0}, Shape{"no preview channels", {}, render, 1.0, 0},
        Shape{"channel counts differ", {render[0]}, render, 1.0, 3},
        Shape{"lengths differ", {render[0], {0.0, 0.0}}, render, 1.0, 3}}) {
    SCOPED_TRACE(s.name);
    const RenderComparison c = compare_channels(s.preview, s.render);
    EXPECT_EQ(c.max_abs_diff, s.max_abs_diff);
    EXPECT_EQ(c.identical, s.max_abs_diff == 0.0);
    EXPECT_EQ(c.frames, s.frames);
  }
}

TEST(CompareChannels, ADifferenceThatIsNotANumberIsNeverIdentical) {
  const Channels render = {{0.5, 0.25, -0.125}};
  const double nan = std::nan("");
  // A NaN anywhere makes the difference +inf, so the comparison is never reported as identical.
  for (const Channels& preview : {Channels{{nan, nan, nan}}, Channels{{0.5, nan, -0.125}}}) {
    const RenderComparison c = compare_channels(preview, render);
    EXPECT_FALSE(c.identical);
    EXPECT_EQ(c.max_abs_diff, kInf);
    EXPECT_EQ(c.max_diff_dbfs, kInf);
  }
  // A NaN in the render counts as much as one in the preview.
  const RenderComparison c = compare_channels(render, Channels{{0.5, 0.25, nan}});
  EXPECT_FALSE(c.identical);
  EXPECT_EQ(c.max_abs_diff, kInf);
}

TEST(InterleaveF32, FramesInOrderAsNearestFloats) {
  const Channels channels = {{1.0, 2.0, 0.1, 4.0}, {5.0, 6.0, 7.0, 1.0 / 3.0}};
  // Frames 1 to 3 (the end index is exclusive), interleaved per frame: 3 frames × 2 channels = 6
  // floats. 0.1 and 1/3 become their nearest floats.
  EXPECT_EQ(interleave_f32(channels, 1, 4), (std::vector<float>{2.0f, 6.0f, 0.1f, 7.0f, 4.0f, 1.0f / 3.0f}));
  EXPECT_TRUE(interleave_f32(channels, 2, 2).empty());
  EXPECT_TRUE(interleave_f32(channels, 0, 0).empty());
  EXPECT_TRUE(interleave_f32(Channels{}, 0, 4).empty());
}

TEST(InterleaveF32, AllocatesTheResultOnce) {
  const Channels channels(2, std::vector<double>(10000, 0.25));
  const std::uint64_t before = test::allocation_count();
  // 9000 frames × 2 channels = 18000 floats in a single allocation, so the result is sized before
  // it is filled.
  const std::vector<float> packed = interleave_f32(channels, 100, 9100);
  EXPECT_EQ(test::allocation_count() - before, 1u);
  EXPECT_EQ(packed.size(), 18000u);
}

}  // namespace
}  // namespace morva
