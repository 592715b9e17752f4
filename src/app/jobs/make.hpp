#pragma once
// Making the release: every track of the list read, measured and mastered on the worker "make", several
// at a time through the track pool; the reference measured first when the target needs it; then the
// release level chosen and the first track loaded for listening. Each step writes the model under the
// lock and sends a snapshot; the inputs' and masters' waveforms go out as "track_peaks".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/memory.hpp"
#include "app/state/app_state.hpp"
#include "core/analysis/waveform.hpp"
#include "core/chain/plan.hpp"
#include "io/decode.hpp"

namespace morva {

// What make_release hands to the "make" thread: the target, or the reference to measure first.
struct MakeRequest {
  std::optional<Settings> target;                       // none when the reference has to be measured first
  std::optional<std::filesystem::path> reference_path;  // present exactly when `target` is none
};

// The answer of stop_release, in tracks.
struct StopAnswer {
  std::uint64_t running = 0;  // being read or analysed
  std::uint64_t queued = 0;
  std::uint64_t made = 0;
};

// {"running", "queued", "made"}.
std::string stop_answer_json(const StopAnswer& answer);

// The self-test variable naming the track (from 0) whose analysis panics on purpose in a make run.
inline constexpr const char* kPanicTrackVariable = "MORVA_PANIC_TRACK";

// The kinds of waveform a make run reports per track.
inline constexpr std::string_view kSourcePeaks = "source";
inline constexpr std::string_view kMasterPeaks = "master";

// The most (low, high) pairs per channel a "track_peaks" event carries.
inline constexpr std::size_t kTrackPeaksColumns = 600;

// Called whenever a track's progress changes.
using MakeBusy = std::function<void()>;
// Given a track's index, kSourcePeaks or kMasterPeaks, the waveform overview and the track's frame count.
using MakePeaks = std::function<void(std::size_t, std::string_view, const WaveformOverview&, std::uint64_t)>;

// Given a track's index once its make has ended, done or failed, with its results stored.
using MakeEnded = std::function<void(std::size_t)>;

// The command: refused with the busy sentence, make_blocker's words or the target's missing words;
// otherwise resets the run (every track queued, its master and figures gone), sends a snapshot and starts
// the worker "make".
std::expected<void, std::string> make_release(const AppHandle& app);

// The command: asks the running make (if any) to take no further track; tracks being made finish. Also
// without a run, so the counts read the same; the next make_release clears the request.
StopAnswer stop_release(const AppHandle& app);

// The body of the worker "make".
void make_job(const AppHandle& app, const MakeRequest& request);

// Works on every track of the list through the track pool, `workers` at a time (a tracks-at-a-time
// figure), until all are done or failed or a stop was asked. A panic in one track fails that track only.
// `ended` hears of each track as its make ends, on the worker that made it. The tracks are counted in memory
// by `memory`, a run that goes on past the makes (the command line's release, whose check counted its make and
// its export at once); without it, by the make's own check of the list.
void make_tracks(AppState& state, const Settings& target, std::uint64_t workers, const MakeBusy& busy,
                 const MakePeaks& peaks, const MakeEnded& ended = {}, RunMemory* memory = nullptr);

// Reads, measures and masters track `index` with `target` and the track's own adjustments, and stores the
// results into that track. Its read holds no more than `allowance` lets it.
void analyse_track(AppState& state, const Settings& target, std::size_t index, const MakeBusy& busy,
                   const MakePeaks& peaks, const FrameAllowance& allowance = {});

// The "make" thread's peaks callable: sends "track_peaks" {index, path, kind, peaks} with at most
// kTrackPeaksColumns pairs per channel.
void emit_track_peaks(const AppHandle& app, std::size_t index, std::string_view kind, const WaveformOverview& overview,
                      std::uint64_t frames);
// Sends "track_peaks" again for every track of the list as it stands: its source once it is measured and its
// master once one is made (a page that comes back draws its rows' waveforms from them).
void emit_every_track_peaks(const AppHandle& app);

// MORVA_PANIC_TRACK read now: white space trimmed, one leading '+' allowed, then decimal digits that fit
// 64 bits; unset, not UTF-8 or anything else is none.
std::optional<std::uint64_t> panic_track_from_env();

}  // namespace morva
