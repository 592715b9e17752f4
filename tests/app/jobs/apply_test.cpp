#include "app/jobs/apply.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/readout_target.hpp"
#include "app/state/state.hpp"
#include "core/chain/preview.hpp"
#include "core/chain/replan.hpp"
#include "io/bytes.hpp"
#include "loaded_track.hpp"
#include "support/chain_fixtures.hpp"
#include "support/changed_files.hpp"
#include "support/lasting_app.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"

namespace morva {
namespace {

using test::MadeTrack;
using test::own_plan;

constexpr std::pair<std::uint64_t, std::uint64_t> kSelection{50000, 120000};

// The streaming preset with a reference to match, so that the amount control has something to move.
const MadeTrack& matching_track() {
  static const MadeTrack made = [] {
    Settings base = profile_preset(Profile::Streaming);
    base.match_reference = test::sloped_reference(-12.0, -0.3);
    return test::make_track(test::track_file(), base);
  }();
  return made;
}

// A sink that runs its hook once, at the first event it is given (the snapshot the apply sends when it
// sets its busy words, on the apply's own thread), then records every event.
class HookSink : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook();
    recorded.emit(event, payload);
  }
  void set_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  test::RecordingSink recorded;

 private:
  std::mutex mutex_;
  std::function<void()> hook_;
};

struct HookedApp {
  AppHandle handle;
  HookSink& sink;
};

// A lasting state whose sink runs `hook` with the handle at the apply's first snapshot. The sink lives
// as long as the state: the ticker the apply starts may send to it after the test ends.
HookedApp hooked_app(Model model, std::function<void(const AppHandle&)> hook) {
  // Never destroyed: a detached ticker may still write to a sink while the process exits.
  static std::mutex* const mutex = new std::mutex;
  static auto* const sinks = new std::vector<std::unique_ptr<HookSink>>;
  test::LastingApp app = test::lasting_app(std::move(model));
  HookSink* sink = nullptr;
  {
    std::lock_guard lock(*mutex);
    sinks->push_back(std::make_unique<HookSink>());
    sink = sinks->back().get();
  }
  const AppHandle handle{&app.state, sink};
  sink->set_hook([handle, hook = std::move(hook)] { hook(handle); });
  return {handle, *sink};
}

// For each "waveforms" event, whether it carries a master lane.
std::vector<bool> master_lanes(const test::RecordingSink::Events& events) {
  std::vector<bool> lanes;
  for (const auto& [name, payload] : events) {
    if (name == "waveforms") lanes.push_back(!nlohmann::json::parse(payload).at("master").is_null());
  }
  return lanes;
}

// The apply with stderr captured, and the apply's own lines of it without their time fields (the meter
// worker writes its lines from its own thread whenever it measures).
struct Applied {
  std::expected<PreviewBlock, std::string> answer;
  std::vector<std::string> log;
};
Applied apply_logged(const AppHandle& app, const Adjustments& controls) {
  testing::internal::CaptureStderr();
  auto answer = apply_controls(app, controls);
  std::vector<std::string> log;
  for (std::string& line : test::untimed_lines(testing::internal::GetCapturedStderr())) {
    if (line.starts_with("[timing] apply: ")) log.push_back(std::move(line));
  }
  return {std::move(answer), std::move(log)};
}

TEST(ApplyControls, RefusalsLeaveTheModelAlone) {
  const MadeTrack& made = test::streaming_track();
  struct Case {
    const char* name;
    std::function<void(Model&)> change;
    std::string sentence;
  };
  const Case cases[] = {
      {"an apply runs", [](Model& m) { m.applying = true; }, "an apply is already running"},
      {"an apply runs and nothing is loaded",
       [](Model& m) {
         m.applying = true;
         m.loaded.reset();
       },
       "an apply is already running"},
      {"no focus", [](Model& m) { m.focused.reset(); }, "no track is focused"},
      {"no focus and nothing loaded",
       [](Model& m) {
         m.focused.reset();
         m.loaded.reset();
       },
       "no track is focused"},
      {"nothing loaded", [](Model& m) { m.loaded.reset(); }, "no file"},
      {"no master", [](Model& m) { m.loaded->master = nullptr; }, "no master yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model model = test::loaded_model(made, made.whole, own_plan(made), kSelection);
    c.change(model);
    const bool applying = model.applying;
    AppState state(std::move(model));
    test::RecordingSink sink;
    const auto answer = apply_controls(AppHandle{&state, &sink}, Adjustments{.loudness_db = 1.0});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    auto guard = state.lock();
    EXPECT_EQ(guard->applying, applying);
    EXPECT_FALSE(guard->error.has_value());
    EXPECT_FALSE(guard->busy_words.has_value());
    EXPECT_EQ(guard->tracks[0].adjustments.loudness_db, 0.0);
    EXPECT_EQ(guard->applies, 0u);
    EXPECT_TRUE(sink.events().empty());
  }
}

// A control past its range is refused with the range, before anything is applied: cut to the range, the
// master would follow other values than the ones the track keeps and shows.
TEST(ApplyControls, AControlPastItsRangeIsRefusedAndNothingIsApplied) {
  struct Case {
    const char* name;
    const MadeTrack& made;
    Adjustments controls;
    std::string sentence;
  };
  const Case cases[] = {
      {"low above", test::streaming_track(), Adjustments{.low_db = 6.0}, "low expects -3 to +3 dB, got 6"},
      {"mid below", test::streaming_track(), Adjustments{.mid_db = -3.5}, "mid expects -3 to +3 dB, got -3.5"},
      {"high just above", test::streaming_track(), Adjustments{.high_db = 3.01}, "high expects -3 to +3 dB, got 3.01"},
      // The amount is the change to the target's 50 %: the match would come to 110 %, or to -1 %.
      {"amount above", matching_track(), Adjustments{.amount = 0.6}, "amount expects 0 to 100, got 110"},
      {"amount below", matching_track(), Adjustments{.amount = -0.51}, "amount expects 0 to 100, got -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model model = test::loaded_model(c.made, c.made.whole, own_plan(c.made), kSelection);
    AppState state(std::move(model));
    test::RecordingSink sink;
    const auto answer = apply_controls(AppHandle{&state, &sink}, c.controls);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    auto guard = state.lock();
    EXPECT_FALSE(guard->applying);
    EXPECT_EQ(guard->applies, 0u);
    const Adjustments& kept = guard->tracks[0].adjustments;
    EXPECT_EQ(kept.low_db, 0.0);
    EXPECT_EQ(kept.mid_db, 0.0);
    EXPECT_EQ(kept.high_db, 0.0);
    EXPECT_EQ(kept.amount, 0.0);
    EXPECT_TRUE(sink.events().empty());
  }
}

TEST(ApplyControls, EachControlChangesThePlanAndThePreviewIsTheWholeRender) {
  struct Case {
    const char* name;
    const MadeTrack& made;
    Adjustments controls;
    std::function<void(const Settings& base, const Settings& planned)> check;
    std::optional<bool> refines;  // whether the plan's clipper decision must be settled; none: as replan says
  };
  const Case cases[] = {
      {"all at zero", test::streaming_track(), Adjustments{},
       [](const Settings& base, const Settings& planned) { EXPECT_TRUE(same_settings(base, planned)); }, std::nullopt},
      {"loudness", test::streaming_track(), Adjustments{.loudness_db = 1.0},
       [](const Settings& base, const Settings& planned) { EXPECT_EQ(planned.lufs_i, base.lufs_i + 1.0); }, false},
      {"low", test::streaming_track(), Adjustments{.low_db = 2.0},
       [](const Settings& base, const Settings& planned) {
         EXPECT_EQ((*planned.band_share_db)[0], (*base.band_share_db)[0] + 2.0);
         EXPECT_EQ((*planned.band_share_db)[1], (*base.band_share_db)[1]);
       },
       true},
      {"mid", test::streaming_track(), Adjustments{.mid_db = -1.5},
       [](const Settings& base, const Settings& planned) {
         EXPECT_EQ((*planned.band_share_db)[1], (*base.band_share_db)[1] - 1.5);
       },
       true},
      {"high, at its limit", test::streaming_track(), Adjustments{.high_db = 3.0},
       [](const Settings& base, const Settings& planned) {
         EXPECT_EQ((*planned.band_share_db)[2], (*base.band_share_db)[2] + 3.0);
       },
       true},
      {"amount", matching_track(), Adjustments{.amount = 0.2},
       [](const Settings& base, const Settings& planned) {
         EXPECT_EQ(base.match_amount, 0.5);
         EXPECT_EQ(planned.match_amount, 0.7);
       },
       true},
  };
  const auto [start, end] = kSelection;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MadeTrack& made = c.made;
    Model model = test::loaded_model(made, made.whole, own_plan(made), kSelection);
    model.tracks[0].landed_lufs = -14.2;
    model.tracks[0].landed_dbtp = -1.1;
    test::LastingApp app = test::lasting_app(std::move(model));
    const Settings adjusted = apply_adjustments(made.base, c.controls);
    auto expected_plan = replan(*made.master, adjusted);
    ASSERT_TRUE(expected_plan.has_value()) << describe_chain_error(expected_plan.error());
    const bool refines = expected_plan->provisional;
    if (c.refines) {
      EXPECT_EQ(refines, *c.refines);
    }

    const Applied applied = apply_logged(app.handle, c.controls);
    ASSERT_TRUE(applied.answer.has_value()) << applied.answer.error();
    const PreviewBlock& block = *applied.answer;

    Plan plan;
    std::optional<double> stored_loudness;
    {
      auto guard = app.state.lock();
      const Model& m = *guard;
      ASSERT_TRUE(m.loaded && m.loaded->plan);
      plan = *m.loaded->plan;
      c.check(made.base, plan.settings);
      EXPECT_TRUE(same_settings(plan.settings, adjusted));
      const Track& track = m.tracks[0];
      if (refines) {
        EXPECT_NE(m.loaded->master, made.master);
        EXPECT_TRUE(same_plan(plan, m.loaded->master->plan));
      } else {
        EXPECT_EQ(m.loaded->master, made.master);
        EXPECT_TRUE(same_plan(plan, *expected_plan));
      }
      EXPECT_EQ(track.made_master, m.loaded->master);
      EXPECT_EQ(track.adjustments.loudness_db, c.controls.loudness_db);
      EXPECT_EQ(track.adjustments.low_db, c.controls.low_db);
      EXPECT_EQ(track.adjustments.mid_db, c.controls.mid_db);
      EXPECT_EQ(track.adjustments.high_db, c.controls.high_db);
      EXPECT_EQ(track.adjustments.amount, c.controls.amount);
      EXPECT_EQ(m.loaded->controls.loudness_db, c.controls.loudness_db);
      EXPECT_EQ(m.loaded->controls.amount, c.controls.amount);
      EXPECT_EQ(track.predicted_lufs, plan.predicted_lufs);
      EXPECT_EQ(track.provisional, plan.provisional);
      EXPECT_FALSE(track.landed_lufs.has_value());
      EXPECT_FALSE(track.landed_dbtp.has_value());
      ASSERT_TRUE(track.master_waveform.has_value());
      EXPECT_TRUE(same_plan(track.master_waveform->plan, plan));
      stored_loudness = track.master_waveform->loudness_lufs;
      ASSERT_TRUE(m.loaded->last_apply.has_value());
      const ApplyTimings& t = *m.loaded->last_apply;
      EXPECT_EQ(t.read_s, 0.0);  // the whole file is held
      EXPECT_EQ(t.refine_s > 0.0, refines);
      EXPECT_EQ(t.render_s > 0.0, !refines);
      EXPECT_EQ(t.total_s, t.replan_s + t.preview_s + t.pack_s + t.read_s + t.refine_s + t.render_s);
      EXPECT_EQ(m.applies, 1u);
      EXPECT_FALSE(m.applying);
      EXPECT_FALSE(m.busy_words.has_value());
      EXPECT_FALSE(m.error.has_value());
    }
    // The apply's event, and the meter worker's once it stored the master's curve: both draw the new master.
    EXPECT_EQ(master_lanes(app.sink.events()), std::vector<bool>(app.sink.count("waveforms"), true));
    EXPECT_GE(app.sink.count("waveforms"), 1u);
    EXPECT_GE(app.sink.count("readout"), 2u);
    const AudioBuffer whole_render = render_with_plan(made.whole->audio, plan);
    EXPECT_EQ(stored_loudness, buffer_loudness(whole_render));

    ASSERT_EQ(applied.log.size(), 1u);
    EXPECT_TRUE(applied.log[0].starts_with("[timing] apply: replan ")) << applied.log[0];
    EXPECT_TRUE(applied.log[0].ends_with(fmt::format("; gain {:+.2f} dB, predicted {:.2f} LUFS ({})", plan.gain_db,
                                                     plan.predicted_lufs, plan_verdict(plan))))
        << applied.log[0];

    // The answer is the new plan's preview: bit for bit the whole render's frames, and what get_preview
    // answers from the stored selection.
    const std::size_t samples = 2 * (end - start);
    EXPECT_EQ(detail::load_le32(block.data() + 28), start);  // the page drops a preview of an old selection
    const test::BlockHalves halves = test::block_halves(block, samples, true);
    EXPECT_EQ(halves.master, interleave_f32(whole_render.channels, start, end));
    EXPECT_EQ(halves.input, interleave_f32(made.whole->audio.channels, start, end));
    testing::internal::CaptureStderr();
    const auto again = restore_snapshot(app.state);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, block);
  }
}

TEST(ApplyControls, APartThatLacksTheWindowIsReadAndKept) {
  const MadeTrack& made = test::streaming_track();
  auto part = load_track_part(*made.whole, 40000, 130000);
  ASSERT_TRUE(part.has_value()) << part.error();
  const auto held = std::make_shared<const HeldPart>(std::move(*part));
  test::LastingApp app = test::lasting_app(test::loaded_model(made, held, own_plan(made), kSelection));
  const Adjustments controls{.loudness_db = -1.0};

  const Applied applied = apply_logged(app.handle, controls);
  ASSERT_TRUE(applied.answer.has_value()) << applied.answer.error();
  auto guard = app.state.lock();
  EXPECT_EQ(guard->region_reads, 1u);
  ASSERT_TRUE(guard->loaded && guard->loaded->plan);
  const Plan& plan = *guard->loaded->plan;
  const auto [w, e] = window_for_selection(*made.master, plan, kSelection.first, kSelection.second);
  const HeldPart& now_held = *guard->loaded->held;
  EXPECT_EQ(now_held.region_start, w);
  EXPECT_EQ(count_frames(now_held.audio), e - w);
  EXPECT_GT(guard->loaded->last_apply->read_s, 0.0);  // the whole file was read for the master
  const std::size_t samples = 2 * (kSelection.second - kSelection.first);
  EXPECT_EQ(test::block_halves(*applied.answer, samples, true).master,
            test::render_span(made, plan, kSelection.first, kSelection.second));
}

TEST(ApplyControls, ATrackChangedDuringTheApplyKeepsNothing) {
  const MadeTrack& made = test::streaming_track();
  auto part = load_track_part(*made.whole, 40000, 130000);
  ASSERT_TRUE(part.has_value()) << part.error();
  const auto window_part = std::make_shared<const HeldPart>(std::move(*part));
  struct Case {
    const char* name;
    std::shared_ptr<const HeldPart> held;
    std::string sentence;
    std::uint64_t region_reads;
  };
  const Case cases[] = {
      {"before the store", made.whole, "the track changed while the controls were applied; nothing was kept", 0},
      {"during the part read", window_part, "the track changed while the controls were applied", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = own_plan(made);
    HookedApp app = hooked_app(test::loaded_model(made, c.held, plan, kSelection),
                               [](const AppHandle& h) { h.state->lock()->change_counter += 1; });
    const Applied applied = apply_logged(app.handle, Adjustments{.loudness_db = 1.0});
    ASSERT_FALSE(applied.answer.has_value());
    EXPECT_EQ(applied.answer.error(), c.sentence);
    auto guard = app.handle.state->lock();
    const Model& m = *guard;
    EXPECT_FALSE(m.applying);
    EXPECT_FALSE(m.error.has_value());  // a newer change makes the failure moot
    EXPECT_FALSE(m.tracks[0].error.has_value());
    EXPECT_FALSE(m.busy_words.has_value());
    EXPECT_EQ(m.region_reads, c.region_reads);
    EXPECT_EQ(m.applies, 0u);
    EXPECT_EQ(m.tracks[0].adjustments.loudness_db, 0.0);
    EXPECT_EQ(m.tracks[0].made_master, made.master);
    EXPECT_FALSE(m.tracks[0].master_waveform.has_value());
    ASSERT_TRUE(m.loaded && m.loaded->plan);
    EXPECT_TRUE(same_plan(*m.loaded->plan, plan));
    EXPECT_EQ(m.loaded->held, c.held);
    EXPECT_EQ(m.loaded->controls.loudness_db, 0.0);
    EXPECT_FALSE(m.loaded->last_apply.has_value());
    EXPECT_EQ(master_lanes(app.sink.recorded.events()), std::vector<bool>{false});
  }
}

// The apply reads the track again, the whole file for the master and the window for the preview, as the file
// its analysis read: what leaves its sound as it was goes through, a change is refused in the engine's words.
// With the whole track held (a short mix, or one selected whole) nothing needs reading, and the file is looked at
// all the same: the held audio stands for it only while it is the analysed one.
TEST(ApplyControls, ReadsOnlyTheFileItsAnalysisRead) {
  for (const bool whole : {false, true}) {
    for (const test::SourceCase& c :
         test::source_cases({test::SourceChange::Touched, test::SourceChange::ReplacedByRename})) {
      SCOPED_TRACE(fmt::format("{}, {}", whole ? "the whole track held" : "a part held", c.name));
      test::TempDir dir;
      const std::filesystem::path path = dir / "mix.wav";
      std::filesystem::copy_file(test::track_file(), path);
      const MadeTrack made = test::make_track(path, profile_preset(Profile::Streaming));
      auto part = load_track_part(*made.whole, 40000, 130000);
      ASSERT_TRUE(part.has_value()) << part.error();
      test::LastingApp app = test::lasting_app(test::loaded_model(
          made, whole ? made.whole : std::make_shared<const HeldPart>(std::move(*part)), own_plan(made), kSelection));
      ASSERT_NO_FATAL_FAILURE(c.apply(path));
      const Applied applied = apply_logged(app.handle, Adjustments{.loudness_db = -1.0});
      if (!c.sound_kept) {
        ASSERT_FALSE(applied.answer.has_value());
        EXPECT_EQ(applied.answer.error(), changed_source_sentence(path));
        EXPECT_EQ(app.state.lock()->applies, 0u);
      } else {
        ASSERT_TRUE(applied.answer.has_value()) << applied.answer.error();
        EXPECT_EQ(app.state.lock()->applies, 1u);
      }
    }
  }
}

TEST(ApplyControls, OneApplyAtATime) {
  const MadeTrack& made = test::streaming_track();
  auto second = std::make_shared<std::optional<std::expected<PreviewBlock, std::string>>>();
  HookedApp app = hooked_app(test::loaded_model(made, made.whole, own_plan(made), kSelection),
                             [second](const AppHandle& h) { *second = apply_controls(h, Adjustments{}); });
  const Applied first = apply_logged(app.handle, Adjustments{.loudness_db = 0.5});
  ASSERT_TRUE(first.answer.has_value()) << first.answer.error();
  ASSERT_TRUE(second->has_value());
  ASSERT_FALSE((*second)->has_value());
  EXPECT_EQ((*second)->error(), "an apply is already running");
  EXPECT_FALSE(app.handle.state->lock()->error.has_value());

  const Applied third = apply_logged(app.handle, Adjustments{.loudness_db = -0.5});
  ASSERT_TRUE(third.answer.has_value()) << third.answer.error();
  auto guard = app.handle.state->lock();
  EXPECT_EQ(guard->applies, 2u);
  EXPECT_EQ(guard->tracks[0].adjustments.loudness_db, -0.5);
  EXPECT_EQ(guard->loaded->plan->settings.lufs_i, made.base.lufs_i - 0.5);
}

// A failure is the model's error; when the track's own file was refused (it cannot be read, or it changed
// since its analysis), only a new make of the master can mend it, and the track carries the failure too, in the
// short words a row shows (the row names its file already).
TEST(ApplyControls, AFailureIsTheModelsErrorAndEndsTheApply) {
  const MadeTrack& made = test::streaming_track();
  test::TempDir dir;
  const std::filesystem::path gone = dir / "gone.wav";
  auto part = load_track_part(*made.whole, 40000, 130000);
  ASSERT_TRUE(part.has_value()) << part.error();
  part->path = gone;
  const auto unreadable = std::make_shared<const HeldPart>(std::move(*part));
  const auto read_error = read_whole_track(gone, unreadable->identity);
  ASSERT_FALSE(read_error.has_value());

  // The same mix in a file of its own, analysed, then touched on disk.
  const std::filesystem::path touched = dir / "touched.wav";
  std::filesystem::copy_file(made.path, touched);
  const auto analysed = read_and_analyse_track(touched);
  ASSERT_TRUE(analysed.has_value()) << analysed.error();
  auto touched_part = load_track_part(*analysed, 40000, 130000);
  ASSERT_TRUE(touched_part.has_value()) << touched_part.error();
  const auto changed = std::make_shared<const HeldPart>(std::move(*touched_part));
  ASSERT_NO_FATAL_FAILURE(test::change_source(touched, test::SourceChange::Touched));

  struct Case {
    const char* name;
    std::shared_ptr<const HeldPart> held;
    std::function<void(Model&)> change;
    std::string sentence;
    std::optional<std::string> row;
    TrackState state = TrackState::Done;  // a file changed since its analysis fails its track: no apply mends it
  };
  const Case cases[] = {
      {"the replan refuses", made.whole, [](Model& m) { m.loaded->base.ceiling_dbtp = -2.0; },
       "NeedsAnalysis { field: \"ceiling_dbtp\" }", std::nullopt},
      {"the whole file cannot be read", unreadable, [&](Model& m) { m.tracks[0].path = gone; }, read_error.error(),
       "the file could not be read"},
      {"the file changed since its analysis", changed, [&](Model& m) { m.tracks[0].path = touched; },
       changed_source_sentence(touched), "the file changed since it was analysed: remove it and add it again",
       TrackState::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model model = test::loaded_model(made, c.held, own_plan(made), kSelection);
    c.change(model);
    test::LastingApp app = test::lasting_app(std::move(model));
    const Applied applied = apply_logged(app.handle, Adjustments{.loudness_db = 1.0});
    ASSERT_FALSE(applied.answer.has_value());
    EXPECT_EQ(applied.answer.error(), c.sentence);
    EXPECT_TRUE(applied.log.empty());
    {
      auto guard = app.state.lock();
      EXPECT_EQ(guard->error, c.sentence);
      EXPECT_EQ(guard->tracks[0].error, c.row);
      EXPECT_EQ(guard->tracks[0].state, c.state);
      EXPECT_FALSE(guard->applying);
      EXPECT_FALSE(guard->busy_words.has_value());
      EXPECT_EQ(guard->applies, 0u);
      EXPECT_EQ(guard->tracks[0].adjustments.loudness_db, 0.0);
      EXPECT_FALSE(guard->loaded->last_apply.has_value());
    }
    EXPECT_EQ(master_lanes(app.sink.events()), std::vector<bool>{false});
    // The failed apply does not block the next one.
    EXPECT_EQ(apply_controls(app.handle, Adjustments{.loudness_db = 1.0}).error(), c.sentence);
  }
}

}  // namespace
}  // namespace morva
