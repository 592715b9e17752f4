// Pictures of the real window for whoever looks at a run, in both themes and at the window's minimum and a
// larger size: the Sound view after an apply and after its page's web process was killed and the page came
// back, and the Settings and About windows. They land in build/artefacts/ui/window-<state>-<theme>[-large].png.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/menu_actions.hpp"
#include "gui_support.hpp"
#include "support/app_run.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kPictures = fs::path(MORVA_BUILD_DIR) / "artefacts" / "ui";

struct Look {
  const char* theme;
  const char* suffix;
  int width;
  int height;
};
constexpr Look kLooks[] = {
    {"dark", "", 1100, 760}, {"dark", "-large", 1600, 1000}, {"light", "", 1100, 760}, {"light", "-large", 1600, 1000}};

constexpr std::string_view kUntil = R"JS(
  const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
)JS";

std::string script(std::string_view body) { return std::string(kPageUntil) + std::string(kUntil) + std::string(body); }

// The masters made, then a change of Low applied on Sound.
constexpr std::string_view kMakeAndApply = R"JS(
  await until(() => mainFrame.highestSeq >= 0 && mainFrame.readout.tracks.length === 1, 120000);
  await native.invoke("set_profile", { name: "club" });
  await native.invoke("make_release", {});
  const made = await until(() => !mainFrame.readout.making && !mainFrame.readout.busy && mainFrame.readout.has_master &&
                                 mainFrame.readout.tracks[0].landed_lufs !== null && previewState().frames > 0, 300000);
  showView("sound", "the test");
  const low = byId("sound-low");
  low.value = "1.5";
  low.dispatchEvent(new Event("change"));
  await applyMove();
  const applied = await until(() => byId("progress-sentence").textContent === "Applied" && !mainFrame.readout.busy, 300000);
  return JSON.stringify({ made, applied });
)JS";

// One look: the theme chosen, then the page at its size on Sound, drawn.
std::string look_script(const Look& look) {
  return script(fmt::format(R"JS(
  await native.invoke("set_theme", {{ theme: "{}" }});
  await until(() => document.documentElement.dataset.theme === "{}", 60000);
  const sized = await until(() => innerWidth === {} && innerHeight === {}, 60000);
  if (mainFrame.view !== "sound") showView("sound", "the test");
  await until(() => previewState().frames > 0, 120000);
  await frames();
  return JSON.stringify({{ sized, view: mainFrame.view }});
)JS",
                            look.theme, look.theme, look.width, look.height));
}

// Resizes the main window so that its page is `width` × `height`: the window's client area holds the menu bar
// over the page.
void size_page(GtkDesktop& desktop, int width, int height) {
  GtkWindow* window = desktop.window_of("main");
  GtkAllocation page{};
  gtk_widget_get_allocation(GTK_WIDGET(desktop.view_of("main")), &page);
  int client_width = 0, client_height = 0;
  gtk_window_get_size(window, &client_width, &client_height);
  gtk_window_resize(window, width, height + (client_height - page.height));
}

// Takes the pictures of the main window in every look, one after another, then runs `done`.
void take_looks(GtkDesktop& desktop, std::string state, std::size_t next, std::function<void()> done) {
  if (next == std::size(kLooks)) return done();
  const Look& look = kLooks[next];
  size_page(desktop, look.width, look.height);
  run_script(desktop, "main", look_script(look), [&desktop, state, next, done, look](std::string result) {
    const fs::path path = kPictures / fmt::format("window-{}-{}{}.png", state, look.theme, look.suffix);
    const auto taken = desktop.capture_window("main", path.string());
    say(fmt::format("LOOK {} {}{} {} {}", state, look.theme, look.suffix, result,
                    taken ? "taken" : "not taken: " + taken.error()));
    take_looks(desktop, state, next + 1, done);
  });
}

// The small windows in both themes, chosen from the main page, each once its page shows the theme.
void take_small_windows(GtkDesktop& desktop, std::vector<std::string> themes, std::function<void()> done) {
  if (themes.empty()) return done();
  const std::string theme = themes.front();
  themes.erase(themes.begin());
  run_script(desktop, "main",
             script(fmt::format(R"JS(await native.invoke("set_theme", {{ theme: "{}" }});
                                                     return "set";)JS",
                                theme)),
             [&desktop, theme, themes, done](std::string) {
               auto remaining = std::make_shared<int>(2);
               for (const char* label : {"settings", "about"}) {
                 const std::string wait = script(fmt::format(
                     R"JS(const shown = await until(() => document.documentElement.dataset.theme === "{}", 60000);
                          await frames();
                          return String(shown);)JS",
                     theme));
                 run_script(desktop, label, wait, [&desktop, label, theme, themes, done, remaining](std::string shown) {
                   const fs::path path = kPictures / fmt::format("window-{}-{}.png", label, theme);
                   const auto taken = desktop.capture_window(label, path.string());
                   say(fmt::format("SMALL {} {} {} {}", label, theme, shown, taken ? "taken" : taken.error()));
                   if (--*remaining == 0) take_small_windows(desktop, themes, done);
                 });
               }
             });
}

TEST(WindowPictures, SoundAfterAnApplyAndAfterAReloadThenSettingsAndAboutInBothThemesAndSizes) {
  fs::create_directories(kPictures);
  const fs::path mix = page_log_path("pictures").parent_path() / "pictures mix.wav";
  test::write_mix_wav(mix, 44100.0, 4.0, 11, 0.3, 0.2);
  DesktopTestHooks hooks;
  hooks.on_started = [](GtkDesktop& desktop) {
    say(fmt::format("PID {}", getpid()));
    // Once the page is back from its web process's end: the same looks again, then the small windows.
    g_signal_connect(desktop.view_of("main"), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                       auto& shell = *static_cast<GtkDesktop*>(data);
                       when_loaded(shell, "main", [&shell] {
                         take_looks(shell, "sound-reloaded", 0, [&shell] {
                           on_menu_event(shell.handle(), "morva-settings");
                           on_menu_event(shell.handle(), "morva-about");
                           // Both small windows' pages loaded, whichever finishes last.
                           auto loading = std::make_shared<int>(2);
                           for (const char* label : {"settings", "about"}) {
                             when_loaded(shell, label, [&shell, loading] {
                               if (--*loading > 0) return;
                               take_small_windows(shell, {"dark", "light"}, [&shell] {
                                 say("PICTURES done");
                                 shell.exit(0);
                               });
                             });
                           }
                         });
                       });
                     }),
                     &desktop);
    when_loaded(desktop, "main", [&desktop] {
      run_script(desktop, "main", script(kMakeAndApply), [&desktop](std::string result) {
        say("APPLIED " + result);
        take_looks(desktop, "sound-applied", 0, [] { say("LOOKS before the kill"); });
      });
    });
  };
  // A settings file of its own: the themes chosen here stay out of the other window tests' runs.
  const fs::path settings = page_log_path("pictures").parent_path() / "pictures-settings.json";
  fs::remove(settings);
  const std::function<int()> body = desktop_body(hooks, {mix.string()});
  Child child(
      [body, settings] {
        setenv("MORVA_SETTINGS", settings.c_str(), 1);
        return body();
      },
      page_log_path("pictures"));
  ASSERT_TRUE(child.wait_for_log("LOOKS before the kill", kMakeBound)) << child.log();
  EXPECT_EQ(line_after(child.log(), "APPLIED "), R"({"made":true,"applied":true})") << child.log();
  ASSERT_GE(kill_web_processes(line_after(child.log(), "PID ")), 1u) << child.log();
  ASSERT_TRUE(child.wait_for_log("PICTURES done", kPageBound)) << child.log();
  EXPECT_EQ(child.wait(kPageBound), 0) << child.log();

  const std::string log = child.log();
  for (const char* state : {"sound-applied", "sound-reloaded"}) {
    for (const Look& look : kLooks) {
      SCOPED_TRACE(fmt::format("{} {}{}", state, look.theme, look.suffix));
      EXPECT_EQ(line_after(log, fmt::format("LOOK {} {}{} ", state, look.theme, look.suffix)),
                R"({"sized":true,"view":"sound"} taken)");
      EXPECT_GT(fs::file_size(kPictures / fmt::format("window-{}-{}{}.png", state, look.theme, look.suffix)), 10000u);
    }
  }
  for (const char* label : {"settings", "about"}) {
    for (const char* theme : {"dark", "light"}) {
      SCOPED_TRACE(fmt::format("{} {}", label, theme));
      EXPECT_EQ(line_after(log, fmt::format("SMALL {} {} ", label, theme)), "true taken");
      EXPECT_GT(fs::file_size(kPictures / fmt::format("window-{}-{}.png", label, theme)), 5000u);
    }
  }
}

}  // namespace
}  // namespace morva::gui
