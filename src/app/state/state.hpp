#pragma once
// What every user of the Model shares: throwing the made masters away when the list or the target
// changes, the tracks-at-a-time override from the environment, and the two comparisons jobs use to
// tell whether what they worked from is still in force.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/engine/diagnostics.hpp"  // now_seconds, the time field of every log line
#include "app/state/model.hpp"
#include "core/chain/plan.hpp"

namespace morva {

// Whole seconds plus nanoseconds / 1e9 from `then` to `now`; 0 when `then` lies ahead.
double seconds_between(MonotonicInstant then, MonotonicInstant now);

// The environment variable that overrides the tracks-at-a-time setting.
inline constexpr const char* kJobsVariable = "MORVA_JOBS";

// Every made master and what rests on it goes: the loaded selection keeps its base, held part, controls
// and selection; each track loses its analysis, target, master and figures ("done" becomes "queued",
// a failed track keeps its state and error); the release level is forgotten; both counters rise.
// The caller holds the lock.
void discard_master(Model& model);

// A track whose own file, read again after its analysis, is no longer the analysed one: it becomes failed with
// its row's words, keeping what it holds until it is removed, since no make or apply can take the file back.
// Answers whether track `index` (still of `path`) was so marked: not when `error` is another refusal. The caller
// holds the lock.
bool fail_changed_track(Model& model, std::size_t index, const std::filesystem::path& path, std::string_view error);

// What a whole-file read keeps once its audio is let go.
AnalysedTrack analysed_track(const HeldPart& part);
// The analysed track as a part holding no audio: the shape the part reader takes.
HeldPart part_without_audio(const AnalysedTrack& track);

// A MORVA_JOBS value: white space trimmed, one leading '+' allowed, then decimal digits that fit 64 bits;
// anything else (a sign alone, a minus, a point, letters, an overflow, nothing) is none.
std::optional<std::uint64_t> parse_jobs_value(std::string_view text);
// MORVA_JOBS read now; none when unset or not UTF-8.
std::optional<std::uint64_t> jobs_from_env();

// Whether two paths name the same file by their components: the root, then each name compared byte for
// byte. Only '/' separates (a backslash is an ordinary character of a Linux file name); repeated
// separators and "." components do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a made master, waveform or preview still belongs to the plan in force: the settings, the
// stages, the look-ahead and the gain, floats compared exactly. What the gain search reports about
// itself (its trace, the predicted loudness, which is NaN until measured, and the flags) is not part of
// what the plan makes, so an unmeasured plan still equals itself.
inline bool same_plan(const Plan& a, const Plan& b) { return same_plan_as(a, b); }

}  // namespace morva
