/*
 * Checks the waveform job's helpers and the "waveforms" event it sends. group_columns folds runs
 * of chunk peaks into min/max columns, and reduce_overview picks a run length so an overview fits
 * the column limit. write_peaks and write_loudness_curve are held to a fixed key order, with null
 * for absent or non-finite values. LoadedFixture builds a model with a focused track and a loaded
 * selection, and each test changes its plan, master waveform or meters before emitting. The
 * payloads recorded by RecordingSink are parsed back as ordered JSON so that key order can be
 * compared.
 */
#include "app/jobs/waveforms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/engine/targets.hpp"
#include "support/recording_sink.hpp"

namespace morva {
namespace {

using Json = nlohmann::ordered_json;
using test::RecordingSink;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Yields keys in document order; this only works because Json is ordered_json, which keeps
// insertion order, whereas plain json would sort keys and make every order check meaningless.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// `channels` channels of `chunks` pairs that differ from chunk to chunk and from channel to channel.
std::shared_ptr<const WaveformOverview> overview_of(std::size_t channels, std::size_t chunks,
                                                    std::uint64_t chunk_frames) {
  // The frame count per chunk becomes frames_per_bin, so reduced bins are multiples of it.
  auto overview = std::make_shared<WaveformOverview>();
  overview->sample_rate = 48000.0;
  overview->frames_per_bin = chunk_frames;
  for (std::size_t c = 0; c < channels; ++c) {
    auto& pairs = overview->peaks.emplace_back();
    for (std::size_t i = 0; i < chunks; ++i) {
      // The moduli 11 and 13 make the pairs vary: channel 0, chunk 1 gives low -7/11 and high
      // 5/13, while channel 1, chunk 1 gives low -10/11 and high 6/13. Lows stay in (-1, 0] and
      // highs in [0, 1).
      const float low = -static_cast<float>((i * 7 + c * 3) % 11) / 11.0f;
      const float high = static_cast<float>((i * 5 + c) % 13) / 13.0f;
      pairs.emplace_back(low, high);
    }
  }
  return overview;
}

TEST(GroupColumns, RunsGiveTheirLowestLowAndHighestHigh) {
  // With group 2 the first run {-0.5,0.2},{-0.1,0.9} becomes {-0.5,0.9}, and the lone third pair
  // forms the shorter last run.
  const ChannelChunkPeaks one = {{{-0.5f, 0.2f}, {-0.1f, 0.9f}, {-0.3f, 0.3f}}};
  struct Case {
    std::size_t group;
    std::vector<ChunkPeak> expected;
  };
  const std::vector<Case> cases = {
      {0, {{-0.5f, 0.2f}, {-0.1f, 0.9f}, {-0.3f, 0.3f}}},  // a group of 0 counts as 1
      {1, {{-0.5f, 0.2f}, {-0.1f, 0.9f}, {-0.3f, 0.3f}}},
      {2, {{-0.5f, 0.9f}, {-0.3f, 0.3f}}},  // the last run is shorter
      {3, {{-0.5f, 0.9f}}},
      {10, {{-0.5f, 0.9f}}},
  };
  for (const Case& c : cases) {
    const ChannelChunkPeaks columns = group_columns(one, c.group);
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns[0], c.expected) << "group " << c.group;
  }
  // No channels give no output; empty channels are kept as empty, so the channel count survives.
  EXPECT_TRUE(group_columns({}, 4).empty());
  EXPECT_EQ(group_columns({{}, {}}, 4), (ChannelChunkPeaks{{}, {}}));
}

TEST(GroupColumns, NotANumberIsSkippedAndARunOfItGivesInfinities) {
  // The first run is all NaN, so it gives {inf,-inf}, the starting values of a min/max fold. In
  // the second run each slot takes its only number: -0.2 from the first pair's low and 0.4 from
  // the second pair's high.
  const ChannelChunkPeaks nan_runs = {{{kNaN, kNaN}, {kNaN, kNaN}, {-0.2f, kNaN}, {kNaN, 0.4f}}};
  const ChannelChunkPeaks columns = group_columns(nan_runs, 2);
  ASSERT_EQ(columns[0].size(), 2u);
  EXPECT_EQ(columns[0][0], (ChunkPeak{kInf, -kInf}));
  EXPECT_EQ(columns[0][1], (ChunkPeak{-0.2f, 0.4f}));
  // Infinite samples are numbers and count.
  EXPECT_EQ(group_columns({{{-kInf, 0.1f}, {0.0f, kInf}}}, 2)[0][0], (ChunkPeak{-kInf, kInf}));
}

TEST(ReduceOverview, AtMost4000ColumnsWithTheGroupInFramesPerBin) {
  struct Case {
    std::size_t chunks;
    std::size_t bins;
    std::uint64_t frames_per_bin;
  };
  // 40 s at 48 kHz is 4000 chunks of 480 frames.
  for (const Case c : {Case{4000, 4000, 480}, Case{4001, 2001, 960}, Case{8000, 4000, 960}, Case{8001, 2667, 1440},
                       Case{10, 10, 480}, Case{0, 0, 480}}) {
    const auto overview = overview_of(2, c.chunks, 480);
    // Taking 7 frames off makes the last chunk partial; the zero case stays 0 because the unsigned
    // subtraction would wrap.
    const std::uint64_t frames = c.chunks == 0 ? 0 : c.chunks * 480 - 7;
    const Peaks peaks = reduce_overview(*overview, frames, kWaveformColumns);
    EXPECT_EQ(peaks.frames, frames);
    EXPECT_EQ(peaks.bins, c.bins) << c.chunks;
    EXPECT_EQ(peaks.frames_per_bin, c.frames_per_bin) << c.chunks;
    ASSERT_EQ(peaks.channels.size(), 2u);
    EXPECT_EQ(peaks.channels[0].size(), c.bins);
    EXPECT_EQ(peaks.channels[1].size(), c.bins);
    // However the runs fall, the bins must still cover every frame.
    EXPECT_GE(peaks.bins * peaks.frames_per_bin, frames);
  }
}

TEST(ReduceOverview, ColumnsAreTheRunsOfTheOverview) {
  const auto overview = overview_of(1, 4001, 480);
  const Peaks peaks = reduce_overview(*overview, 4001 * 480, kWaveformColumns);
  const auto& pairs = overview->peaks[0];
  for (std::size_t b = 0; b < peaks.bins; ++b) {
    // 4001 chunks give runs of two, so column b merges pairs 2b and 2b+1, or pair 2b alone at the
    // end.
    float low = pairs[2 * b].first;
    float high = pairs[2 * b].second;
    if (2 * b + 1 < pairs.size()) {
      low = std::min(low, pairs[2 * b + 1].first);
      high = std::max(high, pairs[2 * b + 1].second);
    }
    ASSERT_EQ(peaks.channels[0][b], (ChunkPeak{low, high})) << b;
  }
  // The last column holds the lone 4001st chunk.
  EXPECT_EQ(peaks.channels[0].back(), pairs.back());

  // A default overview with no frames yields zero bins and no channel lists.
  const Peaks none = reduce_overview(WaveformOverview{}, 0, kWaveformColumns);
  EXPECT_EQ(none.bins, 0u);
  EXPECT_TRUE(none.channels.empty());
}

TEST(WritePeaks, KeysInOrderAndValuesThatAreNotFiniteAsNull) {
  Peaks peaks;
  peaks.frames = 1000;
  peaks.bins = 2;
  peaks.frames_per_bin = 960;
  // The second channel puts a NaN low beside a finite high, to show each value is nulled on its
  // own.
  peaks.channels = {{{-0.5f, 0.1f}, {kInf, -kInf}}, {{kNaN, 0.25f}, {-1.0f, 1.0f}}};
  JsonWriter out;
  write_peaks(out, peaks);
  // 32-bit values in their own shortest form.
  EXPECT_EQ(
      out.str(),
      R"({"frames":1000,"bins":2,"frames_per_bin":960,"channels":[[[-0.5,0.1],[null,null]],[[null,0.25],[-1,1]]]})");
  const Json json = Json::parse(out.str());
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"frames", "bins", "frames_per_bin", "channels"}));
  // The short text 0.1 written for 0.1f must read back as the same float, not merely a nearby
  // double.
  EXPECT_EQ(static_cast<float>(json["channels"][0][0][1].get<double>()), 0.1f);
}

TEST(WriteLoudnessCurve, KeysInOrderAndAbsentOrNotFiniteAsNull) {
  LoudnessCurve curve;
  curve.hop_s = 0.1;
  curve.window_s = 0.4;
  curve.frames = 3;
  // An absent value and a non-finite one are both written as null.
  curve.momentary_lufs = {std::nullopt, -14.5f, kNaN};
  curve.true_peak_dbtp = {-0.3f, std::nullopt, -kInf};
  JsonWriter out;
  write_loudness_curve(out, curve);
  EXPECT_EQ(
      out.str(),
      R"({"hop_s":0.1,"window_s":0.4,"frames":3,"momentary_lufs":[null,-14.5,null],"true_peak_dbtp":[-0.3,null,null]})");
  EXPECT_EQ(keys_of(Json::parse(out.str())),
            (std::vector<std::string>{"hop_s", "window_s", "frames", "momentary_lufs", "true_peak_dbtp"}));
}

// A focused track with its selection loaded: its source overview, and optionally a master waveform.
struct LoadedFixture {
  Model model;

  // Track 0 has a different path, so only the focused track at index 1 matches the held part's
  // path.
  LoadedFixture(std::size_t channels, std::size_t chunks) {
    model.profile = Profile::Club;
    Track track;
    track.path = "/music/a song.wav";
    model.tracks.push_back(Track{});
    model.tracks[0].path = "/music/other.wav";
    model.tracks.push_back(track);
    model.focused = 1;
    auto held = std::make_shared<HeldPart>();
    held->path = "/music/a song.wav";
    held->overview = overview_of(channels, chunks, 480);
    held->frames = chunks * 480;
    held->sample_rate = 48000.0;
    held->channel_count = channels;
    LoadedSelection loaded;
    loaded.held = held;
    // The loaded plan targets -9 LUFS; a master built for plan(-9.0) counts as current, while one
    // built for plan(-10.0) does not.
    loaded.plan = plan(-9.0);
    loaded.selection = {0, 480};
    model.loaded = loaded;
  }

  static Plan plan(double lufs) {
    Plan made;
    made.settings = profile_preset(Profile::Club);
    made.settings.lufs_i = lufs;
    made.gain_db = 3.0;
    return made;
  }

  Track& focused() { return model.tracks[1]; }

  // The master's own overview is stereo and may differ in length from the source; its meter holds
  // a single hop.
  void add_master(const Plan& plan, std::size_t chunks) {
    MasterWaveform waveform;
    waveform.plan = plan;
    waveform.overview = overview_of(2, chunks, 480);
    auto meter = std::make_shared<LoudnessCurve>();
    meter->hop_s = 0.1;
    meter->window_s = 0.4;
    meter->frames = 1;
    meter->momentary_lufs = {-9.5f};
    meter->true_peak_dbtp = {-1.0f};
    waveform.meter = meter;
    focused().master_waveform = waveform;
  }

  // The leading absent values must come out as null in the event.
  void add_source_meter() {
    auto meter = std::make_shared<LoudnessCurve>();
    meter->frames = 2;
    meter->momentary_lufs = {std::nullopt, -20.0f};
    meter->true_peak_dbtp = {std::nullopt, -6.0f};
    focused().source_meter = meter;
  }

  // Sends the event from a state holding the model; the payload of each "waveforms" event.
  std::vector<Json> emit() {
    // The state gets the model only when emit runs, so changes a test makes after construction are
    // included.
    AppState state(model);
    RecordingSink sink;
    emit_waveforms(AppHandle{&state, &sink});
    std::vector<Json> payloads;
    for (const auto& [event, payload] : sink.events()) {
      EXPECT_EQ(event, "waveforms");
      payloads.push_back(Json::parse(payload));
    }
    return payloads;
  }
};

// Every payload has these six keys in this order, even when a lane is left out as null or "".
const std::vector<std::string> kWaveformsKeys = {"frames",        "source",       "master",
                                                 "master_target", "master_meter", "source_meter"};

TEST(EmitWaveforms, NothingIsSentWithoutALoadedSelection) {
  LoadedFixture fixture(2, 100);
  fixture.model.loaded.reset();
  EXPECT_TRUE(fixture.emit().empty());
}

TEST(EmitWaveforms, TheMasterOfThePlanInForceComesWithItsTargetAndMeter) {
  LoadedFixture fixture(2, 4001);
  // The source has 4001 chunks, which reduce to 2001 bins of 960 frames, while the master's 4000
  // chunks stay at 480 frames per bin. Both lanes report the held part's frame count.
  fixture.add_master(LoadedFixture::plan(-9.0), 4000);
  fixture.add_source_meter();
  const auto payloads = fixture.emit();
  ASSERT_EQ(payloads.size(), 1u);
  const Json& json = payloads[0];
  EXPECT_EQ(keys_of(json), kWaveformsKeys);
  EXPECT_EQ(json["frames"], 4001u * 480u);
  EXPECT_EQ(json["source"]["bins"], 2001u);
  EXPECT_EQ(json["source"]["frames_per_bin"], 960u);
  EXPECT_EQ(json["source"]["frames"], 4001u * 480u);
  // The master lane has its own overview's columns and the track's frame count.
  ASSERT_TRUE(json["master"].is_object());
  EXPECT_EQ(json["master"]["bins"], 4000u);
  EXPECT_EQ(json["master"]["frames_per_bin"], 480u);
  EXPECT_EQ(json["master"]["frames"], 4001u * 480u);
  EXPECT_EQ(json["master_target"], target_summary(LoadedFixture::plan(-9.0).settings, Profile::Club));
  // A real summary is never empty, so the "" sent for a left-out master cannot be confused with
  // it.
  EXPECT_NE(json["master_target"], "");
  EXPECT_EQ(keys_of(json["master_meter"]),
            (std::vector<std::string>{"hop_s", "window_s", "frames", "momentary_lufs", "true_peak_dbtp"}));
  EXPECT_EQ(json["master_meter"]["momentary_lufs"], Json::parse("[-9.5]"));
  EXPECT_EQ(json["source_meter"]["momentary_lufs"], Json::parse("[null,-20]"));
}

TEST(EmitWaveforms, AMasterOfAnOlderPlanIsLeftOutAndTheSourceStays) {
  LoadedFixture fixture(2, 500);
  fixture.add_master(LoadedFixture::plan(-10.0), 500);
  const auto payloads = fixture.emit();
  ASSERT_EQ(payloads.size(), 1u);
  const Json& json = payloads[0];
  EXPECT_EQ(keys_of(json), kWaveformsKeys);
  EXPECT_TRUE(json["master"].is_null());
  EXPECT_EQ(json["master_target"], "");
  EXPECT_TRUE(json["master_meter"].is_null());
  EXPECT_TRUE(json["source_meter"].is_null());
  EXPECT_EQ(json["source"]["bins"], 500u);

  // No plan loaded yet: no master either.
  fixture.add_master(LoadedFixture::plan(-9.0), 500);
  // Without a loaded plan there is nothing to match the master's plan against, so the master is
  // dropped.
  fixture.model.loaded->plan.reset();
  EXPECT_TRUE(fixture.emit()[0]["master"].is_null());
}

TEST(EmitWaveforms, TheSourceMeterOnlyWhenTheTrackIsTheLoadedFile) {
  struct Case {
    const char* track_path;
    bool shown;
  };
  // Paths are compared after normalising, so "./" segments and doubled slashes still match, but a
  // change of letter case does not.
  for (const Case c :
       {Case{"/music/a song.wav", true}, Case{"/music/./a song.wav", true}, Case{"//music//a song.wav", true},
        Case{"/music/A song.wav", false}, Case{"/music/b song.wav", false}}) {
    LoadedFixture fixture(1, 20);
    fixture.add_source_meter();
    fixture.focused().path = c.track_path;
    const Json json = fixture.emit().at(0);
    EXPECT_EQ(json["source_meter"].is_object(), c.shown) << c.track_path;
  }
  // No focused track: the source lane alone.
  LoadedFixture fixture(1, 20);
  fixture.add_source_meter();
  fixture.add_master(LoadedFixture::plan(-9.0), 20);
  // With no focused track there is neither a master nor a source meter, yet the source lane is
  // still sent.
  fixture.model.focused.reset();
  const Json json = fixture.emit().at(0);
  EXPECT_TRUE(json["source_meter"].is_null());
  EXPECT_TRUE(json["master"].is_null());
  EXPECT_EQ(json["source"]["bins"], 20u);
}

TEST(EmitWaveforms, AMonoFileHasOneChannelListAStereoFileTwoOfEqualLength) {
  for (const std::size_t channels : {1u, 2u}) {
    // 6001 chunks give runs of two and 3001 bins, and each column is a two-value pair.
    LoadedFixture fixture(channels, 6001);
    const Json json = fixture.emit().at(0);
    const Json& lanes = json["source"]["channels"];
    ASSERT_EQ(lanes.size(), channels);
    for (const Json& lane : lanes) {
      EXPECT_EQ(lane.size(), 3001u);
      EXPECT_EQ(lane[0].size(), 2u);
    }
    EXPECT_EQ(json["source"]["bins"], 3001u);
  }
}

}  // namespace
}  // namespace morva
