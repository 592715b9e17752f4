#include "core/chain/master.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <random>
#include <thread>
#include <vector>

#include "core/analysis/loudness.hpp"
#include "core/analysis/truepeak.hpp"
#include "core/chain/stages.hpp"
#include "support/executors.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using test::ThreadPerTask;

// A short synthetic mix: kick (a falling sine with a fast decay), a bass line, a chord of tones, hats
// (short noise bursts) and a noise bed whose level moves, so the limiter and the loudness gate have work.
std::vector<double> synth_channel(double rate, double seconds, std::uint64_t seed, double level, double pan) {
  const std::size_t n = static_cast<std::size_t>(seconds * rate);
  std::vector<double> x(n, 0.0);
  std::mt19937_64 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double beat = 0.5;  // seconds
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double in_beat = std::fmod(t, beat);
    const double kick =
        std::sin(kTwoPi * (45.0 + 120.0 * std::exp(-in_beat * 30.0)) * in_beat) * std::exp(-in_beat * 8.0);
    const double bass = 0.35 * std::sin(kTwoPi * 55.0 * t) * (0.6 + 0.4 * std::sin(kTwoPi * 0.25 * t));
    const double chord = 0.12 * (std::sin(kTwoPi * 220.0 * t) + std::sin(kTwoPi * 277.18 * t + pan) +
                                 std::sin(kTwoPi * 329.63 * t + 2 * pan));
    const double in_hat = std::fmod(t + beat / 2, beat / 2);
    const double hat = 0.2 * noise(random) * std::exp(-in_hat * 60.0);
    const double bed = 0.05 * noise(random) * (1.0 + std::sin(kTwoPi * 0.1 * t));
    const double section = t < seconds * 0.3 ? 0.3 : 1.0;  // a quiet opening
    x[i] = level * section * (kick * (1.0 - 0.2 * pan) + bass + chord + hat + bed);
  }
  return x;
}

AudioBuffer synth_mix(double rate, double seconds, std::size_t channels, double level, std::uint64_t seed) {
  AudioBuffer audio;
  audio.sample_rate = rate;
  for (std::size_t c = 0; c < channels; ++c) {
    audio.channels.push_back(synth_channel(rate, seconds, seed + c, level, static_cast<double>(c) * 0.3));
  }
  return audio;
}

Settings profile_like(double lufs, double ceiling) {
  Settings s;
  s.band_share_db = std::array<double, 3>{-2.5, -5.0, -9.0};
  s.low_band_width_db = -15.0;
  s.top_ratio_db = -9.0;
  s.lufs_i = lufs;
  s.ceiling_dbtp = ceiling;
  s.match_amount = 0.0;
  s.match_limit_scale = 1.0;
  s.shave_peaks = true;
  s.clip_when_needed = true;
  s.share_estimator = 1;
  return s;
}

double true_peak_of(const AudioBuffer& audio) { return true_peak_dbtp(audio.channels, audio.sample_rate); }

struct LandingCase {
  double rate;
  std::size_t channels;
  double level;  // of the source
  double lufs;
  double ceiling;
};

TEST(MasterTrack, LandsTheTargetUnderTheCeiling) {
  const LandingCase cases[] = {
      {44100.0, 2, 0.3, -14.0, -1.0}, {44100.0, 2, 0.05, -9.0, -0.3}, {48000.0, 1, 0.3, -16.0, -2.0},
      {48000.0, 2, 0.9, -8.0, -0.1},  {96000.0, 2, 0.2, -12.0, -1.0}, {44100.0, 2, 0.01, -11.0, -0.5},
  };
  for (const LandingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, level " << c.level << ", " << c.lufs
                                    << " LUFS under " << c.ceiling << " dBTP");
    const AudioBuffer source = synth_mix(c.rate, 16.0, c.channels, c.level, 7);
    auto made = master_track_quietly(source, profile_like(c.lufs, c.ceiling), 3.0);
    ASSERT_TRUE(made.has_value()) << describe_chain_error(made.error());
    const AudioBuffer& master = made->master;
    ASSERT_EQ(master.channels.size(), source.channels.size());
    for (const auto& channel : master.channels) ASSERT_EQ(channel.size(), source.channels[0].size());
    EXPECT_EQ(master.sample_rate, c.rate);
    EXPECT_LE(true_peak_of(master), c.ceiling);
    if (made->track.search.reached) {
      const test::Ebur128Figures oracle = test::ebur128_measure(master.channels, c.rate);
      ASSERT_TRUE(oracle.integrated.has_value());
      EXPECT_NEAR(*oracle.integrated, c.lufs, 0.2);
    }
    if (c.lufs <= -11.0) {
      EXPECT_TRUE(made->track.search.reached) << "this material is within reach";
    }
  }
}

TEST(MasterTrack, IsDeterministicAndItsPlanRendersTheSameBits) {
  const AudioBuffer source = synth_mix(44100.0, 12.0, 2, 0.3, 3);
  Settings settings = profile_like(-10.0, -1.0);
  auto first = master_track_quietly(source, settings, 3.0);
  auto second = master_track_quietly(source, settings, 3.0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->master.channels, second->master.channels);
  const AudioBuffer again = render_with_plan(source, first->track.plan);
  EXPECT_EQ(again.channels, first->master.channels);
  EXPECT_EQ(render_with_plan(source, first->track.plan).channels, again.channels);
}

// The make and a re-render on many threads give what one thread gives, bit for bit: the master, the search's
// points, the trace and the source's figures; with and without the clip-when-needed retry, mono and stereo.
TEST(MasterTrack, ManyThreadsGiveTheBitsOfOne) {
  struct Case {
    std::size_t channels;
    double lufs;
  };
  for (const Case c : {Case{2, -12.0}, Case{2, -5.0}, Case{1, -14.0}}) {
    const AudioBuffer source = synth_mix(44100.0, 10.0, c.channels, 0.3, 6);
    const Settings settings = profile_like(c.lufs, -1.0);
    ThreadPerTask many;
    auto one = master_track_quietly(source, settings, 3.0, one_thread_executor());
    auto parallel = master_track_quietly(source, settings, 3.0, many);
    ASSERT_TRUE(one && parallel);
    EXPECT_EQ(parallel->master.channels, one->master.channels) << c.lufs;
    EXPECT_EQ(parallel->track.search.gain_points, one->track.search.gain_points);
    EXPECT_EQ(parallel->track.search.master_lufs, one->track.search.master_lufs);
    EXPECT_EQ(parallel->track.source_lufs, one->track.source_lufs);
    EXPECT_EQ(parallel->track.loudest_start, one->track.loudest_start);
    EXPECT_EQ(parallel->track.loudest_end, one->track.loudest_end);
    EXPECT_EQ(parallel->track.source_waveform.peaks, one->track.source_waveform.peaks);
    ASSERT_EQ(parallel->track.trace.has_value(), one->track.trace.has_value());
    if (one->track.trace) {
      EXPECT_EQ(parallel->track.trace->band_energies, one->track.trace->band_energies);
      EXPECT_EQ(parallel->track.trace->audio, one->track.trace->audio);
      EXPECT_EQ(parallel->track.trace->gain_requirement, one->track.trace->gain_requirement);
    }

    Plan quieter = one->track.plan;
    quieter.settings.lufs_i -= 1.0;
    quieter.gain_db -= 1.0;
    auto rendered_one = render_master(one->track, source, quieter, one_thread_executor());
    auto rendered_many = render_master(one->track, source, quieter, many);
    ASSERT_TRUE(rendered_one && rendered_many);
    EXPECT_EQ(rendered_many->master.channels, rendered_one->master.channels);
    EXPECT_EQ(rendered_many->track.search.gain_points, rendered_one->track.search.gain_points);
  }
}

// The limiter pass measures its peaks ahead on many threads (every frame exactly when traced, the quick bound
// and the frames it does not settle when not): its output, its requirement and the limiters it keeps to resume
// from, counters included, are those of one thread, on tracks shorter than the measure's reach, of a whole
// number of blocks and of a ragged one. Two threads measure one block ahead of the one limited, three two
// blocks, eight seven.
TEST(MasterTrack, LimiterOnManyThreadsGivesTheBitsOfOne) {
  for (const double seconds : {0.0005, 4.0, 9.3}) {
    for (const std::size_t channels : {std::size_t{1}, std::size_t{2}}) {
      for (const std::size_t threads : {std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
        for (const bool traced : {true, false}) {
          SCOPED_TRACE(testing::Message()
                       << seconds << " s, " << channels << " channels, " << threads << " threads, traced " << traced);
          const AudioBuffer staged = synth_mix(44100.0, seconds, channels, 0.3, 7);
          ThreadPerTask many(threads);
          std::vector<Limiter> one_checkpoints;
          std::vector<Limiter> many_checkpoints;
          const LimitedChannels one =
              run_limiter_stage(staged, -1.0, 9.0, 3.0, traced, &one_checkpoints, nullptr, one_thread_executor(), true);
          const LimitedChannels parallel =
              run_limiter_stage(staged, -1.0, 9.0, 3.0, traced, &many_checkpoints, nullptr, many, true);
          EXPECT_EQ(one.trace.empty(), !traced);
          EXPECT_EQ(parallel.channels, one.channels);
          EXPECT_EQ(parallel.trace, one.trace);
          // The loudness measured behind the pass is the whole output's.
          EXPECT_EQ(one.lufs, integrated_loudness(one.channels, 44100.0));
          EXPECT_EQ(parallel.lufs, one.lufs);
          ASSERT_EQ(many_checkpoints.size(), one_checkpoints.size());
          // Resumed from the last checkpoint, both limiters give the same bits over the last block.
          if (one_checkpoints.empty()) continue;
          EXPECT_EQ(many_checkpoints.back().bound_frames(), one_checkpoints.back().bound_frames());
          EXPECT_EQ(many_checkpoints.back().exact_frames(), one_checkpoints.back().exact_frames());
          const auto block = static_cast<std::size_t>(chain_block_frames(44100.0));
          const std::size_t start = (one_checkpoints.size() - 1) * block;
          std::vector<std::vector<double>> a = staged.channels;
          std::vector<std::vector<double>> b = staged.channels;
          std::vector<double*> pa;
          std::vector<double*> pb;
          const std::size_t n = a[0].size() - start;
          GainTrace ta;
          GainTrace tb;
          one_checkpoints.back().process(planar_view(a, pa, start, n), &ta);
          many_checkpoints.back().process(planar_view(b, pb, start, n), &tb);
          EXPECT_EQ(a, b);
          EXPECT_EQ(ta.required_gain, tb.required_gain);
        }
      }
    }
  }
}

// The three-band stage splits each block beside the combination of the one before: on many threads its output
// (and a pair's loudness) is that of one, and every processor it keeps resumes to the same bits, with and without the
// shaver (whose latency shifts the output), on tracks shorter than a block, of whole blocks and of a ragged end.
TEST(MasterTrack, ThreeBandStageOnManyThreadsGivesTheBitsOfOne) {
  const auto block = static_cast<std::size_t>(chain_block_frames(44100.0));
  for (const double seconds : {0.3, 3.0, 3.7}) {
    for (const std::size_t channels : {std::size_t{1}, std::size_t{2}}) {
      for (const bool shave : {false, true}) {
        SCOPED_TRACE(testing::Message() << seconds << " s, " << channels << " channels, shaver " << shave);
        const AudioBuffer staged = synth_mix(44100.0, seconds, channels, 0.5, 11);
        MultibandParams params{std::nullopt, 250.0, 2000.0, 2.0, -1.5, 3.0};
        if (shave) params.shaver = ShaverParams{-12.0, 1.5, 50.0, 10.0, 5.0};
        std::vector<Multiband> one_checkpoints;
        std::vector<Multiband> many_checkpoints;
        ThreadPerTask many(2);
        const AudioBuffer one = run_multiband_stage(staged, params, &one_checkpoints, one_thread_executor());
        std::optional<StagedLoudness> loudness;
        const AudioBuffer parallel = run_multiband_stage(staged, params, &many_checkpoints, many, &loudness);
        EXPECT_EQ(parallel.channels, one.channels);
        // A pair's output is measured a block behind the stage: the loudness is the whole output's.
        ASSERT_EQ(loudness.has_value(), channels == 2);
        if (loudness) {
          EXPECT_EQ(loudness->lufs, integrated_loudness(one.channels, 44100.0));
        }
        ASSERT_EQ(many_checkpoints.size(), one_checkpoints.size());
        ASSERT_EQ(one_checkpoints.size(), (staged.channels[0].size() + block - 1) / block);
        for (std::size_t k = 0; k < one_checkpoints.size(); ++k) {
          std::vector<std::vector<double>> a = staged.channels;
          std::vector<std::vector<double>> b = staged.channels;
          std::vector<double*> pa;
          std::vector<double*> pb;
          const std::size_t start = k * block;
          one_checkpoints[k].process(planar_view(a, pa, start, a[0].size() - start));
          many_checkpoints[k].process(planar_view(b, pb, start, b[0].size() - start));
          EXPECT_EQ(a, b) << "resumed from block " << k;
        }
      }
    }
  }
}

// A plan's render runs its stages (the three-band split a block ahead of the rest), the limiter's measures and
// the limiter side by side, a block apart: on many threads it gives the bits of one, with the three-band
// stage's latency, a shelf, the width stage and the clipper in the chain, and without the three-band stage,
// on tracks shorter than the measure's held samples, than a block, and of a ragged end.
TEST(MasterTrack, PlanRendersTheSameBitsOnManyThreads) {
  for (const double seconds : {0.0008, 0.7, 3.0, 5.5}) {
    for (const std::size_t channels : {std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(testing::Message() << seconds << " s, " << channels << " channels");
      const AudioBuffer source = synth_mix(44100.0, std::max(seconds, 4.0), channels, 0.4, 13);
      Settings settings = profile_like(-8.0, -1.0);
      settings.clip_peaks = true;
      auto made = master_track_quietly(source, settings, 3.0);
      ASSERT_TRUE(made);
      const Plan& plan = made->track.plan;
      ASSERT_TRUE(plan.multiband && plan.multiband->shaver);
      ASSERT_TRUE(plan.clipper);
      AudioBuffer cut = source;
      for (auto& channel : cut.channels) channel.resize(static_cast<std::size_t>(seconds * 44100.0));
      // The made plan (the three-band stage split a block ahead of the rest), with a corrective shelf before
      // the split, and without the three-band stage.
      Plan shelved = plan;
      shelved.corrective_shelf = ShelfParams{6000.0, 0.7, -2.5};
      Plan unbanded = plan;
      unbanded.multiband.reset();
      for (const Plan* render_plan : std::initializer_list<const Plan*>{&plan, &shelved, &unbanded}) {
        const RenderedMaster one = render_stages_and_limit(cut, *render_plan, one_thread_executor());
        // The loudness, when asked for, is the whole output's: measured a round behind the limiter for a pair.
        const std::optional<double> whole_lufs = integrated_loudness(one.master.channels, 44100.0);
        EXPECT_EQ(whole_lufs.has_value(), seconds > 0.4);
        EXPECT_FALSE(one.lufs);
        EXPECT_EQ(render_stages_and_limit(cut, *render_plan, one_thread_executor(), true).lufs, whole_lufs);
        for (const std::size_t threads : {std::size_t{2}, std::size_t{4}}) {
          ThreadPerTask many(threads);
          const RenderedMaster parallel = render_stages_and_limit(cut, *render_plan, many);
          EXPECT_EQ(parallel.master.channels, one.master.channels) << threads << " threads";
          EXPECT_EQ(parallel.frames_over_knee, one.frames_over_knee);
          EXPECT_EQ(parallel.frames_at_ceiling, one.frames_at_ceiling);
          const RenderedMaster measured = render_stages_and_limit(cut, *render_plan, many, true);
          EXPECT_EQ(measured.master.channels, one.master.channels);
          EXPECT_EQ(measured.lufs, whole_lufs) << threads << " threads";
        }
      }
    }
  }
}

TEST(MasterTrack, ClipsOnlyWhenTheLimiterAloneMisses) {
  const AudioBuffer source = synth_mix(44100.0, 12.0, 2, 0.3, 5);
  Settings easy = profile_like(-16.0, -1.0);
  auto calm = master_track_quietly(source, easy, 3.0);
  ASSERT_TRUE(calm);
  EXPECT_TRUE(calm->track.search.reached);
  EXPECT_FALSE(calm->track.settings.clip_peaks);
  EXPECT_FALSE(calm->track.has_clipper);

  Settings hard = profile_like(-5.0, -1.0);
  auto loud = master_track_quietly(source, hard, 3.0);
  ASSERT_TRUE(loud);
  EXPECT_TRUE(loud->track.settings.clip_peaks);
  EXPECT_TRUE(loud->track.settings.clip_when_needed);
  EXPECT_EQ(loud->track.has_clipper, loud->track.plan.clipper.has_value());
  EXPECT_LE(true_peak_of(loud->master), -1.0);
}

TEST(MasterTrack, RecordFigures) {
  const AudioBuffer mono = synth_mix(48000.0, 6.0, 1, 0.3, 9);
  auto made = master_track_quietly(mono, profile_like(-14.0, -1.0), 3.0);
  ASSERT_TRUE(made);
  const MasteredTrack& t = made->track;
  EXPECT_FALSE(t.has_width);
  EXPECT_EQ(t.block_frames, 48000u);
  EXPECT_EQ(t.frames, mono.channels[0].size());
  EXPECT_EQ(t.channels, 1u);
  EXPECT_EQ(t.sample_rate, 48000.0);
  EXPECT_TRUE(same_settings(t.settings, t.plan.settings));
  EXPECT_EQ(t.plan.gain_db, t.search.gain_db);
  EXPECT_FALSE(t.planned_gain_db.has_value());
  EXPECT_TRUE(t.trace.has_value());
  EXPECT_EQ(t.checkpoints.limiter.size(), 6u);
  EXPECT_EQ(t.has_multiband, t.plan.multiband.has_value());
  EXPECT_EQ(t.stage_latency_frames, stage_latency(t.plan, 48000.0, 1));
}

TEST(MasterTrack, SilenceIsMasteredWithoutAMeasure) {
  const AudioBuffer silence = test::replicate(std::vector<double>(44100 * 3, 0.0), 44100.0, 2);
  auto made = master_track_quietly(silence, profile_like(-14.0, -1.0), 3.0);
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->track.search.master_lufs.has_value());
  EXPECT_FALSE(made->track.search.reached);
  EXPECT_EQ(made->track.search.renders, 1u);
  EXPECT_FALSE(made->track.source_lufs.has_value());
  EXPECT_FALSE(made->track.trace.has_value());
  EXPECT_FALSE(made->track.settings.clip_peaks);  // no retry without a measure
  for (const auto& channel : made->master.channels) {
    EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](double x) { return x == 0.0; }));
  }
}

TEST(MasterTrack, RefusesWhatCannotBeMastered) {
  AudioBuffer poisoned = synth_mix(44100.0, 2.0, 2, 0.3, 1);
  poisoned.channels[1][12345] = std::numeric_limits<double>::quiet_NaN();
  auto nan = master_track_quietly(poisoned, profile_like(-14.0, -1.0), 3.0);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(describe_chain_error(nan.error()), "channel 2 holds a sample that is not a finite number at frame 12345");
  poisoned.channels[1][12345] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(master_track_quietly(poisoned, profile_like(-14.0, -1.0), 3.0).has_value());

  // A crafted header's rate is refused before any meter is built for it.
  const AudioBuffer absurd{{std::vector<double>(1000, 0.1)}, 4294967295.0};
  auto rate = master_track_quietly(absurd, profile_like(-14.0, -1.0), 3.0);
  ASSERT_FALSE(rate.has_value());
  EXPECT_EQ(describe_chain_error(rate.error()),
            "a sample rate of 4294967295 Hz is above the 768000 Hz this program masters");

  // Below telephone rate a second of audio is a handful of samples: refused as well, and 8 kHz itself is
  // mastered.
  const AudioBuffer one_hertz{{std::vector<double>(1000, 0.1)}, 1.0};
  auto low = master_track_quietly(one_hertz, profile_like(-14.0, -1.0), 3.0);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(describe_chain_error(low.error()), "a sample rate of 1 Hz is below the 8000 Hz this program masters");
  const AudioBuffer below{{std::vector<double>(1000, 0.1)}, 7999.0};
  EXPECT_FALSE(master_track_quietly(below, profile_like(-14.0, -1.0), 3.0).has_value());
  EXPECT_TRUE(master_track_quietly(synth_mix(8000.0, 2.0, 2, 0.3, 1), profile_like(-14.0, -1.0), 3.0).has_value());
}

TEST(RenderMaster, RefusesAnotherFileAndSettlesAPlan) {
  const AudioBuffer source = synth_mix(44100.0, 8.0, 2, 0.3, 2);
  Settings settings = profile_like(-12.0, -1.0);
  settings.clip_when_needed = false;
  auto made = master_track_quietly(source, settings, 3.0);
  ASSERT_TRUE(made);
  AudioBuffer longer = source;
  for (auto& channel : longer.channels) channel.push_back(0.0);
  auto refused = render_master(made->track, longer, made->track.plan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(describe_chain_error(refused.error()),
            fmt::format("the analysis is of a different file ({} frames at 44100 Hz)", longer.channels[0].size()));

  Plan louder = made->track.plan;  // quieter, in fact: this kick-heavy mix is already limited hard at -12
  louder.settings.lufs_i = -13.0;
  louder.gain_db -= 1.0;
  auto rendered = render_master(made->track, source, louder);
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->track.planned_gain_db, louder.gain_db);
  EXPECT_TRUE(rendered->track.search.reached);
  EXPECT_EQ(render_with_plan(source, rendered->track.plan).channels, rendered->master.channels);
}

TEST(MasterTrack, ProgressRunsThroughTheStagesInOrder) {
  const AudioBuffer source = synth_mix(44100.0, 10.0, 2, 0.3, 4);
  ProgressWord word{0};
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> seen;
  std::jthread reader([&] {
    std::uint64_t last = ~std::uint64_t{0};
    while (!done.load()) {
      const std::uint64_t w = word.load(std::memory_order_relaxed);
      if (w != last) seen.push_back(w);
      last = w;
    }
  });
  auto made = master_track(source, profile_like(-12.0, -1.0), 3.0, &word);
  done = true;
  reader.join();
  ASSERT_TRUE(made);
  EXPECT_EQ(read_progress(word).stage, "waveform");
  // Within a limiter pass the fraction only rises, and the pass count only rises, except once when
  // the clip-when-needed retry starts the word over (a reader may miss the 0 itself).
  std::uint64_t previous_fraction = 0;
  std::uint16_t previous_pass = 0;
  int restarts = 0;
  for (const std::uint64_t w : seen) {
    const ProgressReading r = read_progress(w);
    if (r.pass < previous_pass) {
      ++restarts;
      EXPECT_LE(r.pass, 1);
    }
    if (r.pass != previous_pass) previous_fraction = 0;
    if (r.fraction) {
      EXPECT_GE(w >> 32, previous_fraction);
      previous_fraction = w >> 32;
    }
    previous_pass = r.pass;
  }
  EXPECT_LE(restarts, 1);
  EXPECT_GE(previous_pass, 1);
}

}  // namespace
}  // namespace morva
