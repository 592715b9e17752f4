// One track from a file on disk to its delivered masters, under each target mode, with every row and
// container, the MP3 and a cover; every written file read back by outside tools.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "app/engine/deliveries.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/engine/previews.hpp"
#include "app/engine/release_folder.hpp"
#include "app/engine/rows.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "core/dsp/dither.hpp"
#include "io/write.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"
#include "support/tags.hpp"

namespace morva {
namespace {

// Both generated files use this rate. sox_decode tags its buffer with it, every written file must
// read back at 44100, and so the 48 kHz row is skipped.
constexpr double kRate = 44100.0;
constexpr double kSeconds = 6.0;

// A written file decoded by sox into planar doubles.
AudioBuffer sox_decode(const std::filesystem::path& path, const std::filesystem::path& scratch) {
  // sox reads the written file and writes raw interleaved 64-bit floats to the scratch path. A
  // non-zero exit is reported as a failure, but decoding still goes on with whatever the scratch
  // file holds.
  const auto result =
      test::run_command("sox " + test::shell_quote(path.string()) + " -t f64 " + test::shell_quote(scratch.string()));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::vector<double> interleaved = test::read_f64(scratch);
  // The buffer is always built as stereo: samples are taken in pairs, and a trailing unpaired
  // sample is dropped by the `i + 1 < size` bound.
  AudioBuffer audio{{{}, {}}, kRate};
  for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    audio.channels[0].push_back(interleaved[i]);
    audio.channels[1].push_back(interleaved[i + 1]);
  }
  return audio;
}

// Pairs a target mode with the profile passed to build_target for that mode.
struct ModeCase {
  TargetMode mode;
  Profile profile;
};

class OneTrack : public ::testing::TestWithParam<ModeCase> {};

TEST_P(OneTrack, GoesFromDiskToEveryDelivery) {
  // The test is skipped if any of the three tools is missing, and this check runs before any file
  // is written.
  for (const char* tool : {"sox", "ffprobe", "flac"}) {
    if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const ModeCase mode_case = GetParam();
  test::TempDir dir;
  // The reference differs from the mix in every argument after the length, so a target built from
  // it is not the mix's own.
  test::write_mix_wav(dir / "mix.wav", kRate, kSeconds, 7, 0.5, 0.6);
  test::write_mix_wav(dir / "reference.wav", kRate, kSeconds, 21, 0.9, 0.2);

  const auto held = read_and_analyse_track(dir / "mix.wav");
  ASSERT_TRUE(held.has_value()) << held.error();
  std::optional<Analysis> reference;
  // Profile mode builds its target without a reference and gets a null pointer. The other modes
  // analyse reference.wav first and pass a pointer to that analysis.
  if (mode_case.mode != TargetMode::Profile) {
    auto analysed = analyse_reference(dir / "reference.wav");
    ASSERT_TRUE(analysed.has_value()) << analysed.error();
    reference = *analysed;
  }
  const auto target = build_target(mode_case.mode, mode_case.profile, reference ? &*reference : nullptr);
  ASSERT_TRUE(target.has_value()) << target.error();
  // The plan from this render carries the settings (ceiling, integrated target) that the report is
  // checked against at the end.
  const auto made = render_track_master_quietly(held->audio, *target);
  ASSERT_TRUE(made.has_value()) << describe_chain_error(made.error());
  const Plan& plan = made->track.plan;

  TrackDelivery delivery;
  delivery.folder = dir / "out" / "release";
  delivery.stem = "Song master";
  delivery.rows = default_rows();
  delivery.containers = {Container::Wav, Container::Aiff, Container::Flac};
  delivery.cover = CoverFile{"cover", test::small_png().bytes, "image/png"};
  delivery.tags = test::full_tags();
  delivery.mp3 = true;

  // Each progress callback is flattened into one string, so the whole sequence can be compared
  // exactly with expected_events.
  std::vector<std::string> events;
  // Four workers run the deliveries, yet the expected events are one fixed sequence, so the
  // callback order must not depend on scheduling.
  ThreadPool pool(4);
  const auto report = write_deliveries(
      held->audio, plan, held->source_bits, delivery,
      [&](const DeliveryProgress& p) {
        if (const auto* step = std::get_if<DeliveryStepEvent>(&p)) {
          // A step naming a row gets the row's word appended, giving for example "deliver
          // 24-44.1"; render and measure carry no row.
          events.push_back(step->name + (step->row ? " " + row_word(*step->row) : ""));
        } else if (const auto* file = std::get_if<DeliveryFile>(&p)) {
          events.push_back(
              fmt::format("{} {} {}/{}", file->done ? "wrote" : "write", file->name, file->index, file->total));
        } else if (const auto* cover = std::get_if<DeliveryCover>(&p)) {
          events.push_back(fmt::format("{} {}", cover->done ? "wrote" : "write", cover->name));
        }
      },
      pool);
  ASSERT_TRUE(report.has_value()) << report.error();

  // There are two rows times three containers, giving files indexed 0 to 5. The cover carries no
  // index and is not counted in the total of 7. The MP3, made from the 24-44.1 row, takes the last
  // index, 6.
  const std::vector<std::string> expected_events = {"render",
                                                    "measure",
                                                    "deliver 16-44.1",
                                                    "write Song master 16-44.1.wav 0/7",
                                                    "wrote Song master 16-44.1.wav 0/7",
                                                    "write Song master 16-44.1.aiff 1/7",
                                                    "wrote Song master 16-44.1.aiff 1/7",
                                                    "write Song master 16-44.1.flac 2/7",
                                                    "wrote Song master 16-44.1.flac 2/7",
                                                    "deliver 24-44.1",
                                                    "write Song master 24-44.1.wav 3/7",
                                                    "wrote Song master 24-44.1.wav 3/7",
                                                    "write Song master 24-44.1.aiff 4/7",
                                                    "wrote Song master 24-44.1.aiff 4/7",
                                                    "write Song master 24-44.1.flac 5/7",
                                                    "wrote Song master 24-44.1.flac 5/7",
                                                    "write cover.png",
                                                    "wrote cover.png",
                                                    "mp3 24-44.1",
                                                    "write Song master.mp3 6/7",
                                                    "wrote Song master.mp3 6/7"};
  EXPECT_EQ(events, expected_events);

  // The 48 kHz row is not made from a 44.1 kHz source, and says why.
  ASSERT_EQ(report->skipped.size(), 1u);
  // Of the default rows, only the 48 kHz one is skipped for a 44.1 kHz source.
  EXPECT_EQ(report->skipped[0].rate, 48000.0);
  EXPECT_EQ(report->notes, skipped_row_notes(delivery, kRate));
  ASSERT_EQ(report->notes.size(), 1u);
  // The note is the skipped row's own note, prefixed with the row's label.
  EXPECT_EQ(report->notes[0], "24-bit / 48 kHz: " + report->skipped[0].note);
  // There are six masters plus the cover, with the cover last. The MP3 path lives in report->mp3,
  // not in this list.
  ASSERT_EQ(report->written.size(), 7u);
  EXPECT_EQ(report->written.back(), delivery.folder / "cover.png");
  ASSERT_TRUE(report->mp3.has_value());
  EXPECT_EQ(report->summaries.back(), "MP3 320");

  // The names listed before an export are the files it writes, and its notes the ones the report gives.
  const ExportTrack track{delivery.stem, kRate};
  const ExportNames listed = plan_export_names({&track, 1}, delivery.rows, delivery.containers, delivery.mp3);
  std::vector<std::string> written_names;
  // The loop stops before the last entry so the cover is left out. The MP3's name is then
  // appended, giving seven names in the order plan_export_names lists them.
  for (std::size_t i = 0; i + 1 < report->written.size(); ++i) written_names.push_back(report->written[i].filename());
  written_names.push_back(report->mp3->path.filename());
  EXPECT_EQ(listed.names, written_names);
  EXPECT_EQ(listed.skipped, report->notes);

  // Every file is read back by an outside tool at the row's rate and depth.
  for (const auto& path : report->written) {
    const std::string file = test::shell_quote(path.string());
    // The cover has no audio to probe, so it is passed over.
    if (path.extension() == ".png") continue;
    if (path.extension() == ".flac") {
      EXPECT_EQ(test::run_command("flac -s -t " + file).exit_code, 0) << path;
    }
    const auto rate = test::run_command("sox --i -r " + file);
    // Only the first five characters are compared, so a trailing newline in sox's output does not
    // matter.
    EXPECT_EQ(rate.output.substr(0, 5), "44100") << path;
    const auto bits = test::run_command("sox --i -b " + file);
    // The expected depth comes from the file name: "16-44.1" files must read 16 bits and every
    // other file 24.
    const bool sixteen = path.filename().string().find("16-44.1") != std::string::npos;
    EXPECT_EQ(std::stoi(bits.output), sixteen ? 16 : 24) << path;
  }
  const auto mp3 =
      test::run_command("ffprobe -v error -show_entries stream=codec_name,sample_rate,bit_rate -of csv=p=0 " +
                        test::shell_quote(report->mp3->path.string()));
  EXPECT_EQ(mp3.exit_code, 0);
  // ffprobe prints codec, rate and bit rate as one CSV line, so 320 kbit/s appears as 320000.
  EXPECT_NE(mp3.output.find("mp3,44100,320000"), std::string::npos) << mp3.output;

  // The report's figures agree with libebur128 on the 24-bit file as written.
  const AudioBuffer written = sox_decode(delivery.folder / "Song master 24-44.1.wav", dir / "decoded.f64");
  const test::Ebur128Figures figures = test::ebur128_measure(written.channels, kRate);
  ASSERT_TRUE(report->loudness_lufs && figures.integrated);
  // Integrated loudness must agree with libebur128 within 0.1 LU.
  EXPECT_NEAR(*report->loudness_lufs, *figures.integrated, 0.1);
  ASSERT_TRUE(report->true_peak_dbtp && figures.true_peak_db);
  // The report's own true peak may exceed the ceiling only by 1e-9, while the outside measure of
  // the decoded file is allowed 0.05 dB over.
  EXPECT_LE(*report->true_peak_dbtp, plan.settings.ceiling_dbtp + 1e-9);
  EXPECT_LE(*figures.true_peak_db, plan.settings.ceiling_dbtp + 0.05);
  EXPECT_EQ(report->target_lufs, plan.settings.lufs_i);
  EXPECT_TRUE(report->reached) << *report->loudness_lufs << " for " << plan.settings.lufs_i;
}

// One instance runs for each target mode, the last with the Club profile instead of Streaming.
INSTANTIATE_TEST_SUITE_P(EveryTargetMode, OneTrack,
                         ::testing::Values(ModeCase{TargetMode::Profile, Profile::Streaming},
                                           ModeCase{TargetMode::Reference, Profile::Streaming},
                                           ModeCase{TargetMode::ProfileAndReference, Profile::Club}),
                         [](const auto& info) {
                           // Test names are built from the mode: the word "profile+reference" maps
                           // to ProfileAndReference, and every other mode to Profile or Reference,
                           // so each name stays alphanumeric as gtest requires.
                           return std::string(target_mode_word(info.param.mode)) == "profile+reference"
                                      ? std::string("ProfileAndReference")
                                      : std::string(info.param.mode == TargetMode::Profile ? "Profile" : "Reference");
                         });

}  // namespace
}  // namespace morva
