/*
 * Fills the snapshot's target, plan and control keys from the Model and puts the plan's outcome
 * into words. fill_target_keys resets every such key, writes the profile and mode words, builds
 * the target through missing_target_words, then hands over to fill_loaded_keys when a selection is
 * loaded, or else shows the focused track's own adjustments. plan_verdict tells how the gain was
 * found, while band_moves feeds bands_held_words to tell which bands the limits held back.
 */
#include "app/state/readout_target.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cmath>
#include <cstddef>

#include "app/engine/previews.hpp"
#include "app/engine/sentences.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/text.hpp"
#include "app/state/model.hpp"
#include "app/state/readout.hpp"
#include "core/chain/band_gains.hpp"

namespace morva {
namespace {

constexpr double kBandRangeDb = 3.0;
constexpr std::string_view kClipperUsedWords = "The clipper was used to reach the reference's loudness.";
constexpr std::string_view kReferenceNotRead = "the reference is read when the masters are made";
constexpr std::string_view kChooseProfile = "choose a profile for this target";
// A target read from a reference alone still needs a profile's words; streaming is the neutral one.
constexpr Profile kReferenceOnlyProfile = Profile::Streaming;

// plan_verdict picks one of these heads and appends at most one of the three tails.
constexpr std::string_view kReachedHead = "reached on the cache";
constexpr std::string_view kNearestHead = "unreachable on the cache: the nearest candidate";
constexpr std::string_view kOpenLoopHead = "unreachable on the cache: the open-loop gain for this target";
constexpr std::string_view kClipperUndecidedTail =
    "; provisional: apply makes the master again and decides whether the clipper is needed";
constexpr std::string_view kStaleTraceTail =
    "; provisional: the band gains moved, so the trace is stale — apply settles it";
constexpr std::string_view kClipperFrozenTail =
    "; provisional: the clipper is frozen at the analysis target — apply settles it";

constexpr std::array<std::string_view, 3> kBandNames = {"low", "mid", "high"};
// A band whose gain moved less far than its control asked by more than this is told as held.
constexpr double kHeldMarginDb = 0.1;
constexpr double kTenths = 10.0;

constexpr std::string_view kProfileToneWords = "the profile's balance with your changes";
constexpr std::string_view kReferenceToneWords = "the reference's balance with your changes";

// Every key this file fills, at the value it has while its source is absent.
void clear_target_keys(Readout& r) {
  r.has_master = false;
  r.adjustments.clear();
  r.adjustments_moved = false;
  r.base_lufs = 0.0;
  r.target_source.clear();
  r.profile.clear();
  r.reference.reset();
  r.target_mode.clear();
  r.tone_words.clear();
  r.clipper_used = false;
  // Kept filled: the fixed sentence stays whether or not the clipper was used.
  r.clipper_used_words = kClipperUsedWords;
  r.target_line.clear();
  r.target_words.clear();
  r.pending_target_line.clear();
  r.replanning = false;
  r.controls = ControlsView{};
  r.base_amount = 0.0;
  r.match_control = false;
  r.fader_range = {0.0, 0.0};
  r.fader_reach_lufs.reset();
  r.band_range_db = kBandRangeDb;
  r.plan_gain_db.reset();
  r.predicted_lufs.reset();
  r.master_lufs.reset();
  r.master_measured = false;
  r.plan_target_lufs.reset();
  r.plan_ceiling_dbtp.reset();
  r.target_lufs.reset();
  r.target_ceiling_dbtp.reset();
  r.reached.reset();
  r.verdict.clear();
  r.provisional = false;
  r.band_gain_db.reset();
  r.bands_held_words.clear();
  r.ab_gain_db = {0.0, 0.0};
  r.attenuate_master = false;
}

// The target in words: its one-line summary and its explanation.
void set_target_words(Readout& r, const Model& model, const Settings& settings,
                      const std::optional<std::string>& reference_name) {
  r.target_line = target_summary(settings, model.profile);
  r.target_words = plan_explanation(settings, model.target_mode, model.profile, reference_name);
}

std::optional<std::array<double, 3>> band_gains(const Plan& plan) {
  if (!plan.multiband) return std::nullopt;
  return std::array<double, 3>{plan.multiband->gain_low_db, plan.multiband->gain_mid_db, plan.multiband->gain_high_db};
}

// A figure of dB as the held-move words give it: one decimal, always signed, a zero as "+0.0".
std::string signed_tenths(double db) {
  const double rounded = std::round(db * kTenths) / kTenths;
  // A small cut such as -0.04 rounds to -0.0, which equals 0.0 and so prints "+0.0" rather than
  // "-0.0".
  return fmt::format("{:+.1f}", rounded == 0.0 ? 0.0 : rounded);
}

// The focused track's measured landing: the export's measurement, else the loudness of a master waveform
// rendered with exactly the loaded plan.
std::optional<double> measured_landing(const Model& model, const Plan& plan) {
  if (!model.focused || *model.focused >= model.tracks.size()) return std::nullopt;
  const Track& track = model.tracks[*model.focused];
  // The export's measurement takes precedence over any waveform loudness.
  if (track.landed_lufs) return track.landed_lufs;
  // A waveform rendered with another plan measures a loudness the loaded plan does not make, so it
  // counts only when same_plan_as agrees.
  if (track.master_waveform && same_plan_as(track.master_waveform->plan, plan))
    return track.master_waveform->loudness_lufs;
  return std::nullopt;
}

void fill_loaded_keys(Readout& r, const Model& model, const LoadedSelection& loaded,
                      const std::optional<Settings>& target, const std::optional<std::string>& reference_name) {
  const Settings& base = loaded.base;
  const Adjustments& controls = loaded.controls;
  const Plan* plan = loaded.plan ? &*loaded.plan : nullptr;
  const MadeMaster* master = loaded.master.get();

  r.has_master = master != nullptr;
  // With no plan yet, a list of at most one track with moved controls shows the target with those
  // controls applied, replacing the bare target's words.
  if (!plan && model.tracks.size() <= 1 && target && has_adjustments(controls)) {
    set_target_words(r, model, apply_adjustments(*target, controls), reference_name);
  }

  const Settings& tone_source = target ? *target : base;
  r.adjustments = describe_adjustments(controls, tone_source.match_reference.has_value());
  r.adjustments_moved = has_adjustments(controls);
  r.base_lufs = base.lufs_i;

  if (plan) {
    const Settings adjusted = apply_adjustments(base, controls);
    set_target_words(r, model, plan->settings, reference_name);
    // The plan's own settings give the words; when the base plus the current controls ask for
    // another target, the pending line shows it and replanning is raised.
    if (!same_target(adjusted, plan->settings)) {
      r.pending_target_line = target_summary(adjusted, model.profile);
      r.replanning = true;
    }
  }

  r.controls = controls;
  r.base_amount = base.match_amount;
  r.match_control = base.match_reference.has_value();
  const auto [low, high] = loudness_bounds(base, model.profile);
  r.fader_range = {low, high};
  r.fader_reach_lufs = louder_than_advice(base, model.profile);

  // The master's band gains are a fallback; the loaded plan's own replace them below when it has a
  // multiband stage.
  if (master) {
    r.band_gain_db = band_gains(master->plan);
    // The A/B gains need the plan's predicted loudness, so they stay at zero without a plan.
    if (plan) {
      const PreviewGains gains = preview_gains(model.attenuate, master->source_lufs, plan->predicted_lufs);
      r.ab_gain_db = {gains.input_db, gains.master_db};
    }
  }

  // Without a plan, every plan key keeps the value clear_target_keys gave it.
  if (!plan) return;
  r.plan_gain_db = plan->gain_db;
  r.plan_target_lufs = plan->settings.lufs_i;
  r.plan_ceiling_dbtp = plan->settings.ceiling_dbtp;
  r.predicted_lufs = plan->predicted_lufs;
  r.reached = plan->reached;
  r.provisional = plan->provisional;
  r.clipper_used = clipper_used(*plan);
  r.verdict = plan_verdict(*plan);
  if (auto gains = band_gains(*plan)) r.band_gain_db = gains;
  if (master) r.bands_held_words = bands_held_words(band_moves(*master, base, controls, *plan));

  // Example: with no export and a waveform from an older plan there is no landing, so master_lufs
  // takes the prediction and master_measured stays false.
  if (std::optional<double> landing = measured_landing(model, *plan)) {
    r.master_lufs = landing;
    r.master_measured = true;
  } else {
    r.master_lufs = r.predicted_lufs;
  }
}

}  // namespace

// Checked in order: an unread reference blocks every mode but Profile; then a missing profile
// blocks every mode but Reference, which takes the streaming profile; otherwise the target is
// built, given the reference's analysis only once it is read. So Profile mode with an unread
// reference still builds a target, with no reference.
std::expected<Settings, std::string> missing_target_words(const Model& model) {
  const bool reference_unread = model.reference && !model.reference->analysis;
  if (reference_unread && model.target_mode != TargetMode::Profile) {
    return std::unexpected(std::string(kReferenceNotRead));
  }
  Profile profile = kReferenceOnlyProfile;
  if (model.profile) {
    profile = *model.profile;
  } else if (model.target_mode != TargetMode::Reference) {
    return std::unexpected(std::string(kChooseProfile));
  }
  const Analysis* reference = model.reference && model.reference->analysis ? &*model.reference->analysis : nullptr;
  return build_target(model.target_mode, profile, reference);
}

std::optional<std::string> reference_file_name(const Model& model) {
  if (!model.reference) return std::nullopt;
  const std::filesystem::path name = model.reference->path.filename();
  // A path ending without a file name, such as an empty one, gives none.
  if (name.empty()) return std::nullopt;
  return with_replacements(name.native());
}

std::string display_text(const std::filesystem::path& path) { return with_replacements(path.native()); }

bool nearest_candidate_used(bool reached, bool has_clipper) { return !reached && has_clipper; }

// An unreached plan with a clipper whose settings forbid clipping does not count as using it.
bool clipper_used(const Plan& plan) {
  return plan.settings.clip_when_needed && nearest_candidate_used(plan.reached, plan.clipper.has_value());
}

// Example: not reached, a clipper present, provisional, clip_when_needed false and no stale trace
// give the nearest-candidate head with the frozen-clipper tail.
std::string plan_verdict(const Plan& plan) {
  std::string_view head = kOpenLoopHead;
  if (plan.reached) {
    head = kReachedHead;
  } else if (nearest_candidate_used(plan.reached, plan.clipper.has_value())) {
    head = kNearestHead;
  }
  const bool provisional = plan.provisional;
  const bool clip_when_needed = plan.settings.clip_when_needed;
  const bool bands_moved = plan.stale_trace;
  std::string_view tail;
  // Tail precedence: an undecided clipper first, then a stale trace, then a frozen clipper; a
  // reached, settled plan gets the head alone.
  if (provisional && clip_when_needed) {
    tail = kClipperUndecidedTail;
  } else if (bands_moved) {
    tail = kStaleTraceTail;
  } else if (provisional) {
    tail = kClipperFrozenTail;
  }
  return fmt::format("{}{}", head, tail);
}

std::vector<BandMove> band_moves(const MasteredTrack& master, const Settings& base, const Adjustments& controls,
                                 const Plan& plan) {
  const std::optional<std::array<double, 3>> now = band_gains(plan);
  // Without plan gains, measured band levels or base band shares there is nothing to compare.
  if (!now || !master.three_band_levels || !base.band_share_db) return {};
  // The gains the chain solves for the base settings from the shares it measured: the plan without the
  // controls, whatever the master at hand was made with.
  const std::array<double, 3> was =
      solve_band_gains(master.three_band_levels->shares_db, *base.band_share_db, kBandGainPairLimitDb);
  const std::array<double, 3> asked = {controls.low_db, controls.mid_db, controls.high_db};
  std::array<double, 3> delta{};
  for (std::size_t k = 0; k < 3; ++k) delta[k] = (*now)[k] - was[k];

  // The solver keeps the three gains centred, so a band raised alone shows partly as the other two lowered:
  // a band's move is read against the bands the controls left alone, or, when all three moved, against the
  // controls' own mean. A move the limits let through then reads exactly as asked.
  double unmoved_sum = 0.0;
  // Example: only low asked +2 with deltas +1.2, -0.6, -0.6; the untouched bands average -0.6, so
  // low reads 1.8, which is 0.2 short. With all three asked +1 and zero deltas, the offset is 0 -
  // 1 = -1, so each reads +1.
  std::size_t unmoved = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    // A control counts as untouched only at exactly 0.0.
    if (asked[k] != 0.0) continue;
    unmoved_sum += delta[k];
    ++unmoved;
  }
  const double offset = unmoved > 0 ? unmoved_sum / static_cast<double>(unmoved)
                                    : (delta[0] + delta[1] + delta[2]) / 3.0 - (asked[0] + asked[1] + asked[2]) / 3.0;

  std::vector<BandMove> moves;
  for (std::size_t k = 0; k < 3; ++k) {
    // Untouched bands give no entry, so the result holds zero to three moves in band order.
    if (asked[k] != 0.0) moves.push_back(BandMove{kBandNames[k], asked[k], delta[k] - offset});
  }
  return moves;
}

std::string bands_held_words(std::span<const BandMove> moves) {
  std::vector<std::string> held;
  for (const BandMove& move : moves) {
    // Shortfall runs toward the ask: asked -2 with moved -1.5 is 0.5 short and held, while a move
    // beyond the ask is negative and never held.
    const double short_of_asked = move.asked_db > 0.0 ? move.asked_db - move.moved_db : move.moved_db - move.asked_db;
    // Negated so that a NaN shortfall is skipped as well.
    if (!(short_of_asked > kHeldMarginDb)) continue;
    held.push_back(fmt::format("{}: {} dB asked; the master's {} moved {} dB, held by the limits between the bands",
                               move.band, signed_tenths(move.asked_db), move.band, signed_tenths(move.moved_db)));
  }
  return fmt::format("{}", fmt::join(held, "; "));
}

void fill_target_keys(Readout& r, const Model& model) {
  // Resetting first keeps keys whose source has gone from showing the previous snapshot's values.
  clear_target_keys(r);
  const std::optional<std::string> reference_name = reference_file_name(model);

  if (model.profile) r.profile = profile_word(*model.profile);
  r.target_mode = target_mode_word(model.target_mode);
  if (model.reference) r.reference = display_text(model.reference->path);
  r.tone_words = model.target_mode == TargetMode::Profile ? kProfileToneWords : kReferenceToneWords;
  // The source sentence needs a profile: Reference mode lends the streaming one, and other modes
  // without a profile leave it empty.
  if (model.profile) {
    r.target_source = target_source_sentence(model.target_mode, *model.profile, reference_name);
  } else if (model.target_mode == TargetMode::Reference) {
    r.target_source = target_source_sentence(model.target_mode, kReferenceOnlyProfile, reference_name);
  }
  r.attenuate_master = model.attenuate;

  // A missing target is worded by the list's reasons, not here.
  std::optional<Settings> target;
  // The failure sentence is dropped here, so the target keys stay empty.
  if (auto built = missing_target_words(model)) target = std::move(*built);
  if (target) {
    set_target_words(r, model, *target, reference_name);
    r.target_lufs = target->lufs_i;
    r.target_ceiling_dbtp = target->ceiling_dbtp;
  }

  // A loaded selection decides the rest, so the focused track's stored adjustments are not shown.
  if (model.loaded) {
    fill_loaded_keys(r, model, *model.loaded, target, reference_name);
    return;
  }
  if (!model.focused || *model.focused >= model.tracks.size()) return;
  const Adjustments& shown = model.tracks[*model.focused].adjustments;
  // Here only the target can supply a match reference; with no target the adjustment words are
  // given as without one.
  r.adjustments = describe_adjustments(shown, target && target->match_reference.has_value());
  r.adjustments_moved = has_adjustments(shown);
  if (model.tracks.size() <= 1 && target && has_adjustments(shown)) {
    set_target_words(r, model, apply_adjustments(*target, shown), reference_name);
  }
}

}  // namespace morva
