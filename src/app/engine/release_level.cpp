/*
 * Finds one loudness level for a whole album by asking each track's outcome function at candidate
 * levels. evaluate_release_level asks every entry at one level and gathers the failure and
 * provisional counts, spread, mean and missed promises. choose_release_level calls it at each
 * level from the ask downward and stops at the first that holds. The sentence functions turn the
 * resulting ReleaseLevel into text, and the replan functions build the outcome functions that
 * entries hold.
 */
#include "app/engine/release_level.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/chain/replan.hpp"

namespace morva {

ReleaseLevel evaluate_release_level(std::span<const LevelEntry> entries, double level_lufs) {
  ReleaseLevel answer;
  answer.level_lufs = level_lufs;
  std::vector<double> gathered;
  gathered.reserve(entries.size());
  for (const LevelEntry& entry : entries) {
    // Each entry is asked at the level shifted by its own offset: at a level of -14 with an offset
    // of -1, it is asked about -15.
    const LevelOutcome outcome = entry.outcome(level_lufs + entry.offset_db);
    switch (outcome.kind) {
      // A failed track is counted and then skipped by the continue, so its value never enters the
      // spread, the mean or the promise count.
      case LevelKind::failed:
        ++answer.unpredicted;
        continue;
      case LevelKind::provisional:
        ++answer.provisional;
        break;
      case LevelKind::planned:
        break;
    }
    // Provisional outcomes still count toward the spread and mean like planned ones.
    gathered.push_back(outcome.predicted_lufs);
  }
  // When every track failed, gathered is empty and the spread is absent, so such a level can never
  // be chosen.
  answer.spread_db = loudness_spread(gathered);
  // Each prediction is measured against the level itself, without the entry's offset: at -14, a
  // prediction of -14.4 is 0.4 off, over 0.3, and is counted.
  for (const double value : gathered)
    if (std::abs(value - level_lufs) > kPromiseToleranceDb) ++answer.missed_promise;
  // The mean stays absent when nothing was gathered, which also avoids dividing by zero.
  if (!gathered.empty()) {
    double sum = 0.0;
    for (const double value : gathered) sum += value;
    answer.mean_lufs = sum / static_cast<double>(gathered.size());
  }
  return answer;
}

ReleaseLevel choose_release_level(std::span<const LevelEntry> entries, double asked_lufs) {
  for (int i = 0; i < kLevelsTried; ++i) {
    // Each level from the ask itself, so that no error builds up step after step.
    const double level = static_cast<double>(i) * -kLevelStepDb + asked_lufs;
    ReleaseLevel answer = evaluate_release_level(entries, level);
    // Provisional plans and missed promises do not stop a level from holding; only failures and a
    // spread that is absent or wider than 1.0 dB do.
    if (answer.unpredicted == 0 && answer.spread_db && *answer.spread_db <= kSpreadLimitDb) {
      answer.asked_lufs = asked_lufs;
      // True only when the very first try, the ask itself, held.
      answer.no_reduction = i == 0;
      answer.nothing_holds = false;
      return answer;
    }
  }
  // When no level held, the ask is evaluated again so that the answer reports its counts and
  // figures.
  ReleaseLevel answer = evaluate_release_level(entries, asked_lufs);
  answer.asked_lufs = asked_lufs;
  answer.no_reduction = false;
  answer.nothing_holds = true;
  return answer;
}

LevelHold level_holds(const LevelEntry& entry, double level_lufs) {
  const LevelOutcome outcome = entry.outcome(level_lufs + entry.offset_db);
  // holds is false only for a failed outcome; predicted_lufs is passed on as the function gave it.
  return {outcome.kind != LevelKind::failed, outcome.predicted_lufs};
}

std::optional<double> loudness_spread(std::span<const double> values_lufs) {
  if (values_lufs.empty()) return std::nullopt;
  // A value that is not finite (NaN or infinite) makes the spread absent rather than a meaningless
  // number.
  if (!std::ranges::all_of(values_lufs, [](double v) { return std::isfinite(v); })) return std::nullopt;
  const auto [low, high] = std::ranges::minmax_element(values_lufs);
  return *high - *low;
}

std::string release_level_sentence(double asked_lufs, double level_lufs, std::optional<double> mean_lufs,
                                   bool levels_differ, bool nothing_holds) {
  std::string tail;
  if (mean_lufs && std::abs(*mean_lufs - level_lufs) > kMeanTailDb)
    tail = fmt::format("; the tracks land near {:.1f} LUFS", *mean_lufs);
  // The nothing_holds sentence takes precedence over the "you asked for" one.
  if (nothing_holds)
    return fmt::format("No level within {:.0f} dB of the {:.1f} LUFS you asked for holds this album together{}.",
                       kLevelRangeDb, asked_lufs, tail);
  if (levels_differ)
    return fmt::format("The album is set at {:.1f} LUFS (you asked for {:.1f}){}.", level_lufs, asked_lufs, tail);
  return fmt::format("The album is set at {:.1f} LUFS{}.", level_lufs, tail);
}

std::string describe_release_level(const ReleaseLevel& level) {
  // An ask of -14 with a level of -14.1 differs by 0.1 and so counts as different; a gap of 0.05
  // or less does not.
  const bool differ = std::abs(level.asked_lufs - level.level_lufs) > kLevelsDifferDb;
  return release_level_sentence(level.asked_lufs, level.level_lufs, level.mean_lufs, differ, level.nothing_holds);
}

LevelOutcome replan_outcome_at(const MasteredTrack& track, const Settings& target, double level_lufs,
                               Executor& executor) {
  Settings settings = target;
  // Only the loudness target changes; every other setting is taken from target as given.
  settings.lufs_i = level_lufs;
  const auto plan = replan(track, settings, executor);
  // A refused replan reports 0.0 with the failed kind; evaluate_release_level never reads that
  // value.
  if (!plan) return {0.0, LevelKind::failed};
  return {plan->predicted_lufs, plan->provisional ? LevelKind::provisional : LevelKind::planned};
}

std::function<LevelOutcome(double)> replan_level_outcome(std::shared_ptr<const MasteredTrack> track, Settings target,
                                                         Executor& executor) {
  // The lambda holds the shared track and its own copy of the settings, but only a reference to
  // the executor.
  return [track = std::move(track), target = std::move(target), &executor](double level_lufs) {
    // An entry without a track fails at every level, so with one present no level can hold and the
    // choice ends with nothing_holds.
    if (!track) return LevelOutcome{0.0, LevelKind::failed};  // no made master: nothing to plan
    return replan_outcome_at(*track, target, level_lufs, executor);
  };
}

}  // namespace morva
