// Whether a band move is told as the master got it: the figures of a band the controls moved against real
// replans of tracks mastered toward a reference, whose band gains either stand at their limits or lie well
// inside them, and the words the snapshot gives of a move the limits held.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/previews.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "app/state/model.hpp"
#include "app/state/readout.hpp"
#include "app/state/readout_target.hpp"
#include "core/chain/master.hpp"
#include "core/chain/replan.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

constexpr double kMixRate = 44100.0;
constexpr double kMixSeconds = 3.5;
// The one-pole coefficient of a dark rumble: its energy lies far below the low band's crossover.
constexpr double kDarkRumble = 0.003;
constexpr double kHeldMidDb = 2.8;
constexpr double kSameGainDb = 1e-9;

// A mix mastered toward a reference under streaming with a reference, once for the program: `dark` a rumbling mix
// under a plain reference, so far apart that the three-band gains stand at their limits; else a mix and a
// reference of nearly the same tone, whose gains lie near 0.
struct Mastered {
  std::shared_ptr<const HeldPart> held;
  Settings target;
  std::shared_ptr<const MadeMaster> master;
};

Mastered master_toward_reference(bool dark) {
  const test::TempDir dir;
  if (dark) {
    test::write_mix_wav(dir / "mix.wav", kMixRate, kMixSeconds, 21, 0.3, 3.0, kDarkRumble);
    test::write_mix_wav(dir / "reference.wav", kMixRate, kMixSeconds, 5, 0.5, 0.2);
  } else {
    test::write_mix_wav(dir / "mix.wav", kMixRate, kMixSeconds, 21, 0.4, 0.4);
    test::write_mix_wav(dir / "reference.wav", kMixRate, kMixSeconds, 5, 0.3, 0.8);
  }
  Mastered made;
  auto held = read_and_analyse_track(dir / "mix.wav");
  EXPECT_TRUE(held.has_value()) << held.error();
  auto reference = analyse_reference(dir / "reference.wav");
  EXPECT_TRUE(reference.has_value()) << reference.error();
  auto target = build_target(TargetMode::ProfileAndReference, Profile::Streaming, &*reference);
  EXPECT_TRUE(target.has_value()) << target.error();
  made.target = *target;
  auto master = render_track_master_quietly(held->audio, made.target);
  EXPECT_TRUE(master.has_value()) << describe_chain_error(master.error());
  made.held = std::make_shared<const HeldPart>(std::move(*held));
  made.master = std::make_shared<const MadeMaster>(std::move(master->track));
  return made;
}

const Mastered& pinned_track() {
  static const Mastered made = master_toward_reference(true);
  return made;
}
const Mastered& free_track() {
  static const Mastered made = master_toward_reference(false);
  return made;
}

std::array<double, 3> gains_of(const Plan& plan) {
  return {plan.multiband->gain_low_db, plan.multiband->gain_mid_db, plan.multiband->gain_high_db};
}

Adjustments mid_by(double db) {
  Adjustments controls;
  controls.mid_db = db;
  return controls;
}

Plan replanned(const MadeMaster& master, const Settings& target, const Adjustments& controls) {
  auto plan = replan(master, apply_adjustments(target, controls));
  EXPECT_TRUE(plan.has_value()) << describe_chain_error(plan.error());
  return plan.value_or(master.plan);
}

// The snapshot of the track loaded with `plan` and `master`, the controls applied.
Readout readout_after_apply(const Mastered& made, std::shared_ptr<const MadeMaster> master, const Plan& plan,
                            const Adjustments& controls) {
  Model model;
  model.profile = Profile::Streaming;
  model.target_mode = TargetMode::ProfileAndReference;
  Track track;
  track.state = TrackState::Done;
  track.target = made.target;
  track.adjustments = controls;
  track.made_master = master;
  model.tracks.push_back(std::move(track));
  model.focused = 0;
  LoadedSelection loaded;
  loaded.base = made.target;
  loaded.plan = plan;
  loaded.controls = controls;
  loaded.held = made.held;
  loaded.master = std::move(master);
  model.loaded = std::move(loaded);
  Readout r;
  fill_target_keys(r, model);
  return r;
}

const std::string kHeldMidWords =
    "mid: +2.8 dB asked; the master's mid moved +0.0 dB, held by the limits between the bands";

TEST(BandsHeld, AMidMoveThePairLimitHoldsIsToldWithBothFiguresAfterTheApply) {
  const Mastered& made = pinned_track();
  ASSERT_TRUE(made.master->plan.multiband.has_value());
  const std::array<double, 3> made_gains = gains_of(made.master->plan);
  // The master made toward this reference stands at the limits: low and high at ±6 dB, mid 3 dB from low.
  EXPECT_EQ(std::abs(made_gains[0]), 6.0);
  EXPECT_EQ(made_gains[2], -made_gains[0]);

  const Adjustments controls = mid_by(kHeldMidDb);
  const Plan plan = replanned(*made.master, made.target, controls);
  // The oracle: the made master's own plan (made without the controls) against the replan's, band by band.
  EXPECT_EQ(gains_of(plan), made_gains);
  const std::vector<BandMove> moves = band_moves(*made.master, made.target, controls, plan);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].band, "mid");
  EXPECT_EQ(moves[0].asked_db, kHeldMidDb);
  EXPECT_EQ(moves[0].moved_db, 0.0);
  EXPECT_EQ(bands_held_words(moves), kHeldMidWords);

  const Readout r = readout_after_apply(made, made.master, plan, controls);
  EXPECT_EQ(r.bands_held_words, kHeldMidWords);
  EXPECT_EQ(r.band_gain_db, std::optional(made_gains));
  EXPECT_EQ(r.adjustments, "mid +2.8 dB");

  // The apply settles such a plan by making the master again with the controls; the words stay those of the
  // plan without them, not of the master at hand.
  auto remade = render_master(*made.master, made.held->audio, plan);
  ASSERT_TRUE(remade.has_value()) << describe_chain_error(remade.error());
  auto kept = std::make_shared<const MadeMaster>(std::move(remade->track));
  const Plan settled = replanned(*kept, kept->settings, Adjustments{});
  EXPECT_EQ(gains_of(settled), made_gains);
  EXPECT_EQ(readout_after_apply(made, kept, settled, controls).bands_held_words, kHeldMidWords);
}

TEST(BandsHeld, AMoveTheLimitsAllowIsToldAsBefore) {
  const Mastered& made = free_track();
  const std::array<double, 3> made_gains = gains_of(made.master->plan);
  for (const double asked : {kHeldMidDb, 1.0, -1.5}) {
    SCOPED_TRACE(asked);
    const Adjustments controls = mid_by(asked);
    const Plan plan = replanned(*made.master, made.target, controls);
    const std::array<double, 3> gains = gains_of(plan);
    // The chain keeps the three gains centred: a band raised alone rises by two thirds of the move and the other
    // two fall by a third each, so the band stands the whole move above them.
    EXPECT_NEAR(gains[1] - made_gains[1], 2.0 * asked / 3.0, kSameGainDb);
    EXPECT_NEAR(gains[0] - made_gains[0], -asked / 3.0, kSameGainDb);
    EXPECT_NEAR(gains[2] - made_gains[2], -asked / 3.0, kSameGainDb);

    const std::vector<BandMove> moves = band_moves(*made.master, made.target, controls, plan);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_NEAR(moves[0].moved_db, asked, kSameGainDb);
    EXPECT_EQ(bands_held_words(moves), "");
    const Readout r = readout_after_apply(made, made.master, plan, controls);
    EXPECT_EQ(r.bands_held_words, "");
    EXPECT_EQ(r.band_gain_db, std::optional(gains));
  }
}

TEST(BandsHeld, ControlsAtZeroOrATargetWithoutBandsAskNothing) {
  const Mastered& made = pinned_track();
  const Plan own = replanned(*made.master, made.target, Adjustments{});
  EXPECT_TRUE(band_moves(*made.master, made.target, Adjustments{}, own).empty());
  EXPECT_EQ(readout_after_apply(made, made.master, own, Adjustments{}).bands_held_words, "");

  Settings toneless = made.target;
  toneless.band_share_db.reset();
  EXPECT_TRUE(band_moves(*made.master, toneless, mid_by(kHeldMidDb), own).empty());
  Plan without_bands = own;
  without_bands.multiband.reset();
  EXPECT_TRUE(band_moves(*made.master, made.target, mid_by(kHeldMidDb), without_bands).empty());
}

TEST(BandsHeldWords, AMoveShortOfItsAskByMoreThanATenthIsTold) {
  struct Case {
    std::vector<BandMove> moves;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{{"mid", 2.8, 0.0}}, kHeldMidWords},
      {{{"mid", 2.8, -0.04}}, kHeldMidWords},  // a move that rounds to zero reads "+0.0"
      {{{"mid", 2.8, 2.75}}, ""},              // within a tenth of the ask
      {{{"mid", 2.8, 2.7}}, ""},
      {{{"mid", 2.8, 2.69}},
       "mid: +2.8 dB asked; the master's mid moved +2.7 dB, held by the limits between the bands"},
      {{{"high", 1.0, 1.6}}, ""},  // further than asked is not held
      {{{"low", -1.5, -1.45}}, ""},
      {{{"low", -1.5, -0.2}},
       "low: -1.5 dB asked; the master's low moved -0.2 dB, held by the limits between the bands"},
      {{{"low", -1.0, 0.3}},
       "low: -1.0 dB asked; the master's low moved +0.3 dB, held by the limits between the bands"},
      {{{"low", 1.5, 1.5}, {"mid", -2.0, -0.5}, {"high", 3.0, 0.0}},
       "mid: -2.0 dB asked; the master's mid moved -0.5 dB, held by the limits between the bands; "
       "high: +3.0 dB asked; the master's high moved +0.0 dB, held by the limits between the bands"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(bands_held_words(c.moves), c.words);
  }
}

}  // namespace
}  // namespace morva
