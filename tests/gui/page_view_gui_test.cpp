// A window's page as the window shows it: the start frame until the page paints, the page brought back
// when its web process is killed, and the question once it keeps ending.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "support/app_run.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t occurrences(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

constexpr std::string_view kMainPainted = "] the main window's page painted";
constexpr std::string_view kMainReloaded = "] the main window's page ended (its web process crashed): reloaded, ";
constexpr std::string_view kMainNotReloaded = "] the main window's page ended (its web process crashed): not reloaded";
constexpr std::string_view kQuestionTitle = "The page cannot be shown";

constexpr std::string_view kUntil = R"JS(
  // What the page shows of the program's state: the tracks and their made masters.
  const shown = () => ({
    tracks: mainFrame.readout.tracks.length,
    made: mainFrame.readout.made,
    has_master: mainFrame.readout.has_master,
    states: mainFrame.readout.tracks.map((t) => t.state),
    listed: (document.getElementById("tracks-list") || document.body).textContent.includes("crash mix"),
  });
  // What the page alone knows: the view and the Export view's choices.
  const own = () => ({ view: mainFrame.view, choice: exportChoice(), folder: exportView.folder });
  // The Sound view's lanes and meter: each lane's waveform drawn (pixels on its canvas), the meter's curve
  // while playing, and whether the meter says it has none.
  const drawnPixels = (lane) => {
    const canvas = document.querySelector(`#${lane} canvas.wave-peaks`);
    if (!canvas || canvas.width === 0 || canvas.height === 0) return 0;
    const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let lit = 0;
    for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) lit += 1;
    return lit;
  };
  const soundShown = async () => {
    if (mainFrame.view !== "sound") showView("sound", "the self-test");
    await until(() => soundView.waveData && soundView.waveData.master && soundView.waveData.master_meter &&
                      soundView.preview, 120000);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    startAt(0);
    await until(() => previewPlaying() && playheadSeconds() > 0.5, 60000);
    const meter = document.getElementById("sound-meter").textContent;
    const seen = { a: drawnPixels("sound-lane-a"), b: drawnPixels("sound-lane-b"),
                   meter_curve: Boolean(soundView.waveData.master_meter),
                   no_meter: meter.includes("no meter for this master") };
    stopPreview();
    return seen;
  };
  // The Export view's file list: its head and each listed file, written or not.
  const fileList = () => ({
    head: document.getElementById("x-out-head").textContent,
    files: Array.from(document.querySelectorAll("#x-out-list p.file")).map((p) => ({
      name: p.dataset.name, written: p.classList.contains("done") })),
  });
)JS";

// The masters made and measured; the Export view shown with AIFF and 16-bit unticked and a folder chosen;
// a mark left in the page that a reload takes away.
constexpr std::string_view kMake = R"JS(
  await until(() => mainFrame.highestSeq >= 0 && mainFrame.readout.tracks.length === 1, 120000);
  await native.invoke("add_tracks", { paths: [SECOND] });
  await until(() => mainFrame.readout.tracks.length === 2, 120000);
  await native.invoke("set_profile", { name: "club" });
  await native.invoke("make_release", {});
  // Made, and settled: the release level chosen, the focused track's part loaded and its meter measured.
  const made = await until(() => !mainFrame.readout.making && !mainFrame.readout.busy && mainFrame.readout.made >= 2 &&
                                 mainFrame.readout.has_master && !mainFrame.readout.loading &&
                                 soundView.waveData && soundView.waveData.master_meter, 300000);
  const sound = await soundShown();
  showView("release", "the self-test");
  for (const box of document.querySelectorAll('#view-release input[data-container="aiff"], #view-release input[data-row="16-44.1"]')) box.click();
  exportView.folder = FOLDER;
  askPlannedNames();
  render();
  await until(() => exportView.planned && exportView.planned.names.length > 0 &&
                    !exportView.planned.names.some((n) => n.endsWith(".aiff")), 60000);
  window.beforeTheCrash = true;
  return JSON.stringify({ made, shown: shown(), own: own(), sound, planned: exportView.planned.names });
)JS";

// The reloaded page, once it has drawn the program's snapshot again: the view and the choices it had, then
// the Sound view's waveforms and meter.
constexpr std::string_view kBack = R"JS(
  const back = await until(() => mainFrame.started && mainFrame.readout.made >= 2 && shown().listed &&
                                 exportView.planned !== null, 180000);
  const kept = own();
  const sound = await soundShown();
  showView("release", "the self-test");
  return JSON.stringify({ back, reloaded: window.beforeTheCrash === undefined, shown: shown(), own: kept, sound });
)JS";

// An export started from the Export view; answers once the page has heard of a file written.
constexpr std::string_view kExport = R"JS(
  window.beforeTheCrash = true;
  runExport();
  const writing = await until(() => exportView.run && exportView.run.events.some((e) => e.kind === "file" && e.done),
                              300000);
  return JSON.stringify({ writing, exporting: mainFrame.readout.exporting });
)JS";

// The page reloaded during the export: the view and choices it had, and once the export has ended, its file
// list and the progress it heard before it ended; then the Sound view's waveforms and meter.
constexpr std::string_view kBackAfterExport = R"JS(
  const back = await until(() => mainFrame.started && mainFrame.readout.made >= 2 && shown().listed, 180000);
  const kept = own();
  const ended = await until(() => exportView.run && exportView.run.done && !mainFrame.readout.exporting &&
                                  exportView.planned !== null, 600000);
  await new Promise((resolve) => requestAnimationFrame(resolve));
  const done = exportView.run.done;
  const heard = exportView.run.events.filter((e) => e.kind === "file" && e.done).map((e) => e.name);
  const list = fileList();
  const viewAfterEnd = mainFrame.view;
  const sound = await soundShown();
  return JSON.stringify({ back, ended, reloaded: window.beforeTheCrash === undefined, own: kept, viewAfterEnd,
                          ok: done.ok, written: done.written, heard, list, sound });
)JS";

std::string script(std::string_view body) { return std::string(kPageUntil) + std::string(kUntil) + std::string(body); }

// The script with each name replaced by its path, quoted.
std::string with_paths(std::string_view body, const std::vector<std::pair<std::string, fs::path>>& paths) {
  std::string text = script(body);
  for (const auto& [name, path] : paths) {
    const std::string quoted = nlohmann::json(path.string()).dump();
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + quoted.size())) {
      text.replace(at, name.size(), quoted);
    }
  }
  return text;
}

// Each end of the page's web process runs the next of these once the page is back.
struct Rounds {
  GtkDesktop* shell = nullptr;
  int ended = 0;
};

constexpr std::string_view kMainSentAgain = "] the main window's page is back: sent again ";

TEST(PageView, MainPageComesBackWholeWhenItsWebProcessIsKilledAfterTheMakeAndDuringAnExport) {
  const fs::path folder = page_log_path("crash").parent_path() / "crash out";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path first = folder.parent_path() / "crash mix 1.wav";
  const fs::path second = folder.parent_path() / "crash mix 2.wav";
  // At 48 kHz every row is written, two of them converted: an export long enough to be ended halfway.
  test::write_mix_wav(first, 48000.0, 30.0, 7, 0.3, 0.2);
  test::write_mix_wav(second, 48000.0, 30.0, 8, 0.25, 0.3);
  static Rounds rounds;
  DesktopTestHooks hooks;
  hooks.on_started = [folder, second](GtkDesktop& desktop) {
    say(fmt::format("PID {}", getpid()));
    rounds.shell = &desktop;
    // Connected after the shell's own handler, which has asked for the reload by then.
    g_signal_connect(desktop.view_of("main"), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
                       GtkDesktop& shell = *rounds.shell;
                       const int round = ++rounds.ended;
                       when_loaded(shell, "main", [&shell, round] {
                         run_script(shell, "main", script(round == 1 ? kBack : kBackAfterExport),
                                    [&shell, round](std::string result) {
                                      say(fmt::format("BACK{} {}", round, result));
                                      if (round == 1) {
                                        run_script(shell, "main", script(kExport),
                                                   [](std::string writing) { say("WRITING " + writing); });
                                      } else {
                                        shell.exit(0);
                                      }
                                    });
                       });
                     }),
                     nullptr);
    when_loaded(desktop, "main", [&desktop, folder, second] {
      run_script(desktop, "main", with_paths(kMake, {{"FOLDER", folder}, {"SECOND", second}}),
                 [](std::string result) { say("MADE " + result); });
    });
  };
  const std::function<int()> body = desktop_body(hooks, {first.string()});
  Child child(
      [body] {
        // One track at a time: the export lasts.
        setenv("MORVA_JOBS", "1", 1);
        return body();
      },
      page_log_path("crash"));
  ASSERT_TRUE(child.wait_for_log("MADE ", kMakeBound)) << child.log();
  const nlohmann::json made = nlohmann::json::parse(line_after(child.log(), "MADE "), nullptr, false);
  ASSERT_TRUE(made.is_object() && made["made"].get<bool>()) << child.log();
  ASSERT_EQ(made["shown"]["states"], nlohmann::json::parse(R"(["done","done"])")) << made;
  const nlohmann::json own = {
      {"view", "release"},
      {"choice", {{"rows", {"24-44.1", "24-48"}}, {"containers", {"wav", "flac"}}, {"mp3", true}}},
      {"folder", folder.string()}};
  ASSERT_EQ(made["own"], own) << made;
  const nlohmann::json drawn_before = made["sound"];
  ASSERT_GT(drawn_before["a"].get<int>(), 0) << made;
  ASSERT_GT(drawn_before["b"].get<int>(), 0) << made;
  ASSERT_FALSE(drawn_before["no_meter"].get<bool>()) << made;

  // Once after the masters are made.
  const std::string pid = line_after(child.log(), "PID ");
  ASSERT_GE(kill_web_processes(pid), 1u) << child.log();
  EXPECT_TRUE(child.wait_for_log(std::string(kMainReloaded) + "1 of 3 reloads within a minute", kPageBound))
      << child.log();
  ASSERT_TRUE(child.wait_for_log("BACK1 ", kPageBound)) << child.log();
  const nlohmann::json back = nlohmann::json::parse(line_after(child.log(), "BACK1 "), nullptr, false);
  ASSERT_TRUE(back.is_object()) << child.log();
  EXPECT_TRUE(back["back"].get<bool>()) << back;
  // A new page, not the old one living on: the mark left before the crash is gone.
  EXPECT_TRUE(back["reloaded"].get<bool>()) << back;
  // The tracks and their masters from the program, the view and the choices from the page's own keeping.
  EXPECT_EQ(back["shown"], made["shown"]);
  EXPECT_EQ(back["own"], own) << back;
  // Both lanes and the meter drawn from the waveforms sent again.
  EXPECT_GT(back["sound"]["a"].get<int>(), 0) << back;
  EXPECT_GT(back["sound"]["b"].get<int>(), 0) << back;
  EXPECT_TRUE(back["sound"]["meter_curve"].get<bool>()) << back;
  EXPECT_FALSE(back["sound"]["no_meter"].get<bool>()) << back;
  EXPECT_EQ(line_after(child.log(), kMainSentAgain), "4 track_peaks, waveforms") << child.log();
  // The start frame covered the page until it painted again.
  EXPECT_NE(child.log().find("] the main window's page painted again "), std::string::npos) << child.log();

  // Once during an export, after the page has heard of a file written.
  ASSERT_TRUE(child.wait_for_log("WRITING ", kMakeBound)) << child.log();
  const nlohmann::json writing = nlohmann::json::parse(line_after(child.log(), "WRITING "), nullptr, false);
  ASSERT_TRUE(writing.is_object() && writing["writing"].get<bool>()) << child.log();
  ASSERT_GE(kill_web_processes(pid), 1u) << child.log();
  ASSERT_TRUE(child.wait_for_log("BACK2 ", kRunPatience)) << child.log();
  const nlohmann::json again = nlohmann::json::parse(line_after(child.log(), "BACK2 "), nullptr, false);
  ASSERT_TRUE(again.is_object()) << child.log();
  EXPECT_TRUE(again["back"].get<bool>() && again["ended"].get<bool>()) << again;
  EXPECT_TRUE(again["reloaded"].get<bool>()) << again;
  EXPECT_EQ(again["own"], own) << again;
  // The export's end did not take the view to Sound.
  EXPECT_EQ(again["viewAfterEnd"], "release") << again;
  ASSERT_TRUE(again["ok"].get<bool>()) << again;
  // Every file the export wrote was heard, those before the end of the page among them, and the list says
  // "wrote:" over exactly those names.
  const nlohmann::json& written = again["written"];
  EXPECT_EQ(again["heard"].size() + 1, written.size()) << again;  // the release sheet has no progress of its own
  EXPECT_EQ(again["list"]["head"].get<std::string>().rfind("wrote:", 0), 0u) << again;
  ASSERT_FALSE(again["list"]["files"].empty()) << again;
  for (const auto& file : again["list"]["files"]) {
    EXPECT_TRUE(file["written"].get<bool>()) << file;
    EXPECT_NE(std::find(written.begin(), written.end(), file["name"]), written.end()) << file;
    EXPECT_EQ(file["name"].get<std::string>().find(".aiff"), std::string::npos) << file;
  }
  EXPECT_GT(again["sound"]["a"].get<int>(), 0) << again;
  EXPECT_GT(again["sound"]["b"].get<int>(), 0) << again;
  EXPECT_FALSE(again["sound"]["no_meter"].get<bool>()) << again;
  EXPECT_EQ(child.wait(kPageBound), 0) << child.log();
  // The page ended while the export was writing: the second reload comes before the export's end. However far
  // apart a busy machine puts the two ends, each is reloaded (how many of them fall within one minute is the
  // clock's affair, not this test's).
  const std::string log = child.log();
  const auto first_reload = log.find(kMainReloaded);
  ASSERT_NE(first_reload, std::string::npos) << log;
  const auto second_reload = log.find(kMainReloaded, first_reload + kMainReloaded.size());
  EXPECT_EQ(log.find(kMainNotReloaded), std::string::npos) << log;
  const auto export_end = log.find("] release export finished: ");
  ASSERT_NE(second_reload, std::string::npos) << log;
  ASSERT_NE(export_end, std::string::npos) << log;
  EXPECT_LT(second_reload, export_end) << log;
}

// Kills the main page's web process once its page has started (its script has told the shell the page's
// size), round after round, until the shell stops reloading the page and asks; `asked` is the number of
// times it asked before, `started` the pages started at the last kill. A round does not wait for the page to
// paint, so that a slow machine too ends the page more than three times a minute; a process killed before
// it is up ends WebKit's own process instead. False when the shell never asks within the bounds.
bool kill_until_asked(const Child& child, const std::string& pid, std::size_t asked, std::size_t& started) {
  constexpr int kMostRounds = 12;
  constexpr std::string_view kPageStarted = "] the page is ";
  constexpr std::string_view kMainEnded = "] the main window's page ended (";
  for (int round = 0; round < kMostRounds; ++round) {
    const auto bound = std::chrono::steady_clock::now() + kPageBound;
    while (occurrences(child.log(), kPageStarted) <= started) {
      if (std::chrono::steady_clock::now() >= bound) return false;
      std::this_thread::sleep_for(50ms);
    }
    const std::string log = child.log();
    started = occurrences(log, kPageStarted);
    const std::size_t ended = occurrences(log, kMainEnded);
    if (kill_web_processes(pid) == 0) return false;
    while (occurrences(child.log(), kMainEnded) == ended) {
      if (std::chrono::steady_clock::now() >= bound) return false;
      std::this_thread::sleep_for(50ms);
    }
    if (occurrences(child.log(), kMainNotReloaded) == asked + 1) return true;
  }
  return false;
}

bool press(const std::string& keys) { return test::run_command("xdotool key --clearmodifiers " + keys).exit_code == 0; }

TEST(PageView, APageThatKeepsEndingIsNotReloadedAgainButAsksToTryAgainOrQuit) {
  DesktopTestHooks hooks;
  hooks.on_started = [](GtkDesktop&) { say(fmt::format("PID {}", getpid())); };
  Child child(desktop_body(hooks), page_log_path("crash_loop"));
  ASSERT_TRUE(child.wait_for_log("PID ", kPageBound)) << child.log();
  const std::string pid = line_after(child.log(), "PID ");

  std::size_t started = 0;
  ASSERT_TRUE(kill_until_asked(child, pid, 0, started)) << child.log();
  // Three reloads went before the question, the last of them the third within its minute.
  const std::string log = child.log();
  const std::string before = log.substr(0, log.find(kMainNotReloaded));
  EXPECT_NE(before.find(std::string(kMainReloaded) + "3 of 3 reloads within a minute"), std::string::npos) << log;
  EXPECT_EQ(line_after(log, kMainNotReloaded), ", it had 3 reloads within a minute; the person is asked");
  ASSERT_TRUE(find_window(kQuestionTitle, kPageBound)) << log;

  // "Try again" (the default) brings the page back; when it ends again the person is asked again.
  ASSERT_TRUE(press("Return"));
  EXPECT_TRUE(child.wait_for_log("] the main window's page: the person tries again", kPageBound)) << child.log();
  ASSERT_TRUE(kill_until_asked(child, pid, 1, started)) << child.log();
  ASSERT_TRUE(find_window(kQuestionTitle, kPageBound)) << child.log();
  ASSERT_TRUE(press("alt+q"));
  EXPECT_EQ(child.wait(kPageBound), 0) << child.log();
  EXPECT_NE(child.log().find("] the main window's page: the person quits"), std::string::npos) << child.log();
  EXPECT_NE(child.log().find("] nothing running: quit"), std::string::npos) << child.log();
}

// The main page's answer to its first "readout" held back until the page has drawn many frames without it, by a
// script of the test's own in every page the main window loads.
constexpr std::string_view kHoldFirstReadout = R"JS((() => {
  const real = window.fetch;
  let holding = null;
  window.fetch = function (path, init) {
    if (String(path) !== "/ipc/readout" || holding) return real.call(this, path, init);
    holding = new Promise((release) => {
      let frames = 0;
      const frame = async () => {
        if (++frames < 30) return requestAnimationFrame(frame);
        // The page has drawn thirty frames of its own: what does the window show over it?
        await real.call(window, "/ipc/test_start_frame", { method: "POST", body: "{}" });
        release();
      };
      requestAnimationFrame(frame);
    });
    return holding.then(() => real.call(this, path, init));
  };
})();)JS";

// The GTK drawing area the window shows its start frame in.
GtkWidget* find_start_frame(GtkWidget* widget) {
  if (GTK_IS_DRAWING_AREA(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) {
    found = find_start_frame(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

// A page is uncovered once it has drawn the program's state, not before: the first page and one reloaded
// after its web process was killed, each held back from its first snapshot, stay under the start frame.
TEST(PageView, TheStartFrameStaysUntilThePageHasDrawnItsFirstSnapshot) {
  static GtkDesktop* shell = nullptr;
  const fs::path mix = page_log_path("held_snapshot").parent_path() / "held snapshot mix.wav";
  test::write_mix_wav(mix, 44100.0, 2.0, 5, 0.3, 0.2);
  DesktopTestHooks hooks;
  hooks.add_commands = [](Dispatcher& dispatcher) {
    // Commands run off the main loop: the widgets are read on it.
    dispatcher.add("test_start_frame", [](const AppHandle&, const Arguments&) {
      auto covered = std::make_shared<std::promise<bool>>();
      std::future<bool> read = covered->get_future();
      if (shell == nullptr || !shell->post([covered] {
            GtkWidget* frame = find_start_frame(GTK_WIDGET(shell->window_of("main")));
            covered->set_value(frame != nullptr && gtk_widget_get_visible(frame));
          })) {
        covered->set_value(false);
      }
      say(fmt::format("COVERED {}", read.get()));
      return answer_nothing();
    });
  };
  hooks.on_started = [](GtkDesktop& desktop) {
    shell = &desktop;
    say(fmt::format("PID {}", getpid()));
    const std::string script(kHoldFirstReadout);
    WebKitUserScript* hold = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(desktop.view_of("main")), hold);
    webkit_user_script_unref(hold);
  };
  Child child(desktop_body(hooks, {mix.string()}), page_log_path("held_snapshot"));
  ASSERT_TRUE(child.wait_for_log(kMainPainted, kPageBound)) << child.log();
  const std::string pid = line_after(child.log(), "PID ");
  // The page reloaded after its end holds its snapshot back for certain: the script is in place by then.
  ASSERT_GE(kill_web_processes(pid), 1u) << child.log();
  ASSERT_TRUE(child.wait_for_log("] the main window's page painted again ", kPageBound)) << child.log();
  const auto reloaded_part = [&child] {
    const std::string log = child.log();
    const auto at = log.find(kMainReloaded);
    return at == std::string::npos ? std::string() : log.substr(at);
  };
  for (const auto end = std::chrono::steady_clock::now() + kPageBound;
       reloaded_part().find("COVERED ") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string log = child.log();
  const std::string reloaded = reloaded_part();
  // Thirty frames into the reloaded page, with its snapshot still held back, the start frame covered it.
  EXPECT_EQ(line_after(reloaded, "COVERED "), "true") << log;
  EXPECT_LT(reloaded.find("COVERED "), reloaded.find("] the main window's page painted again ")) << log;
  const auto main = find_window("Brindlow", kPageBound);
  ASSERT_TRUE(main);
  ASSERT_EQ(test::run_command("xdotool windowfocus --sync " + *main).exit_code, 0);
  ASSERT_TRUE(press("ctrl+q"));
  EXPECT_EQ(child.wait(kPageBound), 0) << child.log();
}

bool gtk_prefers_dark_now() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

// Each theme chosen as the settings window chooses it, then GTK's dark preference as the window's own parts
// read it: on with dark, off with light, the computer's (off on this display) with system.
void choose_themes(GtkDesktop& desktop, std::vector<std::string> themes, nlohmann::json seen) {
  if (themes.empty()) {
    say("THEMES " + seen.dump());
    desktop.exit(0);
    return;
  }
  const std::string theme = themes.front();
  themes.erase(themes.begin());
  const std::string body =
      fmt::format(R"JS(await native.invoke("set_theme", {{ theme: "{}" }}); return "set";)JS", theme);
  run_script(desktop, "main", body, [&desktop, theme, themes, seen](std::string answer) mutable {
    // The theme event reaches the shell on the main loop before the command's answer does.
    seen.push_back({theme, answer, gtk_prefers_dark_now()});
    choose_themes(desktop, themes, seen);
  });
}

TEST(PageView, StartFrameInTheStoredThemeAndGtkDarkPreferenceFollowingEachChoice) {
  const fs::path settings = page_log_path("themes").parent_path() / "themes-settings.json";
  std::ofstream(settings) << R"({"jobs":null,"theme":"dark"})";
  DesktopTestHooks hooks;
  hooks.on_started = [](GtkDesktop& desktop) {
    say(fmt::format("AT START {}", gtk_prefers_dark_now()));
    when_loaded(desktop, "main", [&desktop] { choose_themes(desktop, {"light", "dark", "system", "dark"}, {}); });
  };
  const std::function<int()> body = desktop_body(hooks);
  Child child(
      [body, settings] {
        setenv("MORVA_SETTINGS", settings.c_str(), 1);
        return body();
      },
      page_log_path("themes"));
  EXPECT_EQ(child.wait(kPageBound), 0) << child.log();
  const std::string log = child.log();
  // The stored theme is followed before the window's first frame, which is the start frame.
  const auto followed = log.find("] the window's own parts follow the theme “dark”: GTK's dark preference on");
  const auto drawn = log.find("] the start frame drawn ");
  const auto painted = log.find(kMainPainted);
  ASSERT_NE(followed, std::string::npos) << log;
  ASSERT_NE(drawn, std::string::npos) << log;
  EXPECT_LT(followed, drawn) << log;
  EXPECT_LT(drawn, painted) << log;
  EXPECT_EQ(line_after(log, "AT START "), "true") << log;
  const nlohmann::json seen = nlohmann::json::parse(line_after(log, "THEMES "), nullptr, false);
  EXPECT_EQ(seen, nlohmann::json::parse(R"([["light","set",false],["dark","set",true],["system","set",false],)"
                                        R"(["dark","set",true]])"))
      << log;
}

}  // namespace
}  // namespace morva::gui
