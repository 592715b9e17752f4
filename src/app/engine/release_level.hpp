#pragma once
// The release level: one loudness for a whole album, found by trying the asked level and then ever
// quieter ones until every track can be planned and their predicted loudness values sit together;
// the spread of a list of loudness values; and the sentence that tells the user where the album was set.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/chain/master.hpp"
#include "core/chain/plan.hpp"

namespace morva {

// The search walks down from the asked level in steps of 0.1 dB, 31 levels in all: 3 dB below the ask at most.
inline constexpr double kLevelStepDb = 0.1;
inline constexpr int kLevelsTried = 31;
inline constexpr double kLevelRangeDb = 3.0;
// A level holds when the tracks' predicted loudness values lie within this of one another.
inline constexpr double kSpreadLimitDb = 1.0;
// A track lands further than this from the chosen level: the album's promise is missed for it.
inline constexpr double kPromiseToleranceDb = 0.3;
// The sentence says "you asked for" only when the levels differ by more than this.
inline constexpr double kLevelsDifferDb = 0.05;
// The sentence names where the tracks land only when their mean is further than this from the level.
inline constexpr double kMeanTailDb = 0.3;

enum class LevelKind : std::uint8_t {
  planned = 0,
  provisional = 1,  // planned, but the plan is marked provisional
  failed = 2,       // no plan
};

// What one track answers for one level.
struct LevelOutcome {
  double predicted_lufs = 0.0;  // meaningful only when the kind is not failed
  LevelKind kind = LevelKind::planned;
};

// One track taking part in the search.
struct LevelEntry {
  std::function<LevelOutcome(double level_lufs)> outcome;
  double offset_db = 0.0;  // added to every level before `outcome` is called
};

struct ReleaseLevel {
  std::optional<double> spread_db;  // over the tracks not failed; absent when none, or any is not finite
  std::optional<double> mean_lufs;  // of the same values; absent when there are none
  double level_lufs = 0.0;
  std::uint64_t missed_promise = 0;  // tracks not failed more than 0.3 dB off the level
  std::uint64_t unpredicted = 0;     // tracks that failed
  std::uint64_t provisional = 0;     // tracks planned provisionally
  double asked_lufs = 0.0;
  bool no_reduction = false;   // the asked level itself was kept
  bool nothing_holds = false;  // no level tried held; the answer describes the asked level
};

// One track's outcome at a level, as the scan reads it after the choice.
struct LevelHold {
  bool holds = false;  // the outcome is not failed
  double predicted_lufs = 0.0;
};

// Every entry's outcome at `level_lufs` (plus its offset), in entry order. `asked_lufs`, `no_reduction` and
// `nothing_holds` are left for choose_release_level to fill.
ReleaseLevel evaluate_release_level(std::span<const LevelEntry> entries, double level_lufs);
// The first of the 31 levels from `asked_lufs` down at which no track fails and the spread is at most 1.0 dB;
// when none holds, the evaluation at the asked level with `nothing_holds` set.
ReleaseLevel choose_release_level(std::span<const LevelEntry> entries, double asked_lufs);
LevelHold level_holds(const LevelEntry& entry, double level_lufs);
// Largest minus smallest; absent for an empty list or one holding a value that is not finite.
std::optional<double> loudness_spread(std::span<const double> values_lufs);

std::string release_level_sentence(double asked_lufs, double level_lufs, std::optional<double> mean_lufs,
                                   bool levels_differ, bool nothing_holds);
std::string describe_release_level(const ReleaseLevel& level);

// The scan's outcome of one made track at a level: its target settings at that loudness, replanned on
// the made master. A refused replan is failed; a provisional plan is provisional.
LevelOutcome replan_outcome_at(const MasteredTrack& track, const Settings& target, double level_lufs,
                               Executor& executor = one_thread_executor());
// The same as the function a `LevelEntry` holds. It shares the made track, so the entry stays valid
// however long the scan keeps it; it changes nothing and may be called any number of times. The executor
// must outlive it.
std::function<LevelOutcome(double)> replan_level_outcome(std::shared_ptr<const MasteredTrack> track, Settings target,
                                                         Executor& executor = one_thread_executor());

}  // namespace morva
