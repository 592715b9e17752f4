// Writes the JSON the pages receive (snapshots and event payloads), made by the application's own
// builders, into the folder given: the page tests load them, so their shape cannot drift from what the
// application sends.
//
// The states are reached the way the pages reach them: commands sent through the application's own
// dispatcher with the arguments a page sends, the jobs they start running on their own threads, and every
// event caught by a recording sink. Two short generated mixes and two references keep the whole run to a
// second or so; the first mix and the references are just long enough for a tone match to be measured.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/jobs/load.hpp"
#include "app/jobs/waveforms.hpp"
#include "app/state/app_state.hpp"
#include "app/state/readout.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "support/lasting_app.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"

namespace {

using morva::test::RecordingSink;
using nlohmann::json;

constexpr double kRate = 44100.0;
constexpr double kSeconds[] = {3.5, 1.5};
constexpr double kReferenceSeconds = 3.5;
// A reference far darker than the mixes, whose band shares the chain cannot reach: the three-band gains stop at
// their limits, and a Mid move applied on top of them is held there.
constexpr double kDarkRumbleCoefficient = 0.01;
constexpr double kHeldMidDb = 2.8;
// The title that tests the pages' escaping: markup, an ampersand and a quote.
constexpr std::string_view kMarkupTitle = "<b>&\"";

void write(const std::filesystem::path& folder, const std::string& name, std::string_view json_text) {
  std::ofstream(folder / (name + ".json"), std::ios::binary) << json_text;
}

// Sends one command as a page would; a refusal ends the program, for a fixture of a state that was never
// reached would test the pages against nothing.
std::string send(const morva::Dispatcher& commands, const morva::AppHandle& app, std::string_view name,
                 const json& arguments) {
  const morva::Answer answer = commands.answer(app, name, arguments);
  if (const auto* refusal = std::get_if<morva::CommandError>(&answer)) {
    std::fprintf(stderr, "page_fixtures: %.*s refused: %s\n", static_cast<int>(name.size()), name.data(),
                 refusal->sentence.c_str());
    std::exit(1);
  }
  if (const auto* text = std::get_if<morva::JsonText>(&answer)) return text->text;
  return {};
}

void wait_for(RecordingSink& sink, std::string_view what, const std::function<bool()>& done) {
  if (!sink.wait_until([&](const RecordingSink::Events&) { return done(); })) {
    std::fprintf(stderr, "page_fixtures: gave up waiting for %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
  }
}

// The first payload of `event` at or after position `from` that `fits`.
std::optional<std::string> first_event(const RecordingSink::Events& events, std::size_t from, std::string_view event,
                                       const std::function<bool(const json&)>& fits) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].first == event && fits(json::parse(events[i].second))) return events[i].second;
  }
  return std::nullopt;
}

std::string required(const std::optional<std::string>& payload, std::string_view what) {
  if (!payload) {
    std::fprintf(stderr, "page_fixtures: no %.*s was sent\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
  }
  return *payload;
}

// The page tests rely on what each fixture shows; a state that came out otherwise fails the run rather
// than leave them testing something else.
void expect(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "page_fixtures: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// The made release settles once the first track's selection is loaded and every meter curve is measured.
bool settled(const morva::Model& model) {
  if (model.making || model.loading || !model.loaded || !model.loaded->master) return false;
  for (const morva::Track& track : model.tracks) {
    if (track.meter_pending) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: page_fixtures <folder>\n", stderr);
    return 1;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  write(folder, "readout-empty", morva::readout_json(morva::build_readout(morva::new_model())));

  const morva::test::TempDir work;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(kSeconds); ++i) {
    const std::filesystem::path path = work / ("0" + std::to_string(i + 1) + (i == 0 ? " Opening.wav" : " Closer.wav"));
    morva::test::write_mix_wav(path, kRate, kSeconds[i], 21 + i, 0.4 + 0.1 * static_cast<double>(i), 0.4);
    paths.push_back(path.string());
  }

  // A reference of another tone, so the made state carries the tone match the pages draw.
  const std::filesystem::path reference = work / "Reference.wav";
  morva::test::write_mix_wav(reference, kRate, kReferenceSeconds, 5, 0.3, 0.8);

  // The made release loads its first track as the desktop application does.
  morva::install_load_job();
  const morva::test::LastingApp lasting = morva::test::lasting_app(morva::new_model());
  const morva::AppHandle& app = lasting.handle;
  RecordingSink& sink = lasting.sink;
  const morva::Dispatcher commands = morva::make_command_dispatcher();

  send(commands, app, "set_profile", {{"name", "streaming"}});
  send(commands, app, "set_reference", {{"path", reference.string()}});
  send(commands, app, "set_target_mode", {{"mode", "profile+reference"}});
  send(commands, app, "add_tracks", {{"paths", paths}});
  send(commands, app, "set_track_field", {{"index", 0}, {"field", "title"}, {"value", std::string(kMarkupTitle)}});
  send(commands, app, "set_track_field", {{"index", 1}, {"field", "title"}, {"value", "Closer"}});
  send(commands, app, "set_metadata",
       {{"metadata",
         {{"album", "Night & Day"},
          {"album_artist", "The Brindles"},
          {"year", "2026"},
          {"genre", "Electronic"},
          {"label", "Morva Records"},
          {"catalogue", "MOR-001"}}}});
  const std::string queued = send(commands, app, "readout", json::object());
  expect(json::parse(queued).at("tracks").size() == 2, "the queued list does not hold two tracks");
  write(folder, "readout-queued", queued);

  send(commands, app, "make_release", json::object());
  wait_for(sink, "the made release", [&] { return settled(*lasting.state.lock()); });
  const std::string made = send(commands, app, "readout", json::object());
  const json made_fields = json::parse(made);
  expect(made_fields.at("has_master") == true, "the made release has no master");
  expect(!made_fields.at("match").is_null(), "the made release has no match view");
  expect(!made_fields.at("spectrum").is_null(), "the made release has no spectrum view");
  expect(made_fields.at("tracks").at(0).at("title") == kMarkupTitle, "the markup title was not kept");
  write(folder, "readout-made", made);
  write(folder, "track-peaks",
        required(first_event(sink.events(), 0, "track_peaks",
                             [](const json& peaks) { return peaks.at("index") == 0 && peaks.at("kind") == "master"; }),
                 "master track_peaks"));
  // The lanes of the settled state, meter curves included, exactly as the page receives them.
  const std::size_t before_waveforms = sink.events().size();
  morva::emit_waveforms(app);
  write(folder, "waveforms",
        required(first_event(sink.events(), before_waveforms, "waveforms", [](const json&) { return true; }),
                 "waveforms"));

  const std::size_t before_export = sink.events().size();
  send(commands, app, "export_release",
       {{"request",
         {{"dir", (work / "out").string()}, {"rows", {"24-44.1"}}, {"containers", {"wav", "flac"}}, {"mp3", false}}}});
  write(folder, "readout-exporting",
        required(first_event(sink.events(), before_export, "readout",
                             [](const json& readout) { return readout.at("exporting") == true; }),
                 "readout while exporting"));
  // The sink's own lock is held while the condition is asked: it reads the events it is given.
  if (!sink.wait_until([](const RecordingSink::Events& events) {
        for (const auto& [name, payload] : events) {
          if (name == "export-done") return true;
        }
        return false;
      })) {
    std::fputs("page_fixtures: gave up waiting for the export's end\n", stderr);
    return 1;
  }
  const RecordingSink::Events events = sink.events();
  write(folder, "export-progress",
        required(first_event(events, before_export, "export-progress",
                             [](const json& progress) { return progress.at("kind") == "file"; }),
                 "export-progress"));
  const std::string done =
      required(first_event(events, before_export, "export-done", [](const json&) { return true; }), "export-done");
  expect(json::parse(done).at("ok") == true, "the export failed");
  write(folder, "export-done", done);

  // The same release made again toward the dark reference, then Mid raised and applied: a move the limits
  // between the bands hold, as the Sound view shows it once the apply is kept.
  const std::filesystem::path dark = work / "Dark reference.wav";
  morva::test::write_mix_wav(dark, kRate, kReferenceSeconds, 5, 0.3, 3.0, kDarkRumbleCoefficient);
  send(commands, app, "set_reference", {{"path", dark.string()}});
  send(commands, app, "make_release", json::object());
  wait_for(sink, "the release made toward the dark reference", [&] {
    auto model = lasting.state.lock();
    return settled(*model) && model->reference && model->reference->analysis;
  });
  const std::string unmoved = send(commands, app, "readout", json::object());
  const json before_move = json::parse(unmoved);
  write(folder, "readout-dark", unmoved);
  send(commands, app, "apply",
       {{"controls",
         {{"loudness_db", 0.0}, {"low_db", 0.0}, {"mid_db", kHeldMidDb}, {"high_db", 0.0}, {"amount", 0.0}}}});
  wait_for(sink, "the kept apply", [&] {
    auto model = lasting.state.lock();
    return settled(*model) && !model->applying && model->applies == 1;
  });
  const std::string held = send(commands, app, "readout", json::object());
  const json held_fields = json::parse(held);
  expect(held_fields.at("controls").at("mid_db") == kHeldMidDb, "the held state's Mid is not the move applied");
  expect(held_fields.at("band_gain_db") == before_move.at("band_gain_db"), "the limits let the Mid move through");
  expect(!held_fields.at("bands_held_words").get<std::string>().empty(), "the held move is not told");
  write(folder, "readout-held", held);

  // The second track's file touched after its master was made, as a mix bounced again under its name: the export
  // refuses it, and the track is failed with its way out. Then that way out: removed, added again, made again.
  const std::filesystem::path second = paths[1];
  std::filesystem::last_write_time(second, std::filesystem::last_write_time(second) + std::chrono::seconds(2));
  const std::size_t before_refused = sink.events().size();
  send(commands, app, "export_release",
       {{"request",
         {{"dir", (work / "refused").string()}, {"rows", {"24-44.1"}}, {"containers", {"wav"}}, {"mp3", false}}}});
  if (!sink.wait_until([before_refused](const RecordingSink::Events& events) {
        for (std::size_t i = before_refused; i < events.size(); ++i) {
          if (events[i].first == "export-done") return true;
        }
        return false;
      })) {
    std::fputs("page_fixtures: gave up waiting for the refused export's end\n", stderr);
    return 1;
  }
  wait_for(sink, "the refused export's end", [&] { return !lasting.state.lock()->exporting; });
  const std::string refused_done = required(
      first_event(sink.events(), before_refused, "export-done", [](const json&) { return true; }), "export-done");
  expect(json::parse(refused_done).at("ok") == false, "the export of a changed file went through");
  write(folder, "export-done-changed", refused_done);
  const std::string changed = send(commands, app, "readout", json::object());
  expect(json::parse(changed).at("tracks").at(1).at("state") == "failed", "the changed track is not failed");
  write(folder, "readout-changed", changed);
  // The person shows the changed track: its file is looked at as the focus arrives.
  send(commands, app, "focus_track", {{"index", 1}});
  wait_for(sink, "the changed track's focus", [&] { return !lasting.state.lock()->loading; });
  write(folder, "readout-changed-focused", send(commands, app, "readout", json::object()));

  send(commands, app, "remove_track", {{"index", 1}});
  write(folder, "readout-changed-removed", send(commands, app, "readout", json::object()));
  send(commands, app, "add_tracks", {{"paths", {paths[1]}}});
  const std::string readded = send(commands, app, "readout", json::object());
  expect(json::parse(readded).at("to_target_reason") == "", "the track added again does not let the make run");
  write(folder, "readout-changed-readded", readded);
  send(commands, app, "make_release", json::object());
  wait_for(sink, "the release made again", [&] {
    auto model = lasting.state.lock();
    return settled(*model) && model->made_count == model->tracks.size();
  });
  write(folder, "readout-changed-remade", send(commands, app, "readout", json::object()));
  return 0;
}
