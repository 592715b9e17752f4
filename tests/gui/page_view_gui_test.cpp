// A window's page as the window shows it: the start frame until the page paints, the page brought back
// when its web process is killed, and the question once it keeps ending.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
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

// Bounds for a loaded machine: a web process may take many seconds to start, a make a minute or more.
constexpr auto kPageBound = 3min;
constexpr auto kMakeBound = 5min;

fs::path page_log_path(std::string_view name) {
  const fs::path folder = fs::path(MORVA_BUILD_DIR) / "gui-logs";
  fs::create_directories(folder);
  return folder / (std::string(name) + ".log");
}

std::string line_after(const std::string& log, std::string_view marker) {
  const auto at = log.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return log.substr(start, log.find('\n', start) - start);
}

std::size_t occurrences(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// The web processes the application started (the kernel cuts their name to 15 characters); each is killed
// as a crash would end it. Answers how many there were.
std::size_t kill_web_processes(const std::string& pid) {
  const test::CommandResult found = test::run_command("pgrep -P " + pid + " -x WebKitWebProces");
  std::istringstream pids(found.output);
  std::size_t killed = 0;
  for (std::string one; pids >> one;) {
    if (kill(static_cast<pid_t>(std::stol(one)), SIGKILL) == 0) ++killed;
  }
  return killed;
}

constexpr std::string_view kMainPainted = "] the main window's page painted";
constexpr std::string_view kMainReloaded = "] the main window's page ended (its web process crashed): reloaded, ";
constexpr std::string_view kMainNotReloaded = "] the main window's page ended (its web process crashed): not reloaded";
constexpr std::string_view kQuestionTitle = "The page cannot be shown";

constexpr std::string_view kUntil = R"JS(
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (test, ms) => {
    const end = performance.now() + ms;
    while (!test() && performance.now() < end) await sleep(50);
    return Boolean(test());
  };
  // What the page shows of the program's state: the track, its made master and the list drawn.
  const shown = () => ({
    tracks: mainFrame.readout.tracks.length,
    made: mainFrame.readout.made,
    has_master: mainFrame.readout.has_master,
    state: mainFrame.readout.tracks.length ? mainFrame.readout.tracks[0].state : null,
    landed_lufs: mainFrame.readout.tracks.length ? mainFrame.readout.tracks[0].landed_lufs : null,
    listed: (document.getElementById("tracks-list") || document.body).textContent.includes("crash mix"),
  });
)JS";

// The master made; a mark left in the page that a reload takes away.
constexpr std::string_view kMake = R"JS(
  await until(() => mainFrame.highestSeq >= 0 && mainFrame.readout.tracks.length === 1, 120000);
  await native.invoke("set_profile", { name: "club" });
  await native.invoke("make_release", {});
  // Made, and settled: the release level chosen and the focused track's part loaded.
  const made = await until(() => !mainFrame.readout.making && !mainFrame.readout.busy && mainFrame.readout.made >= 1 && mainFrame.readout.has_master &&
                                 mainFrame.readout.tracks[0].state === "done" && mainFrame.readout.tracks[0].landed_lufs !== null, 300000);
  window.beforeTheCrash = true;
  return JSON.stringify({ made, shown: shown() });
)JS";

// The reloaded page, once it has drawn the program's snapshot again.
constexpr std::string_view kBack = R"JS(
  const back = await until(() => mainFrame.highestSeq >= 0 && mainFrame.readout.made >= 1 && shown().listed, 180000);
  // Two frames on: the page has painted, and the shell has heard so (its word went first).
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  return JSON.stringify({ back, reloaded: window.beforeTheCrash === undefined, shown: shown() });
)JS";

std::string script(std::string_view body) { return std::string(kUntil) + std::string(body); }

TEST(PageView, MainPageComesBackWithItsTracksAndMadeMasterWhenItsWebProcessIsKilled) {
  const fs::path mix = page_log_path("crash").parent_path() / "crash mix.wav";
  test::write_mix_wav(mix, 44100.0, 2.0, 7, 0.3, 0.2);
  DesktopTestHooks hooks;
  hooks.on_started = [](GtkDesktop& desktop) {
    say(fmt::format("PID {}", getpid()));
    // Connected after the shell's own handler, which has asked for the reload by then.
    g_signal_connect(desktop.view_of("main"), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                       auto& shell = *static_cast<GtkDesktop*>(data);
                       when_loaded(shell, "main", [&shell] {
                         run_script(shell, "main", script(kBack), [&shell](std::string result) {
                           say("BACK " + result);
                           shell.exit(0);
                         });
                       });
                     }),
                     &desktop);
    when_loaded(desktop, "main", [&desktop] {
      run_script(desktop, "main", script(kMake), [](std::string result) { say("MADE " + result); });
    });
  };
  Child child(desktop_body(hooks, {mix.string()}), page_log_path("crash"));
  ASSERT_TRUE(child.wait_for_log("MADE ", kMakeBound)) << child.log();
  const nlohmann::json made = nlohmann::json::parse(line_after(child.log(), "MADE "), nullptr, false);
  ASSERT_TRUE(made.is_object() && made["made"].get<bool>()) << child.log();
  ASSERT_EQ(made["shown"]["state"], "done") << made;
  ASSERT_TRUE(made["shown"]["listed"].get<bool>()) << made;

  const std::string pid = line_after(child.log(), "PID ");
  ASSERT_GE(kill_web_processes(pid), 1u) << child.log();
  EXPECT_TRUE(child.wait_for_log(std::string(kMainReloaded) + "1 of 3 reloads within a minute", kPageBound))
      << child.log();
  ASSERT_TRUE(child.wait_for_log("BACK ", kPageBound)) << child.log();
  const nlohmann::json back = nlohmann::json::parse(line_after(child.log(), "BACK "), nullptr, false);
  ASSERT_TRUE(back.is_object()) << child.log();
  EXPECT_TRUE(back["back"].get<bool>()) << back;
  // A new page, not the old one living on: the mark left before the crash is gone.
  EXPECT_TRUE(back["reloaded"].get<bool>()) << back;
  // The same track with the same made master, read from the program's state by the new page.
  EXPECT_EQ(back["shown"], made["shown"]);
  EXPECT_EQ(child.wait(kPageBound), 0) << child.log();
  // The start frame covered the page until it painted again.
  EXPECT_NE(child.log().find("] the main window's page painted again "), std::string::npos) << child.log();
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
