/*
 * Calls each self-test command through the app's command dispatcher and compares the JSON text it
 * answers, or its refusal sentence, in one string per call. Most commands refuse unless
 * `MORVA_AUTOTEST` is set; `SelfTestOn` points it at a temporary folder. The file commands then
 * keep to that folder and to `MORVA_AUTOTEST_ALBUM_OUT`. The fake desktop records window calls,
 * events and the clipboard, while `file_read_count` and `load_read_delay_ms` show whether a
 * command touched the reader.
 */
#include "app/selftest/selftest_commands.hpp"
#include "app/jobs/export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/command_table.hpp"
#include "app/commands/commands.hpp"
#include "app/engine/busy_words.hpp"
#include "app/engine/tracks.hpp"
#include "app/jobs/load.hpp"
#include "app/selftest/switches.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/small_windows.hpp"
#include "app/state/model.hpp"
#include "app/state/settings_file.hpp"
#include "app/engine/tracks.hpp"
#include "support/app_run.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

const Dispatcher& selftest_dispatcher() {
  // Built once and leaked on purpose, so the reference stays valid for every test and until the
  // process exits.
  static const Dispatcher& made = *new Dispatcher(make_command_dispatcher());
  return made;
}

// The JSON answered, or "refused: {sentence}".
std::string st_call(const AppHandle& app, std::string_view name,
                    const nlohmann::json& args = nlohmann::json::object()) {
  const Answer answer = selftest_dispatcher().answer(app, name, args);
  // A refusal becomes "refused: " plus its sentence; otherwise the answer's JSON text is returned
  // as is.
  if (const auto* refused = std::get_if<CommandError>(&answer)) return "refused: " + refused->sentence;
  return std::get<JsonText>(answer).text;
}

std::string refused(std::string_view sentence) { return fmt::format("refused: {}", sentence); }

// The self-test mode on, with `folder` as the self-test folder, and no album output folder.
struct SelfTestOn {
  // `album_out` is left unset, so only `folder` counts as the self-test's own.
  explicit SelfTestOn(const fs::path& folder) : mode("MORVA_AUTOTEST", folder.c_str()) {}
  test::ScopedVariable mode;
  test::ScopedVariable album_out{"MORVA_AUTOTEST_ALBUM_OUT", nullptr};
};

void touch(const fs::path& path) {
  // Creates any missing parents and a one-byte file.
  fs::create_directories(path.parent_path());
  test::write_bytes(path, {1});
}

TEST(SelfTestCommands, EveryOneRefusesOutsideTheSelfTestAndChangesNothing) {
  const test::ScopedVariable off("MORVA_AUTOTEST", nullptr);
  const test::ScopedVariable close_main("MORVA_AUTOTEST_CLOSE_MAIN", nullptr);
  const test::TempDir dir;
  touch(dir / "a.wav");
  touch(dir / "r.txt");
  const std::string unfinished = (dir / "x (writing…)").string();
  const std::string folder = dir.path().string();
  const std::string report = (dir / "r.txt").string();
  const std::string audio = (dir / "a.wav").string();
  const struct {
    const char* name;
    nlohmann::json args;
    const char* sentence;
  } cases[] = {
      {"autotest_menu_log", {}, "only the self-test runs the menu's item by command"},
      {"autotest_menu_view", {{"id", "morva-view-sound"}}, "only the self-test runs the menu's item by command"},
      {"autotest_list_dir", {{"dir", folder}}, "only the self-test lists its own export folder"},
      {"autotest_read_text", {{"path", report}}, "only the self-test reads its own report back"},
      {"autotest_clipboard", {}, "only the self-test reads the clipboard back"},
      {"autotest_hide_main", {}, "only the self-test hides the main window"},
      {"autotest_main_visible", {}, "only the self-test asks"},
      {"autotest_window_size", {{"width", 900}, {"height", 600}}, "only the self-test resizes the window"},
      {"autotest_read_delay", {{"ms", 40}}, "only the self-test may slow reads down"},
      {"autotest_audio_seconds", {{"path", audio}}, "only the self-test measures its own exports"},
      {"autotest_make_unfinished", {{"dir", unfinished}}, "only the self-test leaves an unfinished folder"},
      {"clear_exported", {{"dir", folder}}, "only the self-test clears its own exports"},
      {"autotest_settings_file", {}, "only the self-test asks where its settings live"},
  };
  // Every quick self-test command with a mode test is in the table above.
  std::set<std::string> named;
  // The table is checked against `kCommandTable`. Every quick command whose name starts with
  // "autotest_", or is `clear_exported`, must have a row, except the two that answer with the mode
  // off. Adding such a command without a row fails this test.
  for (const auto& c : cases) named.insert(c.name);
  for (const CommandRow& row : kCommandTable) {
    const bool self_test = row.name.starts_with("autotest_") || row.name == "clear_exported";
    if (!self_test || row.runs != Runs::quick || row.name == "autotest_snapshot" ||
        row.name == "autotest_quit_question")
      continue;
    EXPECT_TRUE(named.contains(std::string(row.name))) << row.name;
  }

  test::DesktopApp s = test::desktop_app();
  // Set before the refusals, so this is the only desktop call expected afterwards.
  s.desktop->copy_to_clipboard("kept");
  const std::uint64_t reads = file_read_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A `{}` in the table builds a null JSON value; the dispatcher is given an empty object
    // instead.
    const nlohmann::json args = c.args.is_null() ? nlohmann::json::object() : c.args;
    EXPECT_EQ(st_call(s.app, c.name, args), refused(c.sentence));
    // The refusal table gives the same sentence as the dispatched call.
    EXPECT_EQ(self_test_refusal(c.name), c.sentence);
  }
  // No window call, no event, no read, no delay, and the files and folders as they were.
  EXPECT_EQ(s.desktop->calls(), std::vector<std::string>{"copy_to_clipboard"});
  EXPECT_TRUE(s.desktop->events().empty());
  EXPECT_EQ(file_read_count(), reads);
  EXPECT_EQ(load_read_delay_ms(), 0u);
  EXPECT_TRUE(fs::exists(dir / "a.wav"));
  EXPECT_TRUE(fs::exists(dir / "r.txt"));
  EXPECT_FALSE(fs::exists(unfinished));
}

TEST(SelfTestCommands, QuitQuestionAnswersWithTheModeOffToo) {
  const test::ScopedVariable off("MORVA_AUTOTEST", nullptr);
  Model model;
  model.making = true;
  for (const TrackState state : {TrackState::Reading, TrackState::Failed, TrackState::Done}) {
    Track track;
    track.state = state;
    model.tracks.push_back(std::move(track));
  }
  test::DesktopApp s = test::desktop_app(std::move(model));
  // Answers even with the mode off. `states` lists each track's state in order, and `question` is
  // the text of the quit dialog for this model.
  const nlohmann::json answer = nlohmann::json::parse(st_call(s.app, "autotest_quit_question"));
  EXPECT_EQ(answer["question"], *quit_dialog_text(true, 1, 0, false));
  EXPECT_EQ(answer["menu_replaced"], false);
  EXPECT_EQ(answer["states"], nlohmann::json({"reading", "failed", "done"}));

  test::DesktopApp idle = test::desktop_app();
  // An idle app has no question and no tracks.
  EXPECT_EQ(st_call(idle.app, "autotest_quit_question"), R"({"question":null,"menu_replaced":false,"states":[]})");
}

TEST(SelfTestCommands, ReadTextTakesOnlyLowerCaseTxtAndValidUtf8) {
  const test::TempDir dir;
  const SelfTestOn on(dir.path());
  const test::DesktopApp s = test::desktop_app();
  const std::string text = "Track 1 — done\nno line end";
  test::write_bytes(dir / "report.txt", std::vector<unsigned char>(text.begin(), text.end()));
  test::write_bytes(dir / "REPORT.TXT", {'a'});
  test::write_bytes(dir / "bad.txt", {'a', 0xff, 'b'});
  const auto path = [&](const char* name) { return (dir / name).string(); };

  EXPECT_EQ(st_call(s.app, "autotest_read_text", {{"path", path("report.txt")}}), nlohmann::json(text).dump());
  // Only a lowercase ".txt" name is a report: "REPORT.TXT" and a name without any extension are
  // refused before being read.
  EXPECT_EQ(st_call(s.app, "autotest_read_text", {{"path", path("REPORT.TXT")}}),
            refused(fmt::format("{} is not a report", path("REPORT.TXT"))));
  EXPECT_EQ(st_call(s.app, "autotest_read_text", {{"path", path("report")}}),
            refused(fmt::format("{} is not a report", path("report"))));
  // The bad byte is the second one in the file, so the error names byte 1, counting from zero.
  EXPECT_EQ(st_call(s.app, "autotest_read_text", {{"path", path("bad.txt")}}),
            refused(fmt::format("cannot read {}: invalid UTF-8 sequence at byte 1", path("bad.txt"))));
  // A file that cannot be opened gives the system's own reason, with the path named.
  EXPECT_EQ(st_call(s.app, "autotest_read_text", {{"path", path("gone.txt")}}),
            refused(fmt::format("cannot read {}: No such file or directory", path("gone.txt"))));
}

TEST(SelfTestCommands, ListDirSortsByBytesCapitalsFirst) {
  const test::TempDir dir;
  const SelfTestOn on(dir.path());
  const test::DesktopApp s = test::desktop_app();
  const fs::path listed = dir / "listed";
  for (const char* name : {"b.wav", "a.wav", "A.wav", "\xff.wav"}) touch(listed / name);
  fs::create_directory(listed / "sub");
  // Names sort by their bytes, so the capital "A.wav" comes before the lowercase names, and a
  // subfolder is listed by name alongside the files. The name that is not valid UTF-8 is shown
  // with U+FFFD and ends last.
  EXPECT_EQ(st_call(s.app, "autotest_list_dir", {{"dir", listed.string()}}),
            nlohmann::json({"A.wav", "a.wav", "b.wav", "sub", "\uFFFD.wav"}).dump());
  const std::string gone = (dir / "gone").string();
  EXPECT_EQ(st_call(s.app, "autotest_list_dir", {{"dir", gone}}),
            refused(fmt::format("cannot list {}: No such file or directory", gone)));
}

TEST(SelfTestCommands, ClearExportedDeletesExportedFilesOneLevelDeep) {
  const test::TempDir dir;
  const SelfTestOn on(dir.path());
  const test::DesktopApp s = test::desktop_app();
  const fs::path out = dir / "out";
  touch(out / "Song.WAV");
  touch(out / "cover.jpeg");
  touch(out / "sub" / "x.flac");
  touch(out / "sub" / "deeper" / "y.wav");
  // Two files go: "Song.WAV", which shows that the extension is matched without regard to case,
  // and `sub/x.flac`, one level down. "cover.jpeg" stays, and so does anything two levels down.
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", out.string()}}), "2");
  EXPECT_FALSE(fs::exists(out / "Song.WAV"));
  EXPECT_FALSE(fs::exists(out / "sub" / "x.flac"));
  EXPECT_TRUE(fs::exists(out / "cover.jpeg"));
  EXPECT_TRUE(fs::exists(out / "sub" / "deeper" / "y.wav"));

  // A folder below that empties is removed; the self-test folder itself may be cleared.
  touch(dir / "album" / "01.mp3");
  touch(dir / "report.txt");
  // A trailing slash is accepted. "01.mp3" and "report.txt" go, and "album", now empty, is removed
  // too.
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", dir.path().string() + "/"}}), "2");
  EXPECT_FALSE(fs::exists(dir / "album"));
  EXPECT_FALSE(fs::exists(dir / "report.txt"));

  const std::string file = (out / "cover.jpeg").string();
  // A file given as the folder is refused as not a directory.
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", file}}),
            refused(fmt::format("cannot read {}: not a directory", file)));
}

TEST(SelfTestCommands, ClearExportedStaysInsideTheSelfTestsOwnFoldersAndFollowsNoLink) {
  const test::TempDir root;
  const fs::path own = root / "self-test";
  const fs::path album_out = root / "album-out";
  const fs::path outside = root / "elsewhere";
  touch(outside / "keep.wav");
  touch(outside / "inner" / "keep.flac");
  touch(album_out / "take.mp3");
  touch(own / "take.wav");
  // Links inside the self-test folder point outside it, to a folder, a subfolder and a file, at
  // the top level and one level down.
  fs::create_directory_symlink(outside, own / "linked");
  fs::create_directory_symlink(outside / "inner", own / "sub-link");
  fs::create_symlink(outside / "keep.wav", own / "link.wav");
  fs::create_directories(own / "sub");
  fs::create_directory_symlink(outside / "inner", own / "sub" / "deeper-link");
  fs::create_symlink(outside / "keep.wav", own / "sub" / "link.wav");

  const SelfTestOn on(own);
  const test::ScopedVariable album("MORVA_AUTOTEST_ALBUM_OUT", album_out.c_str());
  const test::DesktopApp s = test::desktop_app();
  const auto not_own = [](const fs::path& dir) {
    return refused(fmt::format("{} is not one of the self-test's own folders", dir.string()));
  };
  // A folder outside, a link to it, and a path that climbs out of the self-test folder are refused.
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", outside.string()}}), not_own(outside));
  // A link to a folder outside is refused, with or without a trailing slash, so the path is judged
  // by where it really leads.
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", (own / "linked").string()}}), not_own(own / "linked"));
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", (own / "linked").string() + "/"}}),
            not_own((own / "linked").string() + "/"));
  const fs::path climbing = own / "sub" / ".." / ".." / "elsewhere";
  // A path that climbs out through ".." is refused as well, and so is the parent of the self-test
  // folder.
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", climbing.string()}}), not_own(climbing));
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", root.path().string()}}), not_own(root.path()));

  // Inside, links are neither entered nor deleted.
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", own.string()}}), "1");
  EXPECT_FALSE(fs::exists(own / "take.wav"));
  EXPECT_TRUE(fs::is_symlink(own / "link.wav"));
  EXPECT_TRUE(fs::is_symlink(own / "linked"));
  EXPECT_TRUE(fs::is_symlink(own / "sub" / "link.wav"));
  EXPECT_TRUE(fs::is_symlink(own / "sub" / "deeper-link"));
  EXPECT_TRUE(fs::exists(outside / "keep.wav"));
  EXPECT_TRUE(fs::exists(outside / "inner" / "keep.flac"));

  // The album's output folder is the self-test's own too.
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", album_out.string()}}), "1");
  EXPECT_FALSE(fs::exists(album_out / "take.mp3"));

  // With no folder named, nothing is the self-test's own.
  const test::ScopedVariable empty("MORVA_AUTOTEST", "");
  const test::ScopedVariable no_album("MORVA_AUTOTEST_ALBUM_OUT", nullptr);
  touch(own / "again.wav");
  EXPECT_EQ(st_call(s.app, "clear_exported", {{"dir", own.string()}}), not_own(own));
  EXPECT_TRUE(fs::exists(own / "again.wav"));
}

// The settings file the app uses, as the start-up's own rule places it, not a file of that name.
TEST(SelfTestCommands, SettingsFileSaysWhichFileTheRunUsesAndWhetherItIsTheSelfTestsOwn) {
  const test::TempDir dir;
  const SelfTestOn on(dir.path());
  const test::ScopedVariable unset("MORVA_SETTINGS", nullptr);
  const auto report = [](const test::DesktopApp& s) {
    return nlohmann::json::parse(st_call(s.app, "autotest_settings_file"));
  };

  test::DesktopApp own = test::desktop_app();
  // Loading settings with the self-test folder places "settings.json" inside it, so `inside` is
  // true.
  load_settings(own.app, dir.path(), std::nullopt);
  EXPECT_EQ(report(own),
            nlohmann::json({{"path", (dir / "settings.json").string()}, {"in_memory", false}, {"inside", true}}));

  // MORVA_SETTINGS wins over the self-test folder: a file elsewhere is not the run's own.
  const test::TempDir elsewhere;
  // `MORVA_SETTINGS` takes precedence over the folder: the file named by it lies elsewhere, so
  // `inside` is false.
  const test::ScopedVariable named("MORVA_SETTINGS", (elsewhere / "settings.json").c_str());
  test::DesktopApp other = test::desktop_app();
  load_settings(other.app, dir.path(), std::nullopt);
  EXPECT_EQ(
      report(other),
      nlohmann::json({{"path", (elsewhere / "settings.json").string()}, {"in_memory", false}, {"inside", false}}));

  // Settings held in memory name no file.
  Model memory;
  memory.settings_in_memory = true;
  test::DesktopApp held = test::desktop_app(std::move(memory));
  // Settings held in memory report a null path and are never inside.
  EXPECT_EQ(report(held), nlohmann::json({{"path", nullptr}, {"in_memory", true}, {"inside", false}}));
}

TEST(SelfTestCommands, MakeUnfinishedNeedsTheEllipsisAndLeavesTheStaleFile) {
  const test::TempDir dir;
  const SelfTestOn on(dir.path());
  const test::DesktopApp s = test::desktop_app();
  const std::string dots = (dir / "Album (writing...)").string();
  // Only the single ellipsis character marks an unfinished folder; three dots are refused and
  // nothing is created.
  EXPECT_EQ(st_call(s.app, "autotest_make_unfinished", {{"dir", dots}}),
            refused(fmt::format("{} is not an unfinished release folder", dots)));
  EXPECT_FALSE(fs::exists(dots));

  const fs::path made = dir / "new" / "parents" / "Album (writing…)";
  // Missing parents are created, and "stale.txt" holds the 29-byte sentence.
  EXPECT_EQ(st_call(s.app, "autotest_make_unfinished", {{"dir", made.string()}}), "null");
  EXPECT_EQ(test::file_text(made / "stale.txt"), "left by an interrupted export");
  EXPECT_EQ(fs::file_size(made / "stale.txt"), 29u);
  // Left as an interrupted export leaves it: the next export takes it for its own and clears it.
  EXPECT_FALSE(foreign_working_folder(made).has_value());

  // A file where the folder should be: the system's reason, with the folder named.
  const fs::path blocked = dir / "file (writing…)";
  touch(blocked);
  const std::string answer = st_call(s.app, "autotest_make_unfinished", {{"dir", blocked.string()}});
  // A file in the way gives the system's reason after the folder's path; only the prefix is
  // compared, because that reason is not fixed.
  EXPECT_TRUE(answer.starts_with(refused(blocked.string() + ": "))) << answer;
}

TEST(SelfTestCommands, MenuItemsByCommand) {
  const test::TempDir dir;
  const SelfTestOn on(dir.path());
  const test::DesktopApp s = test::desktop_app();
  EXPECT_EQ(st_call(s.app, "autotest_menu_view", {{"id", "morva-view-sound"}}), "null");
  EXPECT_EQ(st_call(s.app, "autotest_menu_view", {{"id", "morva-view-release"}}), "null");
  EXPECT_EQ(st_call(s.app, "autotest_menu_log"), "null");
  // An unknown menu id is refused and sends no event. The three known calls produce their events
  // in order, each view named without the "morva-view-" prefix.
  EXPECT_EQ(st_call(s.app, "autotest_menu_view", {{"id", "morva-view-mixer"}}),
            refused("the menu has no item “morva-view-mixer”"));
  using Event = std::pair<std::string, std::string>;
  EXPECT_EQ(s.desktop->events(),
            (std::vector<Event>{{"show-view", "\"sound\""}, {"show-view", "\"release\""}, {"toggle-log", "null"}}));
}

TEST(SelfTestCommands, MainWindowHiddenAskedAndResized) {
  const test::TempDir dir;
  const SelfTestOn on(dir.path());
  // The page frame is stored for the whole process, so once an earlier test has measured it the
  // first expectation below cannot hold.
  if (stored_page_frame().width != 0.0 || stored_page_frame().height != 0.0)
    GTEST_SKIP() << "an earlier test in this process measured the page";
  test::DesktopApp s = test::desktop_app();
  const test::LogCapture log;
  // Before the page has measured itself the window's size is the page's.
  EXPECT_EQ(st_call(s.app, "autotest_window_size", {{"width", 1200}, {"height", 800.5}}), "null");
  // Each resize also starts the main window's placement, whose calls come from a thread of its own.
  EXPECT_EQ(s.desktop->count_calls("set_size main 1200x800.5"), 1u);
  // Once it has, the frame round the page is added.
  ASSERT_EQ(st_call(s.app, "page_size", {{"width", 1100}, {"height", 760}}), "[16,39]");
  EXPECT_EQ(st_call(s.app, "autotest_window_size", {{"width", 1200}, {"height", 800}}), "null");
  EXPECT_EQ(s.desktop->count_calls("set_size main 1216x839"), 1u);
  // Both placements have written their lines before the test goes on.
  EXPECT_TRUE(log.wait_for("main window, resized to a page of 1200 × 800.5: "));
  EXPECT_TRUE(log.wait_for("main window, resized to a page of 1200 × 800: "));
  // A failed resize is refused with the requested page size and the desktop's error.
  s.desktop->fail("set_size", "no display");
  EXPECT_EQ(st_call(s.app, "autotest_window_size", {{"width", 1200.25}, {"height", 800}}),
            refused("the window could not be resized to a page of 1200.25 × 800: no display"));

  EXPECT_EQ(st_call(s.app, "autotest_main_visible"), "true");
  EXPECT_EQ(st_call(s.app, "autotest_hide_main"), "null");
  // Hiding the main window turns the visibility answer from true to false.
  EXPECT_EQ(st_call(s.app, "autotest_main_visible"), "false");
  s.desktop->fail("hide_window", "gone");
  EXPECT_EQ(st_call(s.app, "autotest_hide_main"), refused("gone"));

  // No main window: no desktop at all, or one without the window.
  const test::LastingApp bare = test::lasting_app();
  for (const char* name : {"autotest_hide_main", "autotest_main_visible"}) {
    // A lasting app has no desktop, so every command that needs the main window refuses, as it
    // does once the main window has closed.
    EXPECT_EQ(st_call(bare.handle, name), refused("no main window")) << name;
  }
  EXPECT_EQ(st_call(bare.handle, "autotest_window_size", {{"width", 1}, {"height", 1}}), refused("no main window"));
  ASSERT_TRUE(s.desktop->close_window("main"));
  EXPECT_EQ(st_call(s.app, "autotest_main_visible"), refused("no main window"));
}

TEST(SelfTestCommands, ClipboardReadBackUnchanged) {
  const test::TempDir dir;
  const SelfTestOn on(dir.path());
  test::DesktopApp s = test::desktop_app();
  const std::string text = "  two lines —\nkept as they are \n";
  ASSERT_TRUE(s.desktop->copy_to_clipboard(text));
  // The text comes back byte for byte, spaces and final line end included.
  EXPECT_EQ(st_call(s.app, "autotest_clipboard"), nlohmann::json(text).dump());
  ASSERT_TRUE(s.desktop->copy_to_clipboard("a\xff"));
  // Clipboard text that is not valid UTF-8 is refused with the offset of the bad byte.
  EXPECT_EQ(st_call(s.app, "autotest_clipboard"),
            refused("the clipboard is not UTF-8: invalid UTF-8 sequence at byte 1"));
  s.desktop->fail("clipboard_text", "the clipboard holds no text");
  EXPECT_EQ(st_call(s.app, "autotest_clipboard"),
            refused("`gtk_clipboard_wait_for_text` failed (no text): the clipboard holds no text"));
  const test::LastingApp bare = test::lasting_app();
  EXPECT_EQ(st_call(bare.handle, "autotest_clipboard"),
            refused("`gtk_clipboard_wait_for_text` could not be started: no main window"));
}

TEST(SelfTestCommands, ReadDelayIsSetAndCleared) {
  const test::TempDir dir;
  const SelfTestOn on(dir.path());
  const test::DesktopApp s = test::desktop_app();
  // The delay is process-wide: 40 ms stays set until it is cleared below.
  EXPECT_EQ(st_call(s.app, "autotest_read_delay", {{"ms", 40}}), "null");
  EXPECT_EQ(load_read_delay_ms(), 40u);
  {
    // The empty value turns the mode on as well.
    const test::ScopedVariable empty("MORVA_AUTOTEST", "");
    // The empty value also enables the mode, so clearing the delay to 0 is allowed here.
    EXPECT_EQ(st_call(s.app, "autotest_read_delay", {{"ms", 0}}), "null");
  }
  EXPECT_EQ(load_read_delay_ms(), 0u);
}

TEST(SelfTestCommands, AudioSecondsIsOneWholeFileRead) {
  const test::TempDir dir;
  const SelfTestOn on(dir.path());
  const test::DesktopApp s = test::desktop_app();
  const fs::path mix = dir / "mix.wav";
  test::write_mix_wav(mix, 48000.0, 1.5, 1, 0.3, 0.2);
  const std::uint64_t reads = file_read_count();
  // The 1.5 s mix answers "1.5" after exactly one read of the file.
  EXPECT_EQ(st_call(s.app, "autotest_audio_seconds", {{"path", mix.string()}}), "1.5");
  EXPECT_EQ(file_read_count(), reads + 1);
  const fs::path gone = dir / "gone.wav";
  // A missing file is refused with the reader's own error, as reading that track directly gives
  // it.
  EXPECT_EQ(st_call(s.app, "autotest_audio_seconds", {{"path", gone.string()}}),
            refused(read_and_analyse_track(gone).error()));
}

}  // namespace
}  // namespace morva
