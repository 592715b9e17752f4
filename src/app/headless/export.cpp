#include "app/headless/export.hpp"

#include <chrono>
#include <filesystem>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/engine/deliveries.hpp"
#include "app/engine/names.hpp"
#include "app/engine/previews.hpp"
#include "app/engine/sentences.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/text.hpp"
#include "app/engine/tracks.hpp"
#include "app/headless/checks.hpp"
#include "app/headless/shared.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/jobs/worker.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/state.hpp"
#include "core/chain/master.hpp"
#include "core/chain/preview.hpp"
#include "core/chain/replan.hpp"

namespace morva {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBytesPerMb = 1'000'000.0;
// Nothing listens to the headless preview: its A/B gains stay at 0.
constexpr bool kAttenuatePreview = false;
// A target below the meter's absolute gate could not be measured; none above full scale is mastered.
constexpr double kQuietestTargetLufs = -70.0;
constexpr double kLoudestTargetLufs = 0.0;

// The choices only the export reads, beside the shared ones.
struct ExportChoices {
  SharedChoices shared;
  std::optional<double> loudness_lufs;
  double low_db = 0.0;
  double mid_db = 0.0;
  double high_db = 0.0;
  bool verify = false;
};

std::expected<ExportChoices, std::string> read_export_flags(std::span<const std::string> flags) {
  ExportChoices choices;
  FlagCursor cursor{flags};
  while (!cursor.done()) {
    const std::string& flag = cursor.take();
    auto shared = read_shared_flag(flag, cursor, choices.shared);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (*shared) continue;
    if (flag == "--verify") {
      choices.verify = true;
      continue;
    }
    double* tone = flag == "--low"    ? &choices.low_db
                   : flag == "--mid"  ? &choices.mid_db
                   : flag == "--high" ? &choices.high_db
                                      : nullptr;
    if (tone == nullptr && flag != "--loudness") return std::unexpected(unknown_flag_error(flag));
    auto value = cursor.value_of(flag);
    if (!value) return std::unexpected(std::move(value.error()));
    auto number = parse_float_value(*value);
    if (!number) return std::unexpected(std::move(number.error()));
    if (tone != nullptr) {
      // A change beyond the band's range is refused, never cut to it behind the user's back.
      if (auto refusal = tone_change_refusal(flag, *number)) return std::unexpected(std::move(*refusal));
      *tone = *number;
    } else if (!(*number >= kQuietestTargetLufs && *number <= kLoudestTargetLufs)) {
      return std::unexpected(fmt::format("--loudness {}: a target loudness is from -70 to 0 LUFS", *value));
    } else {
      choices.loudness_lufs = *number;
    }
  }
  return choices;
}

// The target of the reference flags and the profile, with the reference's measurement when there is one;
// "--amount" asks for a reference.
std::expected<Settings, std::string> export_target(const SharedChoices& shared, const Analysis* reference) {
  auto mode = headless_target_choice(shared.reference.has_value(), shared.reference_mode);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto target = build_target(*mode, shared.profile, reference);
  if (!target) return target;
  if (shared.amount && !shared.reference) return std::unexpected(std::string(kAmountNeedsReference));
  return target;
}

bool adjustments_given(const ExportChoices& choices) {
  return choices.shared.amount || choices.loudness_lufs || choices.low_db != 0.0 || choices.mid_db != 0.0 ||
         choices.high_db != 0.0;
}

// "--loudness" and "--amount" name absolute values, the tone flags changes.
std::optional<Adjustments> export_adjustments(const ExportChoices& choices, const Settings& target) {
  if (!adjustments_given(choices)) return std::nullopt;
  Adjustments adjustments;
  adjustments.loudness_db = choices.loudness_lufs ? *choices.loudness_lufs - target.lufs_i : 0.0;
  adjustments.low_db = choices.low_db;
  adjustments.mid_db = choices.mid_db;
  adjustments.high_db = choices.high_db;
  adjustments.amount = choices.shared.amount ? *choices.shared.amount - target.match_amount : 0.0;
  return adjustments;
}

// The input's file stem made into the masters' stem; "master" when it has none or it is not text.
std::expected<std::string, std::string> export_stem(const std::string& input) {
  const std::string raw = std::filesystem::path(input).stem().native();
  const std::string stem = master_file_stem(raw.empty() || !is_valid_utf8(raw) ? kFallbackName : raw);
  if (auto refusal = check_file_name(stem); !refusal) return std::unexpected(std::move(refusal.error()));
  return stem;
}

// The input's file name as the user reads it.
std::string input_name(const std::string& input) { return display_text(std::filesystem::path(input).filename()); }

void print_delivery_report(const DeliveryReport& report, double seconds) {
  for (const SkippedRow& skipped : report.skipped) {
    print_line(fmt::format("  skipped {}: {}", row_word(Row{skipped.rate, skipped.depth}), skipped.note));
  }
  for (const DepthWarning& warning : report.depth_warnings) {
    print_line(fmt::format("  {}: {}", row_word(Row{warning.rate, warning.depth}), warning.text));
  }
  if (report.mp3) {
    const Mp3Written& mp3 = *report.mp3;
    print_line(fmt::format("  mp3: {} encode(s), first {:.2f} dBTP, trim {:+.2f} dB, final {:.2f} dBTP, converged {}",
                           mp3.tries, mp3.first_true_peak_dbtp, mp3.trim_db, mp3.true_peak_dbtp, mp3.met));
  }
  print_line(fmt::format("  {}", loudness_outcome_line(report.target_lufs, report.loudness_lufs, report.reached)));
  const std::size_t files = report.written.size() + (report.mp3 ? 1 : 0);
  print_line(fmt::format("export: {} files in {:.1f} s", files, seconds));
}

// The master the export delivers, with the audio of its render while it is the plan's own.
struct ExportMaster {
  Plan plan;
  std::optional<MasteredTrack> refined;  // made again when a provisional clipper decision needed it
  std::optional<AudioBuffer> rendered;
};

// The controls given on the command line: the plan made again from the adjusted settings and previewed on
// the loudest part as the window would, and the master made again when the clipper decision is provisional.
HeadlessOutcome adjust_export_master(const HeldPart& held, const MasteredTrack& analysed, const Settings& settings,
                                     const LoudestPart& selection, ExportMaster& used) {
  used.rendered.reset();
  const Clock::time_point replan_began = Clock::now();
  auto replanned = replan(analysed, settings, app_executor());
  if (!replanned) return std::unexpected(replan_refusal_text(replanned.error()));
  const double replan_seconds = seconds_since(replan_began);
  auto preview = timed_preview(held, analysed, std::move(*replanned), replan_seconds, selection.start, selection.end,
                               kAttenuatePreview);
  if (!preview) return std::unexpected(describe_chain_error(preview.error()));
  used.plan = std::move(preview->plan);
  const Plan& plan = used.plan;
  print_line(fmt::format(
      "  release: replan {:.3f} s, preview {:.3f} s, pack {:.3f} s, total {:.3f} s; gain {:+.2f} dB, predicted "
      "{:.2f} LUFS ({})",
      preview->earlier_seconds, preview->render_seconds, preview->pack_seconds, preview->total_seconds, plan.gain_db,
      plan.predicted_lufs, plan_verdict(plan)));
  preview->samples = PreviewSamples{};  // nothing plays them
  if (!plan.provisional) return {};
  const Clock::time_point refine_began = Clock::now();
  auto refined_master = render_master(analysed, held.audio, plan, app_executor());
  if (!refined_master) return std::unexpected(describe_chain_error(refined_master.error()));
  const double refine_seconds = seconds_since(refine_began);
  used.rendered = std::move(refined_master->master);
  used.refined = std::move(refined_master->track);
  print_line(fmt::format("  refined in {:.1f} s: gain {:+.2f} \u2192 {:+.2f} dB", refine_seconds, plan.gain_db,
                         used.refined->plan.gain_db));
  used.plan = used.refined->plan;
  return {};
}

// Whether the preview of the loudest part equals the export's render of it, sample for sample.
HeadlessOutcome print_verify_line(const HeldPart& held, const MasteredTrack& analysed, const MasteredTrack& master,
                                  const Plan& plan, const LoudestPart& selection) {
  auto compared = compare_preview_with_render(held.audio, master, plan, selection.start, selection.end, app_executor());
  if (!compared) return std::unexpected(describe_chain_error(compared.error()));
  const double rate = held.sample_rate;
  print_line(
      fmt::format("  verify: selection [{:.2f}, {:.2f}) s under the {} plan: {} (max |\u0394| {:.3f} = {:.1f} "
                  "dBFS over {} frames)",
                  static_cast<double>(selection.start) / rate, static_cast<double>(selection.end) / rate,
                  same_plan(plan, analysed.plan) ? "analysis's own" : "replanned",
                  compared->identical ? "bit-identical to the export" : "differs from the export",
                  compared->max_abs_diff, compared->max_diff_dbfs, compared->frames));
  return {};
}

// A plan made by replan carries its curve; a rendered master keeps it beside its plan.
void print_match_report(const MasteredTrack& master, const Plan& plan) {
  const std::optional<MatchCurve>& curve = plan.match_curve ? plan.match_curve : master.match_curve;
  if (!curve) return;
  for (const std::string& line : match_report(*curve)) print_line(fmt::format("  {}", line));
}

// Everything after the checks: the files go into the destination's working folder and move into place
// only once the last one is complete.
HeadlessOutcome master_and_export(const std::string& input, const ExportChoices& choices,
                                  const std::optional<Analysis>& reference, const FrameAllowance& allowance,
                                  const std::string& stem, HeadlessDestination& destination) {
  const SharedChoices& shared = choices.shared;

  // The master of the unadjusted target is made while the track is measured: neither needs the other.
  std::expected<Settings, std::string> target = std::unexpected(std::string());
  std::optional<std::expected<MasterResult, ChainError>> made;
  double analyse_seconds = 0.0;
  const auto master_target = [&](const AudioBuffer& audio) {
    target = export_target(shared, reference ? &*reference : nullptr);
    if (!target) return;
    const Clock::time_point began = Clock::now();
    made = render_track_master_quietly(audio, *target, app_executor());
    analyse_seconds = seconds_since(began);
  };
  auto held = read_and_analyse_track_alongside(input, master_target, app_executor(), allowance);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*made) return std::unexpected(describe_chain_error(made->error()));
  const LoudestPart selection = held->loudest_part;
  const std::optional<Adjustments> adjustments = export_adjustments(choices, *target);
  // The audio of the master in use while it is the plan's own render: the deliveries take it as it is.
  std::optional<AudioBuffer> rendered = std::move((*made)->master);
  const MasteredTrack analysed = std::move((*made)->track);
  made.reset();
  print_line(fmt::format("analyse: {:.1f} s, {} snapshots, cache {:.1f} MB", analyse_seconds,
                         analysed.checkpoints.limiter.size(),
                         static_cast<double>(cached_bytes(analysed)) / kBytesPerMb));

  const Settings settings = adjustments ? apply_adjustments(*target, *adjustments) : *target;
  print_line(fmt::format("  {}", target_summary(settings, shared.profile)));

  ExportMaster used{.plan = analysed.plan, .refined = std::nullopt, .rendered = std::move(rendered)};
  if (adjustments) {
    if (auto adjusted = adjust_export_master(*held, analysed, settings, selection, used); !adjusted) return adjusted;
  }
  const MasteredTrack& master = used.refined ? *used.refined : analysed;
  const Plan& plan = used.plan;
  if (choices.verify) {
    if (auto verified = print_verify_line(*held, analysed, master, plan, selection); !verified) return verified;
  }
  print_match_report(master, plan);

  const Clock::time_point export_began = Clock::now();
  const TrackDelivery delivery{
      destination.working_folder(), stem, shared.rows, shared.containers, std::nullopt, std::nullopt, shared.mp3,
      FileCreation::NewOnly};
  auto report = used.rendered ? write_rendered_deliveries(std::move(*used.rendered), plan, held->source_bits, delivery,
                                                          print_headless_written, app_executor())
                              : write_deliveries(held->audio, plan, held->source_bits, delivery, print_headless_written,
                                                 app_executor());
  if (!report) return std::unexpected(std::move(report.error()));
  if (auto written = check_files_written(input_name(input), *report); !written) return written;
  if (auto placed = destination.move_into_place(); !placed) return placed;
  print_delivery_report(*report, seconds_since(export_began));
  return {};
}

}  // namespace

HeadlessOutcome run_headless_export(const std::string& input, const std::string& folder,
                                    std::span<const std::string> flags) {
  auto read = read_export_flags(flags);
  if (!read) return std::unexpected(std::move(read.error()));
  const ExportChoices& choices = *read;
  const SharedChoices& shared = choices.shared;
  if (auto refusal = check_export_choice(shared.rows.size(), shared.containers.size(), shared.mp3); !refusal) {
    return std::unexpected(std::move(refusal.error()));
  }
  // Every input, the target's flags, the names and the outputs are checked, and the memory counted from the
  // headers, before any audio is read: none of it needs the audio.
  const std::string name = input_name(input);
  auto source_rate = check_input(input, name, OutputChoice{shared.rows, shared.containers, shared.mp3});
  if (!source_rate) return std::unexpected(std::move(source_rate.error()));
  std::optional<ReferenceToFit> reference;
  if (shared.reference) {
    auto header = check_reference(*shared.reference);
    if (!header) return std::unexpected(std::move(header.error()));
    reference = ReferenceToFit{input_name(shared.reference->native()), *header};
  }
  if (auto mode = headless_target_choice(shared.reference.has_value(), shared.reference_mode); !mode)
    return std::unexpected(std::move(mode.error()));
  if (shared.amount && !shared.reference) return std::unexpected(std::string(kAmountNeedsReference));
  auto stem = export_stem(input);
  if (!stem) return std::unexpected(std::move(stem.error()));
  const std::vector<ReadFile> reads = read_files(std::span(&input, 1), shared);
  const std::vector<std::string> written =
      delivery_file_names(*stem, shared.rows, shared.containers, shared.mp3, *source_rate);
  if (auto spared = check_outputs_spare_inputs(final_paths(folder, written), reads); !spared) return spared;
  const TrackToFit track{name, input};
  const ExportWork work{adjustments_given(choices), choices.verify, shared.rows, shared.mp3};
  auto fits = check_memory(std::span(&track, 1), MasteringPath::CommandLineExport, 1, work, reference);
  if (!fits) return std::unexpected(std::move(fits.error()));
  // The destination refuses a file the run reads inside what an interrupted run left, before the reference's
  // audio is read.
  auto destination = HeadlessDestination::open(folder, *stem, reads, written);
  if (!destination) return std::unexpected(std::move(destination.error()));
  std::optional<Analysis> measured;
  if (reference) {
    auto analysis = measure_reference(*shared.reference, reference->name, fits->reference);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    measured = std::move(*analysis);
  }
  try {
    return master_and_export(input, choices, measured, fits->track, *stem, *destination);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("{}: {}", name, kOutOfMemory));
  }
}

}  // namespace morva
