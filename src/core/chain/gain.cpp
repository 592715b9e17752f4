#include "core/chain/gain.hpp"

#include <cmath>
#include <limits>

#include "core/analysis/loudness.hpp"
#include "core/analysis/welch.hpp"
#include "core/units.hpp"

namespace morva {

namespace {

// The search stops within this distance of the target and at this many points.
constexpr double kCloseEnoughLu = 0.1;
constexpr std::size_t kMaxPoints = 8;
// Below this slope (LUFS per dB of gain) the limiter swallows the gain: stop searching.
constexpr double kMinSlope = 0.25;
// Crossover frequencies of the band energies when the plan has no three-band stage.
constexpr double kDefaultCrossoverLowHz = 250.0;
constexpr double kDefaultCrossoverHighHz = 2000.0;

// Replays the limiter's gain law on a recorded requirement at another gain and measures the
// loudness of the staged audio under the resulting gain curve. Works on the first render's 64-bit
// data and on a kept 32-bit trace alike. The law runs a stretch ahead of the meter, on another thread when
// the executor has one: each sees its frames in order, so the bits are those of one thread.
template <class Requirement, class Sample>
std::optional<double> simulate_loudness(const Limiter& limiter, std::span<const Requirement> requirement,
                                        const std::vector<std::vector<Sample>>& audio, std::uint64_t frames,
                                        double sample_rate, double recording_gain_db, double gain_db,
                                        Executor& executor) {
  const std::uint64_t latency = limiter.latency_frames();
  if (requirement.size() != latency + frames) return std::nullopt;
  const std::size_t channels = audio.size();
  const double scale = db_to_amplitude(gain_db - recording_gain_db);
  const double linear = db_to_amplitude(gain_db);
  const GainLaw& law = limiter.gain_law();
  GainLawState state;
  LoudnessMeter meter = new_loudness_meter(sample_rate, channels);
  for (std::uint64_t i = 0; i < latency; ++i) law.step(state, static_cast<double>(requirement[i]) / scale);

  // The gains of a stretch, two stretches' worth: one filled by the law while the meter reads the other.
  constexpr std::uint64_t kStretch = std::uint64_t{1} << 16;
  constexpr std::size_t kRun = 1024;
  std::vector<double> gains(2 * kStretch);
  Channels frames_in(channels, std::vector<double>(kRun));
  std::vector<const double*> runs(channels);
  for (std::size_t c = 0; c < channels; ++c) runs[c] = frames_in[c].data();
  const std::uint64_t stretches = (frames + kStretch - 1) / kStretch;
  const auto stretch_frames = [&](std::uint64_t k) { return std::min(kStretch, frames - k * kStretch); };
  const auto step_law = [&](std::uint64_t k) {
    double* out = gains.data() + (k % 2) * kStretch;
    const Requirement* required = requirement.data() + latency + k * kStretch;
    const std::uint64_t n = stretch_frames(k);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = law.step(state, static_cast<double>(required[i]) / scale);
  };
  // A run of frames at a time: each channel's frames under their gains, then the meter.
  const auto measure = [&](std::uint64_t k) {
    const double* stretch_gains = gains.data() + (k % 2) * kStretch;
    const std::uint64_t n = stretch_frames(k);
    for (std::uint64_t first = 0; first < n; first += kRun) {
      const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, n - first));
      const double* run_gains = stretch_gains + first;
      for (std::size_t c = 0; c < channels; ++c) {
        const Sample* samples = audio[c].data() + k * kStretch + first;
        double* out = frames_in[c].data();
        for (std::size_t i = 0; i < run; ++i) out[i] = static_cast<double>(samples[i]) * linear * run_gains[i];
      }
      feed_loudness_meter(meter, runs, run);
    }
  };
  for (std::uint64_t round = 0; round <= stretches; ++round) {
    executor.parallel_for(2, [&](std::size_t task) {
      if (task == 0 && round < stretches) step_law(round);
      if (task == 1 && round > 0) measure(round - 1);
    });
  }
  return gated_loudness(meter.blocks, channels);
}

}  // namespace

std::optional<double> next_gain_guess(const std::vector<std::pair<double, double>>& points, double target_lufs) {
  const std::size_t n = points.size();
  if (n == 0 || n >= kMaxPoints) return std::nullopt;
  const auto [last_gain, last_lufs] = points.back();
  const double d = target_lufs - last_lufs;
  if (!(std::fabs(d) > kCloseEnoughLu)) return std::nullopt;
  double slope = 1.0;
  if (n > 1) {
    const auto [previous_gain, previous_lufs] = points[n - 2];
    slope = (last_lufs - previous_lufs) / (last_gain - previous_gain);
    if (std::isnan(slope) || slope < kMinSlope) return std::nullopt;
    slope = std::min(slope, 1.0);
  }
  return last_gain + d / slope;
}

std::optional<std::size_t> nearest_point(const std::vector<std::pair<double, double>>& points, double target_lufs,
                                         bool any_point) {
  std::optional<std::size_t> best;
  double best_distance = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double distance = std::fabs(target_lufs - points[i].second);
    if (std::isnan(distance)) continue;
    if (!any_point && !(distance <= kReachedToleranceLu)) continue;
    if (!best || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<double> limit_at_gain(double sample_rate, std::size_t channels, std::uint64_t frames,
                                    const AudioBuffer& staged, std::span<const double> requirement, double ceiling_dbtp,
                                    double lookahead_ms, double recording_gain_db, double gain_db,
                                    Executor& executor) {
  const Limiter limiter(ceiling_dbtp, lookahead_ms, sample_rate, channels);
  return simulate_loudness(limiter, requirement, staged.channels, frames, sample_rate, recording_gain_db, gain_db,
                           executor);
}

std::optional<double> limit_preview_at_gain(const LimiterTrace& trace, double ceiling_dbtp, double lookahead_ms,
                                            double sample_rate, double gain_db, Executor& executor) {
  const std::size_t channels = trace.audio.size();
  const std::uint64_t frames = trace.audio.empty() ? 0 : trace.audio[0].size();
  const Limiter limiter(ceiling_dbtp, lookahead_ms, sample_rate, channels);
  return simulate_loudness(limiter, std::span<const float>(trace.gain_requirement), trace.audio, frames, sample_rate,
                           trace.trace_gain_db, gain_db, executor);
}

std::array<double, 3> k_weighted_band_energies(const AudioBuffer& staged, double f1_hz, double f2_hz,
                                               Executor& executor) {
  // The channels' spectra side by side; their energies are then summed channel after channel, as ever.
  std::vector<WelchSpectrum> spectra(staged.channels.size());
  executor.parallel_for(spectra.size(), [&](std::size_t c) {
    const std::vector<double>& channel = staged.channels[c];
    // K-weighted as Welch reads it: no K-weighted copy of the whole channel.
    KWeighting filter = design_k_weighting(staged.sample_rate);
    const double* samples = channel.data();
    spectra[c] = welch_psd_streamed(channel.size(), staged.sample_rate, kWelchSegment, [&](std::span<double> run) {
      for (double& y : run) y = filter.process(*samples++);
    });
  });
  std::array<double, 3> energies{};
  for (const WelchSpectrum& spectrum : spectra) {
    for (std::size_t k = 0; k < spectrum.power.size(); ++k) {
      const double f = spectrum.freqs[k];
      energies[f < f1_hz ? 0 : (f < f2_hz ? 1 : 2)] += spectrum.power[k];
    }
  }
  return energies;
}

std::optional<LimiterTrace> limiter_trace(const std::vector<std::pair<double, double>>& points,
                                          const AudioBuffer& staged, double trace_gain_db,
                                          const std::array<double, 3>& band_energies, std::vector<double> requirement,
                                          Executor& executor) {
  if (points.empty()) return std::nullopt;
  LimiterTrace trace;
  trace.trace_gain_db = trace_gain_db;
  trace.trace_point = points.front();
  trace.band_energies = band_energies;
  // The requirement shrinks to 32 bits at once: a make's memory peaks while the trace is built.
  trace.gain_requirement.assign(requirement.begin(), requirement.end());
  requirement = std::vector<double>();  // releases the storage, as `= {}` would not
  trace.audio.resize(staged.channels.size());
  executor.parallel_for(staged.channels.size(), [&](std::size_t c) {
    trace.audio[c].assign(staged.channels[c].begin(), staged.channels[c].end());
  });
  return trace;
}

GainChoice choose_gain(const StageOutput& staged, const Plan& plan, StageCheckpoints* checkpoints,
                       ProgressWord* progress, Executor& executor) {
  const AudioBuffer& audio = staged.audio.get();
  const double target = plan.settings.lufs_i;
  const double ceiling = plan.settings.ceiling_dbtp;
  GainChoice choice;
  choice.search.band_gains_db = staged.band_gains_db;
  choice.search.clip_ceiling_db = staged.clip_ceiling_db;
  choice.search.frames_over_knee = staged.frames_over_knee;
  choice.search.frames_at_ceiling = staged.frames_at_ceiling;
  if (staged.match) choice.search.match_curve = clone_match_curve(staged.match->curve);
  std::vector<Limiter>* limiter_checkpoints = checkpoints ? &checkpoints->limiter : nullptr;

  set_stage(progress, Stage::measuring);
  const std::optional<StagedLoudness>& measured = staged.audio.loudness();
  const std::optional<double> staged_lufs =
      measured ? measured->lufs : integrated_loudness(audio.channels, audio.sample_rate);
  if (!staged_lufs) {
    LimitedChannels render =
        run_limiter_stage(audio, ceiling, 0.0, plan.lookahead_ms, false, limiter_checkpoints, progress, executor);
    choice.master = std::move(render.channels);
    choice.search.renders = 1;
    return choice;
  }

  const double open_loop = target - *staged_lufs;
  const double f1 = plan.multiband ? plan.multiband->crossover_low_hz : kDefaultCrossoverLowHz;
  const double f2 = plan.multiband ? plan.multiband->crossover_high_hz : kDefaultCrossoverHighHz;
  std::vector<Limiter> first_checkpoints;
  LimitedChannels first;
  // The trace's band energies read the staged audio alone: they are measured beside the first render.
  std::array<double, 3> band_energies{};
  executor.parallel_for(2, [&](std::size_t task) {
    if (task == 0) {
      first = run_limiter_stage(audio, ceiling, open_loop, plan.lookahead_ms, true,
                                checkpoints ? &first_checkpoints : nullptr, progress, executor, true);
    } else {
      band_energies = k_weighted_band_energies(audio, f1, f2, executor);
    }
  });
  set_stage(progress, Stage::choosing_gain);
  const std::optional<double> first_lufs = first.lufs;

  std::vector<std::pair<double, double>> points;
  if (first_lufs) {
    points.emplace_back(open_loop, *first_lufs);
    const std::uint64_t frames = count_frames(audio);
    while (std::optional<double> guess = next_gain_guess(points, target)) {
      const std::optional<double> simulated = limit_at_gain(audio.sample_rate, audio.channels.size(), frames, audio,
                                                            first.trace, ceiling, plan.lookahead_ms, open_loop, *guess,
                                                            executor);
      if (!simulated) break;
      points.emplace_back(*guess, *simulated);
    }
  }

  double chosen = open_loop;
  if (std::optional<std::size_t> best = nearest_point(points, target, false)) {
    chosen = points[*best].first;
  } else if (plan.clipper) {
    if (std::optional<std::size_t> nearest = nearest_point(points, target, true)) chosen = points[*nearest].first;
  }

  std::vector<double> first_trace = std::move(first.trace);

  if (chosen == open_loop) {
    choice.trace = limiter_trace(points, audio, open_loop, band_energies, std::move(first_trace), executor);
    choice.search.master_lufs = first_lufs;
    choice.master = std::move(first.channels);
    choice.search.renders = 1;
    if (checkpoints) checkpoints->limiter = std::move(first_checkpoints);
  } else {
    first = {};
    first_checkpoints = std::vector<Limiter>();
    // The trace reads the staged audio and the first render's requirement only: it is made beside the render
    // that is kept.
    executor.parallel_for(2, [&](std::size_t task) {
      if (task == 0) {
        LimitedChannels second = run_limiter_stage(audio, ceiling, chosen, plan.lookahead_ms, false,
                                                   limiter_checkpoints, progress, executor, true);
        choice.search.master_lufs = second.lufs;
        choice.master = std::move(second.channels);
      } else {
        choice.trace = limiter_trace(points, audio, open_loop, band_energies, std::move(first_trace), executor);
      }
    });
    choice.search.renders = 2;
  }
  choice.search.gain_points = std::move(points);
  choice.search.gain_db = chosen;
  choice.search.open_loop_gain_db = open_loop;
  choice.search.reached =
      choice.search.master_lufs && std::fabs(*choice.search.master_lufs - target) <= kReachedToleranceLu;
  return choice;
}

}  // namespace morva
