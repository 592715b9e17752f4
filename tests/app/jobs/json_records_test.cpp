// The answers and event payloads of the jobs, byte for byte: keys in their order, numbers in their
// shortest form, values that are not finite as null, absent ones as null, text escaped.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "app/jobs/export.hpp"
#include "app/jobs/export_request.hpp"
#include "app/jobs/make.hpp"
#include "app/jobs/selection.hpp"

namespace morva {
namespace {

// A quiet NaN shows that a value that is not finite is written as null, both as a single figure
// and inside an array.
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// The progress has no row, so "row" is written as null between "stage" and "index", and the quotes
// in the name come out as \".
TEST(JobsJson, ExportProgressIsWrittenAsBefore) {
  const ExportProgress progress{
      .kind = "file", .stage = "writing", .index = 2, .total = 5, .name = "two \"b\".flac", .done = true};
  EXPECT_EQ(export_progress_json(progress),
            R"({"kind":"file","stage":"writing","row":null,"index":2,"total":5,"name":"two \"b\".flac","done":true})");
}

// The error is present, so it is written as a string, and the empty skipped list is written as [].
// The unset mp3 field is written as null, while the empty folder stays "" and is not null. One
// third is written as 0.3333333333333333, the shortest form that reads back to the same double.
// The one backslash in the engine note is escaped to two.
TEST(JobsJson, ExportDoneIsWrittenAsBefore) {
  const ExportDone done{.ok = false,
                        .error = "cannot write two.flac: no space left",
                        .written = {"one 24-44.1.wav", "one.mp3"},
                        .skipped = {},
                        .notes = {"a note"},
                        .engine_notes = {"engine \\ note"},
                        .seconds = 1.0 / 3.0,
                        .target_line = "Streaming: -14 LUFS",
                        .landing = "landed at -14.01 LUFS",
                        .folder = ""};
  EXPECT_EQ(
      export_done_json(done),
      R"({"ok":false,"error":"cannot write two.flac: no space left","written":["one 24-44.1.wav","one.mp3"],"skipped":[],"notes":["a note"],"engine_notes":["engine \\ note"],"mp3":null,"seconds":0.3333333333333333,"target_line":"Streaming: -14 LUFS","landing":"landed at -14.01 LUFS","folder":""})");
  // A default record writes its absent error as null. Its zero seconds are written as 0 with no
  // fraction, and its unset strings are written as "".
  ExportDone written;
  written.ok = true;
  written.folder = "Night";
  EXPECT_EQ(
      export_done_json(written),
      R"({"ok":true,"error":null,"written":[],"skipped":[],"notes":[],"engine_notes":[],"mp3":null,"seconds":0,"target_line":"","landing":"","folder":"Night"})");
}

TEST(JobsJson, ExportNamesAreWrittenAsBefore) {
  EXPECT_EQ(export_names_json(ExportNames{.names = {"a.wav", "b.wav"}, .skipped = {"no MP3"}}),
            R"({"names":["a.wav","b.wav"],"skipped":["no MP3"]})");
}

// The fields are given in order. The NaN in max_diff_dbfs is written as null, and 0.25 seconds
// keeps its short form.
TEST(JobsJson, SelectionAnswersAreWrittenAsBefore) {
  EXPECT_EQ(
      verify_result_json(VerifyResult{false, 0.1, kNotANumber, 100, 0.25, true}),
      R"({"identical":false,"max_abs_diff":0.1,"max_diff_dbfs":null,"frames":100,"seconds":0.25,"plan_is_the_analysis":true})");
  // A missing integrated loudness is written as null. -20.0 is written as -20, and
  // -13.999999999999998 keeps all its digits, so no figure is rounded to fewer digits than it
  // needs.
  const Meter input{.gain_db = -4.2,
                    .lufs_i = std::nullopt,
                    .band_rms_db = {-20.0, -1.0 / 3.0, kNotANumber},
                    .band_share_db = {0.5, 0.25, 0.125},
                    .played_lufs_i = -13.999999999999998,
                    .played_band_rms_db = {1.0, 2.0, 3.0}};
  EXPECT_EQ(
      meter_json(input),
      R"({"gain_db":-4.2,"lufs_i":null,"band_rms_db":[-20,-0.3333333333333333,null],"band_share_db":[0.5,0.25,0.125],"played_lufs_i":-13.999999999999998,"played_band_rms_db":[1,2,3]})");
  // A sample rate of 48000.0 is written as 48000. Both nested meters are written as objects in the
  // same form that meter_json gives alone.
  const PreviewMeasure measure{.target_line = "line",
                               .attenuate = true,
                               .frames = 44100,
                               .sample_rate = 48000.0,
                               .band_gain_db = std::nullopt,
                               .master_sum_sq = 12.5,
                               .input = input,
                               .master = input};
  EXPECT_EQ(
      preview_measure_json(measure),
      R"({"target_line":"line","attenuate":true,"frames":44100,"sample_rate":48000,"band_gain_db":null,"master_sum_sq":12.5,"input":{"gain_db":-4.2,"lufs_i":null,"band_rms_db":[-20,-0.3333333333333333,null],"band_share_db":[0.5,0.25,0.125],"played_lufs_i":-13.999999999999998,"played_band_rms_db":[1,2,3]},"master":{"gain_db":-4.2,"lufs_i":null,"band_rms_db":[-20,-0.3333333333333333,null],"band_share_db":[0.5,0.25,0.125],"played_lufs_i":-13.999999999999998,"played_band_rms_db":[1,2,3]}})");
}

// The three counts are written as plain integers, in field order.
TEST(JobsJson, StopAnswerIsWrittenAsBefore) {
  EXPECT_EQ(stop_answer_json(StopAnswer{.running = 1, .queued = 2, .made = 3}), R"({"running":1,"queued":2,"made":3})");
}

}  // namespace
}  // namespace morva
