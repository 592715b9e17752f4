// One track's deliveries written for real: the master rendered once, every row and container written and
// read back by independent readers (sox, flac, ffprobe, mpg123, libebur128), the progress events in
// their order, and the failures that end the call part way.
#include "app/engine/deliveries.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/jobs/thread_pool.hpp"
#include "core/chain/delivery.hpp"
#include "core/chain/master.hpp"
#include "io/decode.hpp"
#include "io/resample.hpp"
#include "io/write.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

// Loudness target, true-peak ceiling and mix length shared by all tests. kSeconds is also compared
// against the report's duration.
constexpr double kTargetLufs = -14.0;
constexpr double kCeilingDbtp = -1.0;
constexpr double kSeconds = 4.0;

// A few seconds of a stereo mix: pink noise with a low tone, a little wider on one side.
AudioBuffer short_mix(double rate) {
  // Seeds 11 and 12 give each channel different noise, and the tone reaches the right channel at
  // 0.8 of its left level.
  std::vector<double> left = test::pink_noise(0.08, rate, kSeconds, 11);
  std::vector<double> right = test::pink_noise(0.08, rate, kSeconds, 12);
  const std::vector<double> tone = test::sine(90.0, 0.2, rate, kSeconds);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] += tone[i];
    right[i] += 0.8 * tone[i];
  }
  return test::stereo(std::move(left), std::move(right), rate);
}

struct Track {
  AudioBuffer source;
  Plan plan;
};

// The chain's own plan for the mix at this rate, made once per rate.
const Track& planned_track(double rate) {
  // The cache lives for the whole test process, so each rate is mastered once. References stay
  // valid because map nodes never move on insert.
  static std::map<double, Track> tracks;
  auto found = tracks.find(rate);
  if (found != tracks.end()) return found->second;
  Track track{short_mix(rate), {}};
  Settings settings;
  settings.lufs_i = kTargetLufs;
  settings.ceiling_dbtp = kCeilingDbtp;
  auto made = master_track_quietly(track.source, settings, 3.0);
  // A failed master is reported but still cached, with a default-constructed plan.
  EXPECT_TRUE(made.has_value());
  if (made) track.plan = made->track.plan;
  return tracks.emplace(rate, std::move(track)).first->second;
}

// This order of WAV, AIFF and FLAC is the order of file events and written paths below.
const std::vector<Container> kAllContainers = {Container::Wav, Container::Aiff, Container::Flac};

// The smallest valid PNG header is enough: the writer copies the bytes without looking at them.
CoverFile png_cover() {
  // The 8-byte PNG signature plus three arbitrary bytes; the test expects them written back
  // unchanged.
  return CoverFile{"Front", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3}, std::string(kPngMime)};
}

TrackTags some_tags() {
  TrackTags tags;
  tags.title = "Song";
  tags.artist = "Band";
  return tags;
}

// One line per event, so that a whole run compares as one list.
std::string describe(const DeliveryProgress& event) {
  // A step reads like "step deliver 16-44.1" when it carries a row, or "step render" when it does
  // not.
  if (const auto* step = std::get_if<DeliveryStepEvent>(&event))
    return step->row ? fmt::format("step {} {}", step->name, row_word(*step->row)) : "step " + step->name;
  if (const auto* file = std::get_if<DeliveryFile>(&event))
    return fmt::format("file {} {}/{} {}", file->name, file->index, file->total, file->done ? "done" : "begin");
  // Any other alternative must be a cover; std::get throws if it holds something else.
  const auto& cover = std::get<DeliveryCover>(event);
  return fmt::format("cover {} {}", cover.name, cover.done ? "done" : "begin");
}

struct Delivered {
  std::expected<DeliveryReport, std::string> result;
  std::vector<std::string> events;
};

// More threads than the pieces of most deliveries here, so that rows, containers and the MP3 do run side by side.
Executor& many_threads() {
  // One pool for the whole test process, built on first use.
  static ThreadPool pool(6);
  return pool;
}

Delivered run(const Track& track, std::optional<std::uint32_t> source_bits, const TrackDelivery& delivery) {
  // Starts as an error and is always overwritten by the call's result. Events are appended in the
  // order the callback is invoked.
  Delivered out{std::unexpected(std::string()), {}};
  out.result = write_deliveries(
      track.source, track.plan, source_bits, delivery,
      [&out](const DeliveryProgress& event) { out.events.push_back(describe(event)); }, many_threads());
  return out;
}

std::string quoted(const fs::path& path) { return test::shell_quote(path.string()); }

// sox's rate, bits, channels and frames of a WAV, AIFF or FLAC file.
std::string sox_info(const fs::path& path) {
  const auto info =
      test::run_command(fmt::format("sox --i -r {0}; sox --i -b {0}; sox --i -c {0}; sox --i -s {0}", quoted(path)));
  EXPECT_EQ(info.exit_code, 0) << info.output;
  return info.output;
}

// The file decoded by sox into planar doubles.
std::vector<std::vector<double>> sox_channels(const fs::path& path, std::size_t channels) {
  // The raw file goes next to the audio as sox.f64, so repeated calls in one folder overwrite it.
  const fs::path raw = path.parent_path() / "sox.f64";
  const auto result = test::run_command(fmt::format("sox {} -t f64 {}", quoted(path), quoted(raw)));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return test::take_planar_f64(raw, channels);
}

TEST(WriteDeliveries, DefaultRowsFromA44kSourceWithEveryContainerTheCoverAndTheMp3) {
  const Track& track = planned_track(44100.0);
  test::TempDir dir;
  const fs::path folder = dir / "out/nested";
  // Default rows, every container, a cover, tags and the MP3 all enabled; out/nested does not
  // exist beforehand.
  const TrackDelivery delivery{folder, "Song master", default_rows(), kAllContainers, png_cover(), some_tags(), true};
  const Delivered out = run(track, 16, delivery);
  ASSERT_TRUE(out.result.has_value()) << out.result.error();
  const DeliveryReport& report = *out.result;

  // The total of 7 counts six row files plus the MP3, not the cover. The 48 kHz row never appears,
  // and the MP3 comes last, made from the 24-44.1 row.
  const std::vector<std::string> events = {
      "step render",
      "step measure",
      "step deliver 16-44.1",
      "file Song master 16-44.1.wav 0/7 begin",
      "file Song master 16-44.1.wav 0/7 done",
      "file Song master 16-44.1.aiff 1/7 begin",
      "file Song master 16-44.1.aiff 1/7 done",
      "file Song master 16-44.1.flac 2/7 begin",
      "file Song master 16-44.1.flac 2/7 done",
      "step deliver 24-44.1",
      "file Song master 24-44.1.wav 3/7 begin",
      "file Song master 24-44.1.wav 3/7 done",
      "file Song master 24-44.1.aiff 4/7 begin",
      "file Song master 24-44.1.aiff 4/7 done",
      "file Song master 24-44.1.flac 5/7 begin",
      "file Song master 24-44.1.flac 5/7 done",
      "cover Front.png begin",
      "cover Front.png done",
      "step mp3 24-44.1",
      "file Song master.mp3 6/7 begin",
      "file Song master.mp3 6/7 done",
  };
  EXPECT_EQ(out.events, events);

  // The default rows include a 24-bit 48 kHz row, which a 44.1 kHz source cannot fill.
  const std::string raise = "the source is 44.1 kHz, and the export does not raise the sample rate";
  EXPECT_EQ(report.notes, std::vector<std::string>{"24-bit / 48 kHz: " + raise});
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].rate, 48000.0);
  // Depth code 1 is the 24-bit row, and 0 the 16-bit row, as the file names in later tests show.
  EXPECT_EQ(report.skipped[0].depth, 1);
  EXPECT_EQ(report.skipped[0].note, raise);
  EXPECT_EQ(report.target_lufs, track.plan.settings.lufs_i);
  EXPECT_EQ(report.gain_db, track.plan.gain_db);
  EXPECT_EQ(report.seconds, kSeconds);

  // Only the 24-bit row asks for more than the 16-bit source had.
  ASSERT_EQ(report.depth_warnings.size(), 1u);
  EXPECT_EQ(report.depth_warnings[0].text, depth_warning(16, 24).value());
  EXPECT_EQ(report.depth_warnings[0].rate, 44100.0);
  EXPECT_EQ(report.depth_warnings[0].depth, 1);
  EXPECT_EQ(report.depth_warnings[0].source_bits, 16u);

  const std::vector<fs::path> written = {folder / "Song master 16-44.1.wav",
                                         folder / "Song master 16-44.1.aiff",
                                         folder / "Song master 16-44.1.flac",
                                         folder / "Song master 24-44.1.wav",
                                         folder / "Song master 24-44.1.aiff",
                                         folder / "Song master 24-44.1.flac",
                                         folder / "Front.png"};
  EXPECT_EQ(report.written, written);
  const std::vector<std::string> summaries = {"16-bit / 44.1 kHz: WAV, AIFF, FLAC",
                                              "24-bit / 44.1 kHz: WAV, AIFF, FLAC", "MP3 320"};
  EXPECT_EQ(report.summaries, summaries);

  // Frames are unchanged, since a 44.1 kHz source is rendered and written at 44.1 kHz.
  const std::size_t frames = track.source.channels[0].size();
  for (std::size_t i = 0; i < 6; ++i) {
    // The first three files are the 16-bit row and the next three the 24-bit row.
    const unsigned bits = i < 3 ? 16 : 24;
    EXPECT_EQ(sox_info(written[i]), fmt::format("44100\n{}\n2\n{}\n", bits, frames)) << written[i];
  }
  // Indices 2 and 5 are the two FLAC files, each checked by flac's own decoder test.
  for (const std::size_t flac : {2u, 5u}) {
    const auto tested = test::run_command("flac -t -s " + quoted(written[flac]));
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
  }
  EXPECT_EQ(test::read_bytes(written[6]), png_cover().bytes);

  // The landed loudness, as libebur128 reads it off the written 24-bit file.
  ASSERT_TRUE(report.loudness_lufs.has_value());
  // The 24-bit WAV, decoded by sox, is measured by libebur128 independently of the writer;
  // agreement within 0.1 LU is required.
  const test::Ebur128Figures oracle = test::ebur128_measure(sox_channels(written[3], 2), 44100.0);
  ASSERT_TRUE(oracle.integrated.has_value());
  EXPECT_NEAR(*report.loudness_lufs, *oracle.integrated, 0.1);
  EXPECT_EQ(report.reached, loudness_reached(report.loudness_lufs, kTargetLufs));
  ASSERT_TRUE(report.true_peak_dbtp.has_value());
  EXPECT_LE(*report.true_peak_dbtp, kCeilingDbtp);
  ASSERT_TRUE(oracle.true_peak_db.has_value());
  // The independent meter gets 0.1 dB of room over the ceiling that the report's own figure must
  // meet.
  EXPECT_LE(*oracle.true_peak_db, kCeilingDbtp + 0.1);

  ASSERT_TRUE(report.mp3.has_value());
  EXPECT_EQ(report.mp3->path, folder / "Song master.mp3");
  EXPECT_GE(report.mp3->tries, 1u);
  // met is exactly whether the MP3's true peak stayed within the ceiling.
  EXPECT_EQ(report.mp3->met, report.mp3->true_peak_dbtp <= kCeilingDbtp);
  const std::vector<unsigned char> mp3 = test::read_bytes(report.mp3->path);
  ASSERT_GE(mp3.size(), 3u);
  // Tags were given, so the file starts with an ID3 header.
  EXPECT_EQ(std::string(mp3.begin(), mp3.begin() + 3), "ID3");  // tagged
  const auto probe = test::ffprobe_stream(report.mp3->path);
  EXPECT_EQ(probe.at("codec_name"), "mp3");
  EXPECT_EQ(probe.at("sample_rate"), "44100");
  EXPECT_EQ(probe.at("bit_rate"), "320000");
  // -t decodes without playing, so exit code 0 means the whole stream decoded.
  const auto decoded = test::run_command("mpg123 -q -t " + quoted(report.mp3->path));
  EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
}

// A 48 kHz 24-bit source fills every default row, so there are no notes, skips or depth warnings.
TEST(WriteDeliveries, A48kSourceSkipsNothingAndTheMp3IsConvertedDown) {
  const Track& track = planned_track(48000.0);
  test::TempDir dir;
  const TrackDelivery delivery{dir.path(), "Take", default_rows(), {Container::Wav}, std::nullopt, std::nullopt, true};
  const Delivered out = run(track, 24, delivery);
  ASSERT_TRUE(out.result.has_value()) << out.result.error();
  EXPECT_TRUE(out.result->notes.empty());
  EXPECT_TRUE(out.result->skipped.empty());
  EXPECT_TRUE(out.result->depth_warnings.empty());
  const std::vector<fs::path> written = {dir / "Take 16-44.1.wav", dir / "Take 24-44.1.wav", dir / "Take 24-48.wav"};
  EXPECT_EQ(out.result->written, written);
  const std::size_t frames = track.source.channels[0].size();
  // 192000 frames × 441 / 480 = 176400: four seconds at 44.1 kHz.
  const std::size_t converted = frames * 441 / 480;  // 4 s at either rate
  EXPECT_EQ(sox_info(written[0]), fmt::format("44100\n16\n2\n{}\n", converted));
  EXPECT_EQ(sox_info(written[2]), fmt::format("48000\n24\n2\n{}\n", frames));
  // Three rows plus the MP3 make 4 files, and the MP3 is the last, at index 3.
  EXPECT_EQ(out.events.back(), "file Take.mp3 3/4 done");
  ASSERT_TRUE(out.result->mp3.has_value());
  const auto probe = test::ffprobe_stream(out.result->mp3->path);
  EXPECT_EQ(probe.at("sample_rate"), "44100");
  EXPECT_EQ(probe.at("bit_rate"), "320000");
  // Untagged: the stream starts with the encoder's first frame.
  const std::vector<unsigned char> mp3 = test::read_bytes(out.result->mp3->path);
  ASSERT_GE(mp3.size(), 2u);
  // With no tags there is no ID3 header, so byte 0 is the first frame's sync byte.
  EXPECT_EQ(mp3[0], 0xFF);
}

// Rows in any order, converted or not, each give exactly the file that delivering a fresh copy of the
// rendered master would: no delivery sees what an earlier one did with the master.
TEST(WriteDeliveries, EveryRowIsMadeFromTheMasterAsRendered) {
  const Track& track = planned_track(48000.0);
  // Rows out of order and mixing rates, so converted and unconverted rows alternate.
  const std::vector<Row> rows = {{44100.0, 1}, {48000.0, 0}, {48000.0, 1}, {44100.0, 0}};
  test::TempDir dir;
  const TrackDelivery delivery{dir.path(), "Take", rows, {Container::Wav}, std::nullopt, std::nullopt, true};
  const Delivered out = run(track, 24, delivery);
  ASSERT_TRUE(out.result.has_value()) << out.result.error();
  ASSERT_EQ(out.result->written.size(), rows.size());

  // The reference renders its own master and delivers each row from it separately. A row changed
  // by an earlier one would then differ byte for byte.
  const AudioBuffer master = render_with_plan(track.source, track.plan);
  const SoxrResampler resampler;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Any depth code other than kWordCode16 is delivered as 24-bit.
    const WordLength word = rows[i].depth == kWordCode16 ? WordLength::Bits16 : WordLength::Bits24;
    auto delivered = deliver(master, kCeilingDbtp, DeliveryRequest{rows[i].rate, false, word}, resampler, nullptr, {});
    ASSERT_TRUE(delivered.has_value()) << delivered.error();
    const fs::path expected = dir / fmt::format("expected {}.wav", i);
    ASSERT_TRUE(
        write_audio_file(expected, Container::Wav, rows[i].rate, *delivered->codes, rows[i].depth, std::nullopt));
    EXPECT_EQ(test::read_bytes(out.result->written[i]), test::read_bytes(expected)) << out.result->written[i];
  }
}

// Handed the master already rendered, the writer gives the same report, events and files, byte for byte; and
// one thread gives what many give.
TEST(WriteDeliveries, FromTheRenderedMasterOnOneThreadTheSameAsFromTheSourceOnMany) {
  const Track& track = planned_track(48000.0);
  test::TempDir dir;
  const std::vector<Container> containers = {Container::Flac, Container::Wav};
  // Files created new: the deliveries from the source are made side by side.
  const TrackDelivery rendering{dir / "rendering", "Take",       default_rows(), containers,
                                std::nullopt,      std::nullopt, true,           FileCreation::NewOnly};
  // The copy differs only in its folder, so file names and bytes can be compared pair by pair.
  TrackDelivery given = rendering;
  given.folder = dir / "given";
  const Delivered from_source = run(track, 24, rendering);
  Delivered from_master{std::unexpected(std::string()), {}};
  // The inline executor runs each job in the calling thread.
  InlineExecutor one_thread;
  from_master.result = write_rendered_deliveries(
      render_with_plan(track.source, track.plan), track.plan, 24, given,
      [&from_master](const DeliveryProgress& event) { from_master.events.push_back(describe(event)); }, one_thread);
  ASSERT_TRUE(from_source.result.has_value()) << from_source.result.error();
  ASSERT_TRUE(from_master.result.has_value()) << from_master.result.error();
  EXPECT_EQ(from_master.events, from_source.events);
  const DeliveryReport& a = *from_source.result;
  const DeliveryReport& b = *from_master.result;
  EXPECT_EQ(b.loudness_lufs, a.loudness_lufs);
  EXPECT_EQ(b.true_peak_dbtp, a.true_peak_dbtp);
  EXPECT_EQ(b.loudness_range_lu, a.loudness_range_lu);
  EXPECT_EQ(b.reached, a.reached);
  EXPECT_EQ(b.seconds, a.seconds);
  EXPECT_EQ(b.summaries, a.summaries);
  ASSERT_EQ(b.written.size(), a.written.size());
  for (std::size_t i = 0; i < a.written.size(); ++i) {
    // The folders differ, so only file names are compared as paths.
    EXPECT_EQ(b.written[i].filename(), a.written[i].filename());
    EXPECT_EQ(test::read_bytes(b.written[i]), test::read_bytes(a.written[i])) << a.written[i];
  }
  ASSERT_TRUE(a.mp3 && b.mp3);
  EXPECT_EQ(test::read_bytes(b.mp3->path), test::read_bytes(a.mp3->path));
}

TEST(WriteDeliveries, A32kSourceSkipsEveryRowAndTheMp3ButIsStillRenderedAndMeasured) {
  // 32 kHz is below every default row's rate, so all three rows and the MP3 are skipped.
  const Track& track = planned_track(32000.0);
  test::TempDir dir;
  const TrackDelivery delivery{dir.path(), "Low", default_rows(), kAllContainers, std::nullopt, std::nullopt, true};
  const Delivered out = run(track, 16, delivery);
  ASSERT_TRUE(out.result.has_value()) << out.result.error();
  const DeliveryReport& report = *out.result;
  EXPECT_EQ(out.events, (std::vector<std::string>{"step render", "step measure"}));
  const std::string raise = "the source is 32 kHz, and the export does not raise the sample rate";
  // Three default rows plus the MP3 give four skips; the last is the MP3's, tied to its 44.1 kHz
  // row.
  ASSERT_EQ(report.skipped.size(), 4u);
  EXPECT_EQ(report.skipped[3].rate, 44100.0);
  EXPECT_EQ(report.skipped[3].depth, 1);
  EXPECT_EQ(report.skipped[3].note, "mp3 (the 44.1 kHz delivery): " + raise);
  EXPECT_EQ(report.notes.size(), 4u);
  EXPECT_EQ(report.notes.back(), "MP3 320 (made from the 44.1 kHz file): " + raise);
  EXPECT_TRUE(report.written.empty());
  EXPECT_TRUE(report.summaries.empty());
  EXPECT_TRUE(report.depth_warnings.empty());
  EXPECT_FALSE(report.mp3.has_value());
  EXPECT_TRUE(report.loudness_lufs.has_value());
  EXPECT_TRUE(report.true_peak_dbtp.has_value());
  EXPECT_EQ(report.seconds, kSeconds);
  // Nothing is written, so the output folder stays empty.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// With no container and no MP3 only the cover is written, yet the master is measured and every kept row
// still gets its bit-depth warning.
TEST(WriteDeliveries, DepthWarningsAreFilledForKeptRowsEvenWithoutContainers) {
  const Track& track = planned_track(44100.0);
  // 16-bit and 24-bit at 44.1 kHz, 24-bit at 22.05 kHz, and 24-bit at 48 kHz, which a 44.1 kHz
  // source skips.
  const std::vector<Row> rows = {{44100.0, 0}, {44100.0, 1}, {22050.0, 1}, {48000.0, 1}};
  struct Case {
    std::optional<std::uint32_t> source_bits;
    std::vector<double> warned_rates;
  };
  // A 16-bit source warns for each kept 24-bit row, 44.1 and 22.05 kHz. A 24-bit or unknown source
  // warns for none.
  const std::vector<Case> cases = {{16, {44100.0, 22050.0}}, {24, {}}, {std::nullopt, {}}};
  for (const Case& c : cases) {
    test::TempDir dir;
    // No containers and the last flag false, so no row file and no MP3 are written, only the
    // cover.
    const TrackDelivery delivery{dir.path(), "Quiet", rows, {}, png_cover(), std::nullopt, false};
    const Delivered out = run(track, c.source_bits, delivery);
    ASSERT_TRUE(out.result.has_value()) << out.result.error();
    std::vector<double> warned;
    for (const DepthWarning& warning : out.result->depth_warnings) {
      warned.push_back(warning.rate);
      EXPECT_EQ(warning.depth, 1);
      // The warning text depends only on the source bits and the 24-bit target.
      EXPECT_EQ(warning.text, depth_warning(c.source_bits, 24));
    }
    EXPECT_EQ(warned, c.warned_rates);
    EXPECT_EQ(out.events, (std::vector<std::string>{"step render", "step measure", "cover Front.png begin",
                                                    "cover Front.png done"}));
    EXPECT_EQ(out.result->written, std::vector<fs::path>{dir / "Front.png"});
    EXPECT_TRUE(out.result->summaries.empty());
    EXPECT_TRUE(out.result->loudness_lufs.has_value());
  }
}

// The bound is strictly under 0.2 LU: 0.19999999999999998 is the largest double below 0.2. A
// missing or NaN loudness, or a NaN target, never counts as reached.
TEST(WriteDeliveries, ReachedIsWithinJustUnderTwoTenthsOfALoudnessUnit) {
  EXPECT_TRUE(loudness_reached(-14.0, -14.0));
  EXPECT_TRUE(loudness_reached(0.19999999999999998, 0.0));
  EXPECT_TRUE(loudness_reached(-0.19999999999999998, 0.0));
  EXPECT_FALSE(loudness_reached(0.2, 0.0));
  EXPECT_FALSE(loudness_reached(-0.2, 0.0));
  EXPECT_FALSE(loudness_reached(std::nullopt, -14.0));
  EXPECT_FALSE(loudness_reached(std::nan(""), -14.0));
  EXPECT_FALSE(loudness_reached(-14.0, std::nan("")));
}

TEST(WriteDeliveries, ACoverOfUnknownTypeEndsTheCallAfterTheRowFiles) {
  const Track& track = planned_track(44100.0);
  test::TempDir dir;
  CoverFile cover = png_cover();
  // A mime with no known extension; the row files come before the cover, so they are already
  // written when it fails.
  cover.mime = "image/gif";
  const TrackDelivery delivery{dir.path(), "Song", {{44100.0, 1}}, {Container::Flac}, cover, std::nullopt, true};
  const Delivered out = run(track, 24, delivery);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error(), cover_extension("image/gif").error());
  // Total 2 is the one FLAC plus the MP3; the call ends before the MP3 is begun.
  EXPECT_EQ(out.events.back(), "file Song 24-44.1.flac 0/2 done");
  EXPECT_TRUE(fs::is_regular_file(dir / "Song 24-44.1.flac"));
  EXPECT_FALSE(fs::exists(dir / "Song.mp3"));
}

// Files only created new (as in an export's working folder) are written side by side, the others one after
// another; either way nothing past the failure is left.
TEST(WriteDeliveries, AFailedSecondContainerLeavesTheFirstFileAndReturnsTheWritersSentence) {
  const Track& track = planned_track(44100.0);
  // Both creation modes must stop at the same file and leave the same files behind.
  for (const FileCreation creation : {FileCreation::ReplaceOrCreate, FileCreation::NewOnly}) {
    test::TempDir dir;
    const fs::path blocked = dir / "Song 16-44.1.aiff";
    // A folder at the AIFF file's name makes the second container fail.
    fs::create_directory(blocked);
    const TrackDelivery delivery{dir.path(),  "Song",       {{44100.0, 0}}, kAllContainers,
                                 png_cover(), std::nullopt, true,           creation};
    const Delivered out = run(track, 16, delivery);
    ASSERT_FALSE(out.result.has_value());
    // Created new only, the writer refuses the name that is taken before it finds it a folder.
    const int refusal = creation == FileCreation::NewOnly ? EEXIST : EISDIR;
    EXPECT_EQ(out.result.error(), fmt::format("cannot write {}: {}", blocked.string(), std::strerror(refusal)));
    // Total 4 is three containers plus the MP3; the AIFF begin is the last event.
    EXPECT_EQ(out.events.back(), "file Song 16-44.1.aiff 1/4 begin");
    EXPECT_EQ(sox_info(dir / "Song 16-44.1.wav"), fmt::format("44100\n16\n2\n{}\n", track.source.channels[0].size()));
    EXPECT_FALSE(fs::exists(dir / "Song 16-44.1.flac"));
    EXPECT_FALSE(fs::exists(dir / "Front.png"));
    EXPECT_FALSE(fs::exists(dir / "Song.mp3"));
  }
}

TEST(WriteDeliveries, AFolderThatCannotBeCreatedEndsTheCallBeforeTheRender) {
  const Track& track = planned_track(44100.0);
  test::TempDir dir;
  test::write_bytes(dir / "file", {1});
  // A folder below a regular file cannot be created and fails with ENOTDIR.
  const fs::path folder = dir / "file" / "sub";
  const TrackDelivery delivery{folder, "Song", default_rows(), kAllContainers, std::nullopt, std::nullopt, true};
  const Delivered out = run(track, 16, delivery);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error(), fmt::format("cannot create {}: {}", folder.string(), std::strerror(ENOTDIR)));
  // No events at all: the failure comes before the render step.
  EXPECT_TRUE(out.events.empty());
}

TEST(WriteDeliveries, ACoverOrMp3ThatCannotBeWrittenIsWorded) {
  const Track& track = planned_track(44100.0);
  test::TempDir dir;
  fs::create_directory(dir / "Song.mp3");
  // No rows and no containers, with the MP3 on: the MP3 is the only file, 0/1.
  const TrackDelivery delivery{dir.path(), "Song", {}, {}, std::nullopt, std::nullopt, true};
  const Delivered out = run(track, 16, delivery);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error(), fmt::format("cannot write {}: {}", (dir / "Song.mp3").string(), std::strerror(EISDIR)));
  EXPECT_EQ(out.events.back(), "file Song.mp3 0/1 begin");

  fs::create_directory(dir / "Front.png");
  // Cover only with the MP3 off, and a folder blocking Front.png.
  const TrackDelivery with_cover{dir.path(), "Song", {}, {}, png_cover(), std::nullopt, false};
  const Delivered cover_out = run(track, 16, with_cover);
  ASSERT_FALSE(cover_out.result.has_value());
  EXPECT_EQ(cover_out.result.error(),
            fmt::format("cannot write {}: {}", (dir / "Front.png").string(), std::strerror(EISDIR)));
}

TEST(WriteDeliveries, NamesThatCouldLeaveTheFolderAreRefusedBeforeAnythingIsDone) {
  const Track& track = planned_track(44100.0);
  test::TempDir dir;
  const fs::path folder = dir / "release";
  struct Case {
    std::string stem;
    std::string cover_name;
    std::string sentence;
  };
  // Stem and cover name are both checked: a slash, a trailing dot, or a control character named by
  // its code point.
  const Case cases[] = {
      {"../Song", "Front", "`/` cannot be in a file name"},
      {"..", "Front", "a name cannot end with a dot"},
      {"Song", "../../Front", "`/` cannot be in a file name"},
      {"Song\nB", "Front", "a control character (U+000A) cannot be in a file name"},
  };
  for (const Case& c : cases) {
    CoverFile cover = png_cover();
    cover.name = c.cover_name;
    const TrackDelivery delivery{folder, c.stem, default_rows(), kAllContainers, cover, std::nullopt, true};
    const Delivered out = run(track, 16, delivery);
    ASSERT_FALSE(out.result.has_value()) << c.stem;
    EXPECT_EQ(out.result.error(), c.sentence);
    EXPECT_TRUE(out.events.empty());
    // The release folder is never created, so the refusal comes before any write.
    EXPECT_FALSE(fs::exists(folder));
  }
}

}  // namespace
}  // namespace morva
