/*
 * Masters a track by running the planned stages and the gain search, then packing the kept render
 * and the figures later work needs into a MasteredTrack. master_track refuses unfit sources;
 * master_checked then runs the chain beside the source measurements and assembles the record.
 * render_master checks a source against an earlier record and either repeats the whole search or
 * reruns the given plan's stages and search, carrying the source figures over. On every path the
 * chosen gain is read from the search and written into the plan before build_mastered_track moves
 * the search out of the choice.
 */
#include "core/chain/master.hpp"

#include <cmath>

#include "core/analysis/loudness.hpp"

namespace morva {

namespace {

// The source figures a record keeps: measured afresh by a make, carried over by a re-render.
struct SourceFigures {
  WaveformOverview waveform;
  std::uint64_t loudest_start = 0;
  std::uint64_t loudest_end = 0;
  std::optional<double> lufs;
  std::optional<BandShareReport> three_band_levels;
};

// The three measurements read the source only, so they are made side by side.
SourceFigures measure_source(const AudioBuffer& source, Executor& executor) {
  // three_band_levels stays empty here: callers fill it from the stages' result or carry it over
  // from the record.
  SourceFigures figures;
  executor.parallel_for(3, [&](std::size_t task) {
    if (task == 0) {
      figures.waveform = waveform_overview(source);
    } else if (task == 1) {
      const LoudestPart loudest = find_loudest_part(source, executor);
      figures.loudest_start = loudest.start;
      figures.loudest_end = loudest.end;
    } else {
      figures.lufs = integrated_loudness(source.channels, source.sample_rate);
    }
  });
  return figures;
}

// The plan's first eight fields, without what the search reports.
Plan stage_plan_of(const Plan& plan) {
  // Fields not copied below keep Plan's defaults.
  Plan kept;
  kept.settings = plan.settings;
  kept.corrective_shelf = plan.corrective_shelf;
  kept.match_eq_db = plan.match_eq_db;
  kept.low_band_width = plan.low_band_width;
  kept.clipper = plan.clipper;
  kept.multiband = plan.multiband;
  kept.lookahead_ms = plan.lookahead_ms;
  kept.gain_db = plan.gain_db;
  return kept;
}

// Moves the trace and the search out of `choice`, so a caller must read anything it needs from
// choice.search, such as the chosen gain, before calling this. The match curve is cloned, so the
// track holds its own copy beside the one inside `search`.
MasteredTrack build_mastered_track(const AudioBuffer& source, const Plan& plan, GainChoice& choice,
                                   StageCheckpoints checkpoints, std::optional<BandSpectrum> match_spectrum,
                                   SourceFigures figures, std::optional<double> planned_gain_db) {
  const double rate = source.sample_rate;
  const std::size_t channels = source.channels.size();
  MasteredTrack track;
  track.settings = plan.settings;
  track.trace = std::move(choice.trace);
  track.search = std::move(choice.search);
  if (track.search.match_curve) track.match_curve = clone_match_curve(*track.search.match_curve);
  track.source_lufs = figures.lufs;
  track.plan = stage_plan_of(plan);
  track.three_band_levels = std::move(figures.three_band_levels);
  track.planned_gain_db = planned_gain_db;
  track.source_waveform = std::move(figures.waveform);
  track.checkpoints = std::move(checkpoints);
  track.match_spectrum = std::move(match_spectrum);
  track.lookahead_ms = plan.lookahead_ms;
  track.sample_rate = rate;
  track.frames = count_frames(source);
  track.loudest_start = figures.loudest_start;
  track.loudest_end = figures.loudest_end;
  track.channels = channels;
  track.block_frames = chain_block_frames(rate);
  track.stage_latency_frames = stage_latency(plan, rate, channels);
  // A limiter built with the same ceiling, lookahead, rate and channel count as the search's, only
  // to read its latency.
  track.limiter_latency_frames =
      Limiter(plan.settings.ceiling_dbtp, plan.lookahead_ms, rate, channels).latency_frames();
  track.has_match_eq = plan.match_eq_db.has_value();
  track.has_shelf = plan.corrective_shelf.has_value();
  track.has_multiband = plan.multiband.has_value();
  track.has_width = plan.low_band_width.has_value();
  track.has_clipper = plan.clipper.has_value();
  return track;
}

// Takes the kept render's channels out of `choice`; choice.master is left moved-from.
AudioBuffer master_of(GainChoice& choice, double sample_rate) {
  return AudioBuffer{std::move(choice.master), sample_rate};
}

// What the stages and the gain search leave for the record.
struct SearchedStages {
  PlannedStages stages;
  GainChoice choice;
  StageCheckpoints checkpoints;
};

SearchedStages run_stages_and_search(const AudioBuffer& source, Settings settings, double lookahead_ms,
                                     ProgressWord* progress, Executor& executor) {
  // At most two passes: the second has clip_peaks set, so the retry condition below cannot hold
  // again. Each pass resets progress and starts from fresh checkpoints, so nothing from the first
  // pass reaches the record.
  for (;;) {
    reset_progress(progress);
    StageCheckpoints checkpoints;
    PlannedStages stages = plan_and_run_stages(source, settings, lookahead_ms, &checkpoints, progress, executor);
    GainChoice choice = choose_gain(stages.output, stages.plan, &checkpoints, progress, executor);
    // Clip only when the limiter alone cannot reach the target; the second run has the clipper asked
    // for, so it cannot repeat.
    if (settings.clip_when_needed && !settings.clip_peaks && choice.search.master_lufs && !choice.search.reached) {
      settings.clip_peaks = true;
      continue;
    }
    set_stage(progress, Stage::waveform);
    return SearchedStages{std::move(stages), std::move(choice), std::move(checkpoints)};
  }
}

MasterResult master_checked(const AudioBuffer& source, const Settings& settings, double lookahead_ms,
                            ProgressWord* progress, std::optional<double> planned_gain_db, Executor& executor) {
  // The source's own figures owe nothing to the chain: they are measured beside it.
  std::optional<SearchedStages> searched;
  SourceFigures figures;
  executor.parallel_for(2, [&](std::size_t task) {
    if (task == 0)
      searched.emplace(run_stages_and_search(source, settings, lookahead_ms, progress, executor));
    else
      figures = measure_source(source, executor);
  });
  PlannedStages& stages = searched->stages;
  GainChoice& choice = searched->choice;
  // The three-band levels come from the stages, not from measure_source.
  figures.three_band_levels = std::move(stages.three_band_levels);
  std::optional<BandSpectrum> match_spectrum;
  if (stages.output.match) match_spectrum = stages.output.match->spectrum;
  // Set while choice.search is still intact, so the kept plan renders at the gain the search
  // chose.
  stages.plan.gain_db = choice.search.gain_db;
  AudioBuffer master = master_of(choice, source.sample_rate);
  MasteredTrack track = build_mastered_track(source, stages.plan, choice, std::move(searched->checkpoints),
                                             std::move(match_spectrum), std::move(figures), planned_gain_db);
  return MasterResult{std::move(master), std::move(track)};
}

}  // namespace

std::optional<ChainError> refuse_unmasterable(const AudioBuffer& source) {
  // The negated comparison makes a NaN rate fail here and be refused as too high.
  if (!(source.sample_rate <= kMaxMasteringRateHz)) return ChainError{ChainError::RateTooHigh{source.sample_rate}};
  if (source.sample_rate < kMinMasteringRateHz) return ChainError{ChainError::RateTooLow{source.sample_rate}};
  for (std::size_t c = 0; c < source.channels.size(); ++c) {
    const std::vector<double>& channel = source.channels[c];
    // A sum of zero-weighted samples is NaN exactly when some sample is not finite; the loop that
    // finds which one only runs then.
    double probe = 0.0;
    // Example: {0.5, inf} gives 0 + NaN = NaN, so the scan below reports index 1. An empty or
    // all-finite channel leaves probe at 0 and is skipped.
    for (const double x : channel) probe += x * 0.0;
    if (probe == 0.0) continue;
    for (std::size_t i = 0; i < channel.size(); ++i) {
      if (!std::isfinite(channel[i])) return ChainError{ChainError::NonFiniteSample{c, i}};
    }
  }
  return std::nullopt;
}

std::expected<MasterResult, ChainError> master_track(const AudioBuffer& source, const Settings& settings,
                                                     double lookahead_ms, ProgressWord* progress, Executor& executor) {
  // The refusal comes first; a fresh make records no planned gain.
  if (std::optional<ChainError> refusal = refuse_unmasterable(source)) return std::unexpected(std::move(*refusal));
  return master_checked(source, settings, lookahead_ms, progress, std::nullopt, executor);
}

std::expected<MasterResult, ChainError> master_track_quietly(const AudioBuffer& source, const Settings& settings,
                                                             double lookahead_ms, Executor& executor) {
  return master_track(source, settings, lookahead_ms, nullptr, executor);
}

std::expected<MasterResult, ChainError> render_master(const MasteredTrack& track, const AudioBuffer& source,
                                                      const Plan& plan, Executor& executor) {
  const std::uint64_t frames = count_frames(source);
  // The negated equality also treats a NaN rate on either side as a wrong file.
  if (frames != track.frames || !(source.sample_rate == track.sample_rate)) {
    return std::unexpected(ChainError{ChainError::WrongFile{frames, source.sample_rate}});
  }
  if (std::optional<ChainError> refusal = refuse_unmasterable(source)) return std::unexpected(std::move(*refusal));
  // With clip_when_needed the whole search is repeated: clip_peaks is reset so
  // run_stages_and_search decides afresh whether to clip, and the source figures are measured
  // again rather than taken from the record.
  if (plan.settings.clip_when_needed) {
    Settings settings = plan.settings;
    settings.clip_peaks = false;
    return master_checked(source, settings, plan.lookahead_ms, nullptr, plan.gain_db, executor);
  }
  StageCheckpoints checkpoints;
  RunStages stages = run_planned_stages(source, plan, true, &checkpoints, executor);
  Plan search_plan = stage_plan_of(plan);
  // The match EQ and clipper the stages derived replace the plan's, so the record shows what was
  // actually rendered.
  search_plan.match_eq_db = stages.match_eq_db;
  search_plan.clipper = stages.clipper;
  std::optional<BandSpectrum> match_spectrum;
  if (stages.output.match) match_spectrum = stages.output.match->spectrum;
  GainChoice choice = choose_gain(stages.output, search_plan, &checkpoints, nullptr, executor);
  search_plan.gain_db = choice.search.gain_db;
  // Source figures carried over from the record; only the length and rate were checked against it
  // above.
  SourceFigures figures{track.source_waveform, track.loudest_start, track.loudest_end, track.source_lufs,
                        track.three_band_levels};
  AudioBuffer master = master_of(choice, source.sample_rate);
  MasteredTrack rendered = build_mastered_track(source, search_plan, choice, std::move(checkpoints),
                                                std::move(match_spectrum), std::move(figures), plan.gain_db);
  return MasterResult{std::move(master), std::move(rendered)};
}

AudioBuffer render_with_plan(const AudioBuffer& source, const Plan& plan, Executor& executor) {
  return render_stages_and_limit(source, plan, executor).master;
}

// Differs from render_with_plan only by the true flag and by returning the whole RenderedMaster
// rather than just its master.
RenderedMaster render_and_measure_with_plan(const AudioBuffer& source, const Plan& plan, Executor& executor) {
  return render_stages_and_limit(source, plan, executor, true);
}

}  // namespace morva
