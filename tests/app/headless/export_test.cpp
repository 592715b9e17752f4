// The headless export run as the built program on generated mixes: its printed lines step by step, the
// files it writes read back by independent tools (flac, metaflac, ffprobe, sox, ffmpeg) and measured by
// libebur128 against the figures it printed, and the check that the preview equals the export.
#include "app/headless/export.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/engine/deliveries.hpp"
#include "app/engine/previews.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "app/jobs/thread_pool.hpp"
#include "core/chain/master.hpp"
#include "core/chain/replan.hpp"
#include "support/app_run.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 3.0;
constexpr double kCeilingDbtp = -1.0;  // the streaming profile's
// libebur128 oversamples differently from the program's own true-peak meter.
constexpr double kTruePeakToleranceDb = 0.15;
// The printed landing has two decimals; the file adds dither.
constexpr double kLoudnessToleranceLu = 0.02;

std::string quoted(const fs::path& path) { return test::shell_quote(path.string()); }

// Planar doubles of any file sox or ffmpeg reads.
std::vector<std::vector<double>> decoded_channels(const fs::path& path, std::size_t channels) {
  const fs::path raw = path.parent_path() / "decoded.f64";
  const auto result = test::run_command(
      fmt::format("ffmpeg -v error -y -i {} -f f64le -acodec pcm_f64le {}", quoted(path), quoted(raw)));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return test::take_planar_f64(raw, channels);
}

std::string wrote(const std::string& name) { return "  wrote " + name; }

// The decimal numbers of a printed line, in order, each with its sign ("-14.00", "+0.50", "3").
std::vector<double> numbers_of(const std::string& line) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<double> numbers;
  for (std::size_t at = 0; at < line.size();) {
    if (!is_digit(line[at])) {
      ++at;
      continue;
    }
    std::size_t from = at;
    if (from > 0 && (line[from - 1] == '-' || line[from - 1] == '+')) --from;
    while (at < line.size() &&
           (is_digit(line[at]) || (line[at] == '.' && at + 1 < line.size() && is_digit(line[at + 1]))))
      ++at;
    numbers.push_back(std::stod(line.substr(from, at - from)));
  }
  return numbers;
}

// The deliveries the engine writes for `input` with the plan that `settings` give after the streaming
// profile's master (replanned, and made again when the replan is provisional, as the export does), into
// `folder`: what the headless export's files must equal byte for byte.
void reference_deliveries(const fs::path& input, const std::optional<Settings>& settings,
                          const TrackDelivery& delivery) {
  const auto held = read_and_analyse_track(input);
  ASSERT_TRUE(held.has_value()) << held.error();
  const auto made = render_track_master_quietly(held->audio, profile_preset(Profile::Streaming));
  ASSERT_TRUE(made.has_value());
  Plan plan = made->track.plan;
  if (settings) {
    auto replanned = replan(made->track, *settings);
    ASSERT_TRUE(replanned.has_value());
    plan = *replanned;
    if (plan.provisional) {
      auto refined = render_master(made->track, held->audio, plan);
      ASSERT_TRUE(refined.has_value());
      plan = refined->track.plan;
    }
  }
  const auto report = write_deliveries(held->audio, plan, held->source_bits, delivery, nullptr, app_executor());
  ASSERT_TRUE(report.has_value()) << report.error();
}

struct Exported {
  test::TempDir dir;
  test::AppRun run;
  std::vector<std::string> lines;
};

void export_mix(Exported& e, const std::string& input, double rate, const std::vector<std::string>& flags,
                const std::string& folder = "out") {
  test::write_mix_wav(e.dir / input, rate, kSeconds, 5, 0.4, 0.6);
  std::vector<std::string> args = {"--headless", "export", input, folder};
  args.insert(args.end(), flags.begin(), flags.end());
  e.run = test::run_app(args, e.dir.path());
  e.lines = test::text_lines(e.run.out);
}

TEST(HeadlessExport, DefaultRowsWithTheMp3AndTheVerifyOfTheAnalysisPlan) {
  Exported e;
  export_mix(e, "Demo Song.wav", 44100.0, {"--verify", "--mp3"}, "out/nested");
  ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
  EXPECT_EQ(e.run.err, "");
  ASSERT_EQ(e.lines.size(), 14u) << e.run.out;

  // Three one-second blocks, so three snapshots, and a cache of the limiter's trace.
  ASSERT_TRUE(e.lines[0].starts_with("analyse: ")) << e.lines[0];
  const std::vector<double> analyse = numbers_of(e.lines[0]);
  ASSERT_EQ(analyse.size(), 3u);
  EXPECT_EQ(analyse[1], 3.0);
  EXPECT_GT(analyse[2], 0.0);
  EXPECT_EQ(e.lines[1], "  " + target_summary(profile_preset(Profile::Streaming), Profile::Streaming));
  // A mix of 20 s or less is its own loudest part.
  EXPECT_EQ(
      e.lines[2],
      "  verify: selection [0.00, 3.00) s under the analysis's own plan: bit-identical to the export (max |\u0394| "
      "0.000 = -inf dBFS over 132300 frames)");
  const std::vector<std::string> files = {"Demo Song master 16-44.1.wav",  "Demo Song master 16-44.1.aiff",
                                          "Demo Song master 16-44.1.flac", "Demo Song master 24-44.1.wav",
                                          "Demo Song master 24-44.1.aiff", "Demo Song master 24-44.1.flac",
                                          "Demo Song master.mp3"};
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(e.lines[3 + i], wrote(files[i]));
  EXPECT_EQ(e.lines[10], "  skipped 24-48: the source is 44.1 kHz, and the export does not raise the sample rate");
  ASSERT_TRUE(e.lines[11].starts_with("  mp3: ")) << e.lines[11];
  EXPECT_TRUE(e.lines[11].ends_with(", converged true")) << e.lines[11];
  // The "3" of "mp3", the encodes, the first true peak, the trim and the final true peak.
  const std::vector<double> mp3 = numbers_of(e.lines[11]);
  ASSERT_EQ(mp3.size(), 5u) << e.lines[11];
  ASSERT_TRUE(e.lines[12].starts_with("  target -14.0 LUFS, landed ")) << e.lines[12];
  EXPECT_TRUE(e.lines[12].ends_with(" LUFS \u2014 reached")) << e.lines[12];
  const std::vector<double> landing = numbers_of(e.lines[12]);
  ASSERT_EQ(landing.size(), 2u) << e.lines[12];
  const double landed = landing[1];
  ASSERT_TRUE(e.lines[13].starts_with("export: 7 files in ")) << e.lines[13];

  const fs::path folder = e.dir / "out/nested";
  // Every file read back by tools that are not this program.
  const std::vector<std::string> codecs = {"pcm_s16le", "pcm_s16be", "flac", "pcm_s24le", "pcm_s24be", "flac", "mp3"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto probe = test::ffprobe_stream(folder / files[i]);
    EXPECT_EQ(probe.at("codec_name"), codecs[i]) << files[i];
    EXPECT_EQ(probe.at("sample_rate"), "44100") << files[i];
    EXPECT_EQ(probe.at("channels"), "2") << files[i];
  }
  EXPECT_EQ(test::ffprobe_stream(folder / files[6]).at("bit_rate"), "320000");
  for (const auto& [name, bits] : {std::pair{files[2], 16}, std::pair{files[5], 24}}) {
    const auto tested = test::run_command("flac -t -s " + quoted(folder / name));
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
    const auto shown = test::run_command(
        "metaflac --show-sample-rate --show-bps --show-channels --show-total-samples " + quoted(folder / name));
    EXPECT_EQ(shown.output, fmt::format("44100\n{}\n2\n132300\n", bits));
    // The headless export writes no tags.
    const auto tags = test::run_command("metaflac --export-tags-to=- " + quoted(folder / name));
    EXPECT_EQ(tags.output, "");
  }

  // The files the engine writes from the source with the same plan, byte for byte.
  reference_deliveries(e.dir / "Demo Song.wav", std::nullopt,
                       TrackDelivery{e.dir / "reference", "Demo Song master", default_rows(), default_containers(),
                                     std::nullopt, std::nullopt, true});
  for (const std::string& name : files) {
    EXPECT_EQ(test::read_bytes(folder / name), test::read_bytes(e.dir / "reference" / name)) << name;
  }

  // The landing it printed, as libebur128 measures the 24-bit file; its true peak under the ceiling.
  const test::Ebur128Figures master = test::ebur128_measure(decoded_channels(folder / files[3], 2), 44100.0);
  ASSERT_TRUE(master.integrated && master.true_peak_db);
  EXPECT_NEAR(*master.integrated, landed, kLoudnessToleranceLu);
  EXPECT_LE(*master.true_peak_db, kCeilingDbtp + kTruePeakToleranceDb);
  // The MP3's final true peak as printed, decoded by ffmpeg.
  const test::Ebur128Figures mp3_oracle = test::ebur128_measure(decoded_channels(folder / files[6], 2), 44100.0);
  ASSERT_TRUE(mp3_oracle.true_peak_db);
  EXPECT_NEAR(*mp3_oracle.true_peak_db, mp3[4], kTruePeakToleranceDb);
  EXPECT_LE(mp3[4], kCeilingDbtp);
}

TEST(HeadlessExport, AdjustmentsAreReplannedAndTheExportEqualsThePreview) {
  Exported e;
  export_mix(e, "take.wav", 44100.0,
             {"--loudness", "-8", "--high", "1.5", "--verify", "--rows", "24-44.1", "--containers", "flac"});
  ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
  EXPECT_EQ(e.run.err, "");
  ASSERT_GE(e.lines.size(), 7u) << e.run.out;
  Adjustments adjustments;
  adjustments.loudness_db = 6.0;  // -8 LUFS named against the profile's -14
  adjustments.high_db = 1.5;
  const Settings adjusted = apply_adjustments(profile_preset(Profile::Streaming), adjustments);
  EXPECT_EQ(e.lines[1], "  " + target_summary(adjusted, Profile::Streaming));
  ASSERT_TRUE(e.lines[2].starts_with("  release: replan ")) << e.lines[2];
  EXPECT_NE(e.lines[2].find(" s; gain "), std::string::npos) << e.lines[2];
  // A provisional plan is rendered again before it is verified and written.
  const std::size_t refined = e.lines[3].starts_with("  refined in ") ? 1 : 0;
  ASSERT_EQ(e.lines.size(), 7u + refined) << e.run.out;
  EXPECT_TRUE(
      e.lines[3 + refined].starts_with("  verify: selection [0.00, 3.00) s under the replanned plan: "
                                       "bit-identical to the export (max |\u0394| 0.000 = -inf dBFS"))
      << e.lines[3 + refined];
  EXPECT_EQ(e.lines[4 + refined], wrote("take master 24-44.1.flac"));
  ASSERT_TRUE(e.lines[5 + refined].starts_with("  target -8.0 LUFS, landed ")) << e.lines[5 + refined];
  EXPECT_TRUE(e.lines[6 + refined].starts_with("export: 1 files in ")) << e.lines[6 + refined];

  const fs::path flac = e.dir / "out/take master 24-44.1.flac";
  reference_deliveries(
      e.dir / "take.wav", adjusted,
      TrackDelivery{
          e.dir / "reference", "take master", {Row{44100.0, 1}}, {Container::Flac}, std::nullopt, std::nullopt, false});
  EXPECT_EQ(test::read_bytes(flac), test::read_bytes(e.dir / "reference/take master 24-44.1.flac"));
  EXPECT_EQ(test::run_command("flac -t -s " + quoted(flac)).exit_code, 0);
  const test::Ebur128Figures master = test::ebur128_measure(decoded_channels(flac, 2), 44100.0);
  ASSERT_TRUE(master.integrated && master.true_peak_db);
  // "landed {} LUFS — reached", or "— NOT reached, short by {} dB" with a third number.
  const std::vector<double> landing = numbers_of(e.lines[5 + refined]);
  ASSERT_GE(landing.size(), 2u) << e.lines[5 + refined];
  EXPECT_NEAR(*master.integrated, landing[1], kLoudnessToleranceLu);
  EXPECT_LE(*master.true_peak_db, kCeilingDbtp + kTruePeakToleranceDb);
}

// A 48 kHz source gets every row; a name that is not text gives the stem "master"; a loudness equal to the
// profile's still counts as an adjustment.
TEST(HeadlessExport, A48kSourceWritesNineFiles) {
  Exported e;
  export_mix(e, "\xff\xfe.wav", 48000.0, {"--loudness", "-14"});
  ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
  ASSERT_EQ(e.lines.size(), 14u) << e.run.out;
  EXPECT_TRUE(e.lines[2].starts_with("  release: replan ")) << e.lines[2];
  std::vector<std::string> written;
  for (const std::string& line : e.lines)
    if (line.starts_with("  wrote ")) written.push_back(line.substr(8));
  const std::vector<std::string> expected = {"master 16-44.1.wav", "master 16-44.1.aiff", "master 16-44.1.flac",
                                             "master 24-44.1.wav", "master 24-44.1.aiff", "master 24-44.1.flac",
                                             "master 24-48.wav",   "master 24-48.aiff",   "master 24-48.flac"};
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(e.lines[13].starts_with("export: 9 files in ")) << e.lines[13];
  EXPECT_EQ(test::ffprobe_stream(e.dir / "out/master 24-48.flac").at("sample_rate"), "48000");
  EXPECT_EQ(test::ffprobe_stream(e.dir / "out/master 16-44.1.wav").at("sample_rate"), "44100");
}

TEST(HeadlessExport, AReferenceMatchPrintsItsReport) {
  Exported e;
  test::write_mix_wav(e.dir / "reference.wav", 44100.0, kSeconds, 9, 0.5, 0.2);
  export_mix(e, "mix.wav", 44100.0,
             {"--reference", "reference.wav", "--amount", "80", "--rows", "16-44.1", "--containers", "wav"});
  ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
  EXPECT_TRUE(e.lines.at(1).ends_with("[profile streaming]")) << e.lines.at(1);
  EXPECT_TRUE(e.lines.at(2).starts_with("  release: replan ")) << e.lines.at(2);
  const auto match_lines = std::count_if(e.lines.begin(), e.lines.end(),
                                         [](const std::string& line) { return line.starts_with("  match"); });
  EXPECT_EQ(match_lines, 12);
  const auto first_match =
      std::find_if(e.lines.begin(), e.lines.end(), [](const std::string& line) { return line.starts_with("  match"); });
  ASSERT_NE(first_match, e.lines.end());
  EXPECT_TRUE(first_match->starts_with("  match: amount 80.0 %")) << *first_match;
  EXPECT_EQ(e.lines.back().substr(0, 19), "export: 1 files in ");
  EXPECT_TRUE(fs::exists(e.dir / "out/mix master 16-44.1.wav"));
}

}  // namespace
}  // namespace morva
