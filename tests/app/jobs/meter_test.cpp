#include "app/jobs/meter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/jobs/waveforms.hpp"
#include "support/changed_files.hpp"
#include "support/lasting_app.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using Json = nlohmann::ordered_json;
using test::RecordingSink;
using test::TempDir;

constexpr double kRate = 44100.0;
constexpr double kTrackSeconds = 2.0;
constexpr std::chrono::milliseconds kNoWait{0};

// A short generated track on disk, read whole as the load keeps it.
struct TrackFile {
  TempDir dir;
  std::filesystem::path path = dir / "song.wav";
  std::shared_ptr<const HeldPart> whole;

  TrackFile() {
    test::write_mix_wav(path, kRate, kTrackSeconds, 11, 0.3, 0.2);
    auto read = read_and_analyse_track(path);
    EXPECT_TRUE(read.has_value());
    if (read) whole = std::make_shared<const HeldPart>(std::move(*read));
  }

  // The first half second, as a load of a short selection holds it.
  std::shared_ptr<const HeldPart> part() const {
    auto loaded = load_track_part(*whole, 0, static_cast<std::uint64_t>(kRate / 2));
    EXPECT_TRUE(loaded.has_value());
    return std::make_shared<const HeldPart>(std::move(*loaded));
  }

  // Another track first, then this one, focused, with its whole file loaded under a plan.
  Model model() const {
    Model model;
    model.tracks.emplace_back().path = dir / "other.wav";
    model.tracks.emplace_back().path = path;
    model.focused = 1;
    LoadedSelection loaded;
    loaded.held = whole;
    loaded.plan = Plan{};
    loaded.selection = {0, whole->frames};
    model.loaded = loaded;
    return model;
  }
};

AudioBuffer master_audio(double seconds) { return test::replicate(test::sine(997.0, 0.25, kRate, seconds), kRate, 2); }

MasterWaveform waveform_with(std::shared_ptr<const WaveformOverview> overview) {
  MasterWaveform waveform;
  waveform.plan = Plan{};
  waveform.overview = std::move(overview);
  return waveform;
}

std::shared_ptr<const WaveformOverview> new_overview() {
  return std::make_shared<const WaveformOverview>(waveform_overview(master_audio(0.1)));
}

// The log with its time fields taken out, and the seconds a timing line gives written as "S".
std::vector<std::string> lines_of(const std::string& log) {
  std::vector<std::string> lines = test::untimed_lines(log);
  static const std::regex kMeasuredIn("meter measured in [0-9]+\\.[0-9]{2} s");
  for (std::string& line : lines) line = std::regex_replace(line, kMeasuredIn, "meter measured in S s");
  return lines;
}

std::vector<Json> waveform_events(RecordingSink& sink) {
  std::vector<Json> payloads;
  for (const auto& [event, payload] : sink.events()) {
    if (event == "waveforms") payloads.push_back(Json::parse(payload));
  }
  return payloads;
}

TEST(MeasureSourceMeter, AWholePartIsMeasuredWithoutReadingTheFileAgain) {
  TrackFile file;
  Model model = file.model();
  model.tracks[1].meter_pending = true;
  AppState state(std::move(model));
  RecordingSink sink;
  const AppHandle app{&state, &sink};
  // Gone from disk: a curve can come only from the audio held.
  std::filesystem::remove(file.path);

  testing::internal::CaptureStderr();
  measure_meters(app, SourceMeterJob{file.whole, file.path});
  const auto lines = lines_of(testing::internal::GetCapturedStderr());

  const LoudnessCurve expected = meter_data(file.whole->audio);
  ASSERT_GT(expected.frames, 0u);
  {
    auto guard = state.lock();
    EXPECT_FALSE(guard->tracks[1].meter_pending);
    ASSERT_NE(guard->tracks[1].source_meter, nullptr);
    EXPECT_EQ(guard->tracks[1].source_meter->frames, expected.frames);
    EXPECT_EQ(guard->tracks[1].source_meter->momentary_lufs, expected.momentary_lufs);
    EXPECT_EQ(guard->tracks[0].source_meter, nullptr);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{fmt::format(
                       "[timing] meter measured in S s (source, 2.0 s of audio, {} frames)", expected.frames)}));
  const auto events = waveform_events(sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source_meter"]["frames"], expected.frames);
}

TEST(MeasureSourceMeter, APartReadsTheWholeFileAndADeletedFileIsReported) {
  TrackFile file;
  // Present: the whole file is read again and measured.
  {
    AppState state(file.model());
    RecordingSink sink;
    testing::internal::CaptureStderr();
    measure_meters(AppHandle{&state, &sink}, SourceMeterJob{file.part(), file.path});
    testing::internal::GetCapturedStderr();
    ASSERT_NE(state.lock()->tracks[1].source_meter, nullptr);
    EXPECT_EQ(state.lock()->tracks[1].source_meter->frames, meter_data(file.whole->audio).frames);
    EXPECT_EQ(sink.count("waveforms"), 1u);
  }
  // Deleted since it was loaded in part.
  const auto part = file.part();
  std::filesystem::remove(file.path);
  const auto read = read_whole_track(file.path, part->identity);
  ASSERT_FALSE(read.has_value());
  Model model = file.model();
  model.tracks[1].meter_pending = true;
  AppState state(std::move(model));
  RecordingSink sink;
  testing::internal::CaptureStderr();
  measure_meters(AppHandle{&state, &sink}, SourceMeterJob{part, file.path});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[meter] the source's meter was not measured: " + read.error() + "\n");
  // Cleared, so the track can be asked for again.
  EXPECT_FALSE(state.lock()->tracks[1].meter_pending);
  EXPECT_EQ(state.lock()->tracks[1].source_meter, nullptr);
  EXPECT_EQ(sink.count("waveforms"), 0u);
}

// A part's meter reads the whole file again: a file another tool left sounding as it was (its permissions, a
// new hard link, its access time) is measured; a file changed since its analysis is not, and the log says so in
// the engine's sentence.
TEST(MeasureSourceMeter, OnlyTheFileTheAnalysisReadIsMeasured) {
  for (const test::SourceCase& c : test::source_cases()) {
    SCOPED_TRACE(c.name);
    TrackFile file;
    const auto part = file.part();
    ASSERT_NO_FATAL_FAILURE(c.apply(file.path));
    Model model = file.model();
    model.tracks[1].meter_pending = true;
    AppState state(std::move(model));
    RecordingSink sink;
    testing::internal::CaptureStderr();
    measure_meters(AppHandle{&state, &sink}, SourceMeterJob{part, file.path});
    const std::string log = testing::internal::GetCapturedStderr();
    const auto& meter = state.lock()->tracks[1].source_meter;
    EXPECT_FALSE(state.lock()->tracks[1].meter_pending);
    if (c.sound_kept) {
      ASSERT_NE(meter, nullptr) << log;
      EXPECT_EQ(meter->frames, meter_data(file.whole->audio).frames);
      EXPECT_EQ(sink.count("waveforms"), 1u);
    } else {
      EXPECT_EQ(meter, nullptr);
      EXPECT_EQ(log, "[meter] the source's meter was not measured: " + changed_source_sentence(file.path) + "\n");
      EXPECT_EQ(sink.count("waveforms"), 0u);
    }
  }
}

TEST(MeasureSourceMeter, ATrackThatLostTheFocusIsNotMeasured) {
  TrackFile file;
  for (const std::optional<std::size_t> focused :
       {std::optional<std::size_t>{}, std::optional<std::size_t>{0}, std::optional<std::size_t>{7}}) {
    Model model = file.model();
    model.focused = focused;
    model.tracks[1].meter_pending = true;
    AppState state(std::move(model));
    RecordingSink sink;
    testing::internal::CaptureStderr();
    measure_meters(AppHandle{&state, &sink}, SourceMeterJob{file.whole, file.path});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(state.lock()->tracks[1].meter_pending);
    EXPECT_EQ(state.lock()->tracks[1].source_meter, nullptr);
    EXPECT_EQ(sink.count("waveforms"), 0u);
  }
}

TEST(MeasureMasterMeter, TheCurveGoesToTheTrackCarryingThatVeryOverview) {
  TrackFile file;
  const auto overview = new_overview();
  Model model = file.model();
  // An equal copy of the overview is not the master the curve belongs to.
  model.tracks[0].master_waveform = waveform_with(std::make_shared<const WaveformOverview>(*overview));
  model.tracks[1].master_waveform = waveform_with(overview);
  AppState state(std::move(model));
  RecordingSink sink;
  const AudioBuffer audio = master_audio(1.5);
  const LoudnessCurve expected = meter_data(audio);

  testing::internal::CaptureStderr();
  measure_meters(AppHandle{&state, &sink}, MasterMeterJob{overview, audio});
  const auto lines = lines_of(testing::internal::GetCapturedStderr());

  EXPECT_EQ(lines, (std::vector<std::string>{fmt::format(
                       "[timing] meter measured in S s (master, 1.5 s of audio, {} frames)", expected.frames)}));
  {
    auto guard = state.lock();
    EXPECT_EQ(guard->tracks[0].master_waveform->meter, nullptr);
    ASSERT_NE(guard->tracks[1].master_waveform->meter, nullptr);
    EXPECT_EQ(guard->tracks[1].master_waveform->meter->true_peak_dbtp, expected.true_peak_dbtp);
  }
  const auto events = waveform_events(sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["master_meter"]["frames"], expected.frames);
}

TEST(MeasureMasterMeter, AReleasedMasterIsNeitherMeasuredNorWritten) {
  TrackFile file;
  AppState state(file.model());
  RecordingSink sink;
  testing::internal::CaptureStderr();
  // The job holds the overview alone: the model let go of that master.
  measure_meters(AppHandle{&state, &sink}, MasterMeterJob{new_overview(), master_audio(0.5)});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sink.count("waveforms"), 0u);
}

TEST(MeasureMasterMeter, AMasterNeverStoredIsLateAndNotKept) {
  TrackFile file;
  AppState state(file.model());
  RecordingSink sink;
  const auto overview = new_overview();  // still held by its requester, never stored
  const AudioBuffer audio = master_audio(0.5);
  testing::internal::CaptureStderr();
  measure_meters(AppHandle{&state, &sink}, MasterMeterJob{overview, audio}, kNoWait);
  const auto lines = lines_of(testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines, (std::vector<std::string>{fmt::format(
                       "[timing] meter measured in S s (master, 0.5 s of audio, {} frames); its master was not stored "
                       "within 120 s, not kept",
                       meter_data(audio).frames)}));
  EXPECT_EQ(sink.count("waveforms"), 0u);
  EXPECT_EQ(overview.use_count(), 1);
}

// Through the worker. The first master job holds the worker (its overview is kept here and never
// stored, so it waits for it) while the requests behind it queue up in order; dropping the overview
// lets it go.
TEST(MeterWorker, OneSourceJobPerTrackAndReleasedMastersDoNothing) {
  TrackFile file;
  Model model = file.model();
  model.tracks[0].source_meter = std::make_shared<const LoudnessCurve>();
  model.tracks[0].path = file.path.parent_path() / "measured.wav";
  auto sentinel = new_overview();
  model.tracks[1].master_waveform = waveform_with(sentinel);
  const test::LastingApp lasting = test::lasting_app(std::move(model));
  AppState& state = lasting.state;
  const AppHandle app = lasting.handle;

  testing::internal::CaptureStderr();
  auto blocker = new_overview();
  request_master_meter(app, blocker, master_audio(0.5));

  request_source_meter(app, file.whole);
  EXPECT_TRUE(state.lock()->tracks[1].meter_pending);
  // Pending already: nothing more is queued.
  request_source_meter(app, file.part());
  // A track with a curve already, and a file not in the list: nothing is queued.
  auto measured = std::make_shared<HeldPart>(*file.part());
  measured->path = state.lock()->tracks[0].path;
  request_source_meter(app, measured);
  EXPECT_FALSE(state.lock()->tracks[0].meter_pending);
  auto stranger = std::make_shared<HeldPart>(*file.part());
  stranger->path = file.path.parent_path() / "stranger.wav";
  request_source_meter(app, stranger);

  // Released before the worker reaches it.
  auto released = new_overview();
  request_master_meter(app, released, master_audio(0.3));
  released.reset();

  // Stored in the model: its curve lands and is the last event.
  request_master_meter(app, sentinel, master_audio(0.7));
  sentinel.reset();
  blocker.reset();

  const bool done = lasting.sink.wait_until([](const RecordingSink::Events& events) {
    return !events.empty() && events.back().first == "waveforms" &&
           !Json::parse(events.back().second)["master_meter"].is_null();
  });
  const auto lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(done);

  const auto events = waveform_events(lasting.sink);
  ASSERT_EQ(events.size(), 2u);  // one source job, then the stored master
  EXPECT_FALSE(events[0]["source_meter"].is_null());
  EXPECT_TRUE(events[0]["master_meter"].is_null());
  EXPECT_FALSE(events[1]["master_meter"].is_null());
  {
    auto guard = state.lock();
    EXPECT_FALSE(guard->tracks[1].meter_pending);
    EXPECT_NE(guard->tracks[1].source_meter, nullptr);
    EXPECT_NE(guard->tracks[1].master_waveform->meter, nullptr);
  }
  std::size_t source_lines = 0;
  for (const std::string& line : lines) {
    source_lines += line.find("(source, 2.0 s of audio") != std::string::npos ? 1 : 0;
    EXPECT_EQ(line.find("(master, 0.3 s of audio"), std::string::npos) << line;
  }
  EXPECT_EQ(source_lines, 1u);
}

}  // namespace
}  // namespace morva
