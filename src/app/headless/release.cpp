#include "app/headless/release.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/engine/memory.hpp"
#include "app/engine/release_folder.hpp"
#include "app/engine/release_level.hpp"
#include "app/engine/rows.hpp"
#include "app/engine/sentences.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/text.hpp"
#include "app/engine/tracks_at_a_time.hpp"
#include "app/headless/checks.hpp"
#include "app/headless/shared.hpp"
#include "app/jobs/export.hpp"
#include "app/jobs/make.hpp"
#include "app/jobs/pool.hpp"
#include "app/jobs/scan.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/state/app_state.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/release_data.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "app/state/track_list.hpp"
#include "core/chain/match_curve.hpp"
#include "core/chain/replan.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInputsMarker = "--";
constexpr std::string_view kNoInputs = "no inputs: put them after `--`";
constexpr std::string_view kPoisoned = "the model's lock was poisoned";
constexpr std::string_view kNotAnalysed = "not analysed";
constexpr std::string_view kNothingAnalysed = "nothing was analysed";
constexpr std::string_view kNotExported = "this track was not exported";
constexpr std::string_view kUnmeasuredSpread = "\u2014";
// Nothing tells the headless run how much memory a track may take: the cores alone set the figure.
constexpr std::uint64_t kUnknownMemory = 0;

ReleaseMadeHook g_made_hook;

// The choices only the release reads, beside the shared ones.
struct ReleaseChoices {
  fs::path folder;
  SharedChoices shared;
  std::optional<std::uint64_t> jobs;
  std::vector<std::string> inputs;
};

// Decimal digits with one optional leading '+', fitting 64 bits, as MORVA_JOBS reads them but with no
// white space around; "--jobs takes a number: {}" otherwise.
std::expected<std::uint64_t, std::string> parse_jobs(std::string_view text) {
  const std::optional<std::uint64_t> value =
      trim_white_space(text).size() == text.size() ? parse_jobs_value(text) : std::nullopt;
  if (!value) return std::unexpected(fmt::format("--jobs takes a number: {}", text));
  return *value;
}

std::expected<ReleaseChoices, std::string> read_release_arguments(std::span<const std::string> args) {
  if (args.empty()) return std::unexpected(std::string(headless_usage()));
  ReleaseChoices choices;
  choices.folder = args.front();
  FlagCursor cursor{args.subspan(1)};
  while (!cursor.done()) {
    const std::string& flag = cursor.take();
    if (flag == kInputsMarker) {
      while (!cursor.done()) choices.inputs.push_back(cursor.take());
      break;
    }
    auto shared = read_shared_flag(flag, cursor, choices.shared);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (*shared) continue;
    if (flag != "--jobs") return std::unexpected(unknown_flag_error(flag));
    auto value = cursor.value_of(flag);
    if (!value) return std::unexpected(std::move(value.error()));
    auto jobs = parse_jobs(*value);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    choices.jobs = *jobs;
  }
  return choices;
}

// The run's own model: the profile, the target mode and the reference (measured once the run's checks have
// passed), then one queued track per input.
Model release_model(const ReleaseChoices& choices, TargetMode mode) {
  Model model = new_model();
  model.profile = choices.shared.profile;
  model.target_mode = mode;
  if (choices.shared.reference) model.reference = ReferenceTrack{*choices.shared.reference, std::nullopt};
  for (const std::string& input : choices.inputs) {
    Track track;
    track.path = input;
    track.adjustments = no_adjustments();
    model.tracks.push_back(std::move(track));
  }
  return model;
}

// Every input writes files named by its master stem alone; two stems the same (letter case aside) would
// have two workers writing the same files at once, so such a release is refused before anything is made.
// Each collision is told with the inputs that give it, as `names` shows them, and their stem: "a/mix.wav and
// b/mix.wav (mix master)".
std::expected<void, std::string> check_distinct_names(const Model& model, std::span<const std::string> names) {
  const std::vector<std::vector<std::size_t>> colliding = colliding_tracks(model.tracks);
  if (colliding.empty()) return {};
  std::vector<std::string> groups;
  for (const std::vector<std::size_t>& group : colliding) {
    std::string inputs;
    for (std::size_t at = 0; at < group.size(); ++at) {
      if (at > 0) inputs.append(at + 1 == group.size() ? " and " : ", ");
      inputs.append(names[group[at]]);
    }
    groups.push_back(fmt::format("{} ({})", inputs, model.tracks[group.front()].export_base));
  }
  return std::unexpected(fmt::format(
      "two or more inputs would write the same files, and the later one would replace the earlier: {}. Give the "
      "input files different names.",
      fmt::join(groups, "; ")));
}

std::uint64_t worker_figure(const Model& model) {
  return tracks_at_a_time(model.jobs, model.tracks.size(), available_cores(), kUnknownMemory);
}

// Hands the model back from a pool's state; the lock's poison mark ends the run.
std::expected<Model, std::string> take_model(AppState& state) {
  if (state.poisoned()) return std::unexpected(std::string(kPoisoned));
  return std::move(*state.lock());
}

std::string headless_spread_text(const std::optional<double>& spread_db) {
  return spread_db ? fmt::format("{:.2f} dB", *spread_db) : std::string(kUnmeasuredSpread);
}

// What a track's lines are made of, copied out of the model as its make ends.
struct MadeTrack {
  std::optional<double> analysis_seconds;
  std::optional<double> began_s;
  std::optional<double> ended_s;
  Adjustments adjustments;
  std::shared_ptr<const MadeMaster> made_master;
};

// A made track's lines: its timing, the target in force and the match its plan carries; none for a track
// whose make failed, which the run reports once every make has ended.
std::vector<std::string> made_track_lines(const MadeTrack& track, std::size_t index, std::size_t count,
                                          std::string_view name, const Settings& target,
                                          std::optional<Profile> profile) {
  std::vector<std::string> lines;
  if (!track.analysis_seconds) return lines;
  lines.push_back(fmt::format("  analysed {} of {} in {:.1f} s (began +{:.1f} s, ended +{:.1f} s): {}", index + 1,
                              count, *track.analysis_seconds, track.began_s.value_or(0.0), track.ended_s.value_or(0.0),
                              name));
  const Settings settings = apply_adjustments(target, track.adjustments);
  lines.push_back(fmt::format("  {}", target_summary(settings, profile)));
  if (!track.made_master) return lines;
  const MadeMaster& made = *track.made_master;
  std::optional<Plan> plan;
  if (has_adjustments(track.adjustments)) {
    if (auto replanned = replan(made, settings, app_executor())) plan = std::move(*replanned);
  } else {
    plan = made.plan;
  }
  if (!plan) return lines;
  // A plan made by replan carries its curve; a rendered master keeps it beside its plan.
  const std::optional<MatchCurve>& curve = plan->match_curve ? plan->match_curve : made.match_curve;
  if (curve) {
    for (const std::string& line : match_report(*curve)) lines.push_back(fmt::format("  {}", line));
  }
  return lines;
}

// The first track, in list order, whose make did not end with a measurement; a refusal for want of memory
// names the file itself.
std::expected<void, std::string> check_made_tracks(const Model& model, std::span<const std::string> names) {
  for (std::size_t index = 0; index < model.tracks.size(); ++index) {
    const Track& track = model.tracks[index];
    if (track.analysis_seconds) continue;
    if (track.error && names_the_file(*track.error, display_text(track.path.filename())))
      return std::unexpected(*track.error);
    return std::unexpected(fmt::format("{}: {}", names[index], track.error ? *track.error : std::string(kNotAnalysed)));
  }
  return {};
}

std::vector<std::string> input_names(std::span<const std::string> inputs) {
  std::vector<fs::path> paths(inputs.begin(), inputs.end());
  return short_display_names(paths);
}

// Everything after the checks: the make, the scan and the export, whose files go into the destination's
// working folder and move into place only once every track's files and the sheet are complete.
// Make: the pool's workers share the run's lock; nothing listens to their progress or waveforms. Each
// track's lines go out as its make ends, so a long release shows its progress.
std::expected<Model, std::string> make_release_tracks(Model model, const Settings& target,
                                                      std::span<const std::string> names, RunMemory& memory) {
  const std::uint64_t workers = worker_figure(model);
  const std::size_t count = model.tracks.size();
  const std::optional<Profile> profile = model.profile;
  AppState state(std::move(model));
  const auto ended = [&](std::size_t index) {
    MadeTrack track;
    {
      auto guard = state.lock();
      if (index >= guard->tracks.size()) return;
      const Track& made = guard->tracks[index];
      track = {made.analysis_seconds, made.began_s, made.ended_s, made.adjustments, made.made_master};
    }
    print_lines(made_track_lines(track, index, count, names[index], target, profile));
  };
  make_tracks(
      state, target, workers, [] {}, [](std::size_t, std::string_view, const WaveformOverview&, std::uint64_t) {},
      ended, &memory);
  return take_model(state);
}

// The release level chosen from every made track, kept in the model.
std::expected<ReleaseLevel, std::string> choose_release_level(Model& model) {
  const Clock::time_point scan_began = Clock::now();
  const std::optional<ScanResult> scan = scan_now(model);
  if (!scan) return std::unexpected(std::string(kNothingAnalysed));
  const ReleaseLevel& level = scan->level;
  print_line(fmt::format("  scan: {} ({:.1f} s); spread {} against {:.1f} dB; {} provisional, {} missing the promise",
                         describe_release_level(level), seconds_since(scan_began),
                         headless_spread_text(level.spread_db), kSpreadLimitDb, level.provisional,
                         level.missed_promise));
  model.release_level = level.level_lufs;
  return level;
}

// A track's own refusal first, whichever track it is; then a track that was not exported or wrote nothing.
HeadlessOutcome check_exported_tracks(std::span<const ReleaseTrackJob> jobs, const ExportedTracks& exported) {
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    const TrackOutcome& outcome = exported.outcomes[index];
    if (outcome && !*outcome) return std::unexpected(fmt::format("{}: {}", jobs[index].stem, outcome->error()));
  }
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    const TrackOutcome& outcome = exported.outcomes[index];
    if (!outcome) return std::unexpected(fmt::format("{}: {}", jobs[index].stem, kNotExported));
    if (auto written = check_files_written(jobs[index].stem, **outcome); !written) return written;
  }
  return {};
}

void print_export_times(std::span<const ReleaseTrackJob> jobs, const ExportedTracks& exported) {
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    const auto [began, ended] = exported.times[index].value_or(std::pair{0.0, 0.0});
    print_line(
        fmt::format("  exported {} of {} (began +{:.1f} s, ended +{:.1f} s)", index + 1, jobs.size(), began, ended));
  }
}

// The release sheet's rows, each track's skipped rows and landing printed on the way.
std::vector<SheetRow> landed_rows(std::span<const ReleaseTrackJob> jobs, const ExportedTracks& exported) {
  std::vector<SheetRow> rows;
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    // Every job ran, none failed and each wrote a file, so each has its report.
    const DeliveryReport& report = **exported.outcomes[index];
    for (const SkippedRow& skipped : report.skipped) {
      print_line(fmt::format("  skipped {}: {}", row_word(Row{skipped.rate, skipped.depth}), skipped.note));
    }
    print_line(fmt::format("  track {} landed {}", index + 1,
                           loudness_outcome_line(report.target_lufs, report.loudness_lufs, report.reached)));
    rows.push_back(report_row(index + 1, jobs[index].stem, jobs[index].tags, report));
  }
  return rows;
}

void print_release_spread(std::span<const SheetRow> rows, const ReleaseLevel& level) {
  std::vector<double> landed;
  for (const SheetRow& row : rows) {
    if (row.track.loudness_lufs) landed.push_back(*row.track.loudness_lufs);
  }
  if (const std::optional<double> spread = loudness_spread(landed)) {
    print_line(fmt::format("release: {} tracks at {:.2f} LUFS; measured spread {:.2f} dB against {:.1f} dB, {}",
                           rows.size(), level.level_lufs, *spread, kSpreadLimitDb,
                           *spread <= kSpreadLimitDb ? "met" : "NOT met"));
  } else {
    print_line("release: nothing was measured");
  }
}

HeadlessOutcome make_and_export(Model model, const Settings& target, const ReleaseChoices& choices,
                                std::span<const std::string> names, HeadlessDestination& destination,
                                RunMemory& memory) {
  const SharedChoices& shared = choices.shared;
  if (choices.jobs) model.jobs = choices.jobs;
  print_line(fmt::format("  {}", describe_tracks_at_a_time(model)));

  auto made = make_release_tracks(std::move(model), target, names, memory);
  if (!made) return std::unexpected(std::move(made.error()));
  model = std::move(*made);
  if (auto checked = check_made_tracks(model, names); !checked) return std::unexpected(std::move(checked.error()));
  const auto level = choose_release_level(model);
  if (!level) return std::unexpected(level.error());
  if (g_made_hook) g_made_hook();
  // The makes' freed buffers go back to the system: the export starts from a heap without the holes they
  // leave, which its own larger buffers could not use.
  malloc_trim(0);

  const std::string release_name = default_release_folder(model);
  std::vector<ReleaseTrackJob> jobs;
  jobs.reserve(model.tracks.size());
  for (std::size_t index = 0; index < model.tracks.size(); ++index) {
    jobs.push_back(build_track_job(model, index, level->level_lufs));
  }
  const std::uint64_t figure = worker_figure(model);
  const std::uint64_t workers =
      figure == 0 ? 1 : std::min<std::uint64_t>(figure, std::max<std::size_t>(jobs.size(), 1));
  print_line(fmt::format("  export: {} track(s) at a time", workers));

  const ExportWrite write{destination.working_folder(), shared.rows,  shared.containers,    shared.mp3,
                          cover_for_export(model),      release_name, FileCreation::NewOnly};
  AppState state(std::move(model));
  const ExportedTracks exported = export_tracks(
      state, jobs, write, workers,
      [](std::size_t, const DeliveryProgress& message) { print_headless_written(message); }, &memory);
  if (state.poisoned()) return std::unexpected(std::string(kPoisoned));
  if (auto checked = check_exported_tracks(jobs, exported); !checked) return checked;
  print_export_times(jobs, exported);
  const std::vector<SheetRow> rows = landed_rows(jobs, exported);
  print_release_spread(rows, *level);

  auto sheet = write_release_sheet(state, write, rows);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  if (auto placed = destination.move_into_place(); !placed) return placed;
  if (*sheet) print_line(fmt::format("  wrote {}", display_text(choices.folder / **sheet)));
  return {};
}

}  // namespace

ReleaseMadeHook set_release_made_hook(ReleaseMadeHook hook) { return std::exchange(g_made_hook, std::move(hook)); }

HeadlessOutcome run_headless_release(std::span<const std::string> args) {
  auto read = read_release_arguments(args);
  if (!read) return std::unexpected(std::move(read.error()));
  const ReleaseChoices& choices = *read;
  const SharedChoices& shared = choices.shared;
  if (choices.inputs.empty()) return std::unexpected(std::string(kNoInputs));
  if (auto refusal = check_export_choice(shared.rows.size(), shared.containers.size(), shared.mp3); !refusal) {
    return std::unexpected(std::move(refusal.error()));
  }
  auto mode = headless_target_choice(shared.reference.has_value(), shared.reference_mode);
  if (!mode) return std::unexpected(std::move(mode.error()));

  Model model = release_model(choices, *mode);
  export_names(model.tracks);
  // The files carry no track number, whatever the number of tracks.
  for (Track& track : model.tracks) track.export_base = track.master_stem;
  const std::vector<std::string> names = input_names(choices.inputs);
  if (auto distinct = check_distinct_names(model, names); !distinct)
    return std::unexpected(std::move(distinct.error()));
  // Without a reference the target needs no audio; with one it waits for the reference's measurement.
  if (!shared.reference) {
    if (auto target = missing_target_words(model); !target) return std::unexpected(std::move(target.error()));
    if (shared.amount) return std::unexpected(std::string(kAmountNeedsReference));
  }

  // Every input is looked at before anything is read or made: a bad one is named at once, not after the
  // others or the reference's reading.
  const OutputChoice output{shared.rows, shared.containers, shared.mp3};
  std::vector<ExportTrack> planned;
  planned.reserve(choices.inputs.size());
  for (std::size_t index = 0; index < choices.inputs.size(); ++index) {
    auto source_rate = check_input(choices.inputs[index], names[index], output);
    if (!source_rate) return std::unexpected(std::move(source_rate.error()));
    planned.push_back(ExportTrack{model.tracks[index].export_base, *source_rate});
  }
  std::optional<ReferenceToFit> reference;
  if (shared.reference) {
    auto header = check_reference(*shared.reference);
    if (!header) return std::unexpected(std::move(header.error()));
    reference = ReferenceToFit{display_text(shared.reference->filename()), *header};
  }
  // The make pool masters this many at a time, and the export pool as many again, while every made master
  // waits for the export.
  std::vector<TrackToFit> inputs;
  for (std::size_t index = 0; index < choices.inputs.size(); ++index)
    inputs.push_back(TrackToFit{names[index], choices.inputs[index]});
  const std::uint64_t at_once = pool_worker_count(
      tracks_at_a_time(choices.jobs ? choices.jobs : model.jobs, inputs.size(), available_cores(), kUnknownMemory),
      inputs.size());
  const ExportWork work{false, false, shared.rows, shared.mp3};
  auto fits = check_memory(inputs, MasteringPath::CommandLineRelease, at_once, work, reference);
  if (!fits) return std::unexpected(std::move(fits.error()));
  const std::string release_name = default_release_folder(model);
  std::vector<std::string> written = track_export_names(planned, shared.rows, shared.containers, shared.mp3);
  if (model.tracks.size() >= 2) written.push_back(fmt::format("{} report.txt", release_name));
  const std::vector<ReadFile> reads = read_files(choices.inputs, shared);
  if (auto spared = check_outputs_spare_inputs(final_paths(choices.folder, written), reads); !spared) return spared;

  // The destination refuses a file the run reads inside what an interrupted run left, before the reference's
  // audio is read.
  auto destination = HeadlessDestination::open(choices.folder, release_name, reads, written);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (reference) {
    auto analysis = measure_reference(*shared.reference, reference->name, fits->reference);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    model.reference->analysis = std::move(*analysis);
  }
  auto target = missing_target_words(model);
  if (!target) return std::unexpected(std::move(target.error()));
  if (shared.amount) {
    if (!shared.reference) return std::unexpected(std::string(kAmountNeedsReference));
    for (Track& track : model.tracks) track.adjustments.amount = *shared.amount - target->match_amount;
  }
  // The makes and the exports count each track again as it starts, against the memory the check counted the
  // run in and with the check's own figure: only a file changed since is refused part-way.
  RunMemory memory(inputs, MasteringPath::CommandLineRelease, at_once, fits->room, work);
  return make_and_export(std::move(model), *target, choices, names, *destination, memory);
}

}  // namespace morva
