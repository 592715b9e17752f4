// The desktop application on a display of its own: pages served from the program, commands and events
// between the page and the native side, windows, keys, the quit dialog and the exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/commands.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/shell/menu_actions.hpp"
#include "gui_support.hpp"
#include "support/app_run.hpp"
#include "support/oracle.hpp"

namespace morva::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kUiDir = fs::path(MORVA_TEST_SOURCE_DIR).parent_path() / "ui";
const fs::path kBuildDir = MORVA_BUILD_DIR;

fs::path log_path(std::string_view name) {
  fs::create_directories(kBuildDir / "gui-logs");
  return kBuildDir / "gui-logs" / (std::string(name) + ".log");
}

// The line the child wrote after `marker`, up to the end of that line.
std::string after(const std::string& log, std::string_view marker) {
  const auto at = log.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return log.substr(start, log.find('\n', start) - start);
}

struct NullSink : EventSink {
  void emit(std::string_view, std::string_view) override {}
};

constexpr std::size_t kBlockBytes = 14 * 1024 * 1024;
std::uint8_t block_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + 3) & 0xFF); }

// Commands only these tests have: a 14 MB binary answer, and an event sent from a worker thread.
void add_test_commands(Dispatcher& dispatcher) {
  dispatcher.add("test_block", [](const AppHandle&, const Arguments&) {
    Bytes block(kBlockBytes);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = block_byte(i);
    return to_answer(std::expected<Bytes, std::string>(std::move(block)));
  });
  dispatcher.add("test_emit_from_worker", [](const AppHandle& app, const Arguments&) {
    EventSink* sink = app.sink;
    std::thread([sink] { sink->emit("test-event", R"({"from":"worker","text":"é\u2028"})"); }).detach();
    return answer_nothing();
  });
}

// Every page asset: what the main page's scripts see of the native side.
TEST(ShellWindow, PagesCommandsAndEventsRoundTrip) {
  std::vector<std::string> keys;
  for (const auto& entry : fs::directory_iterator(kUiDir)) keys.push_back(entry.path().filename().string());
  std::sort(keys.begin(), keys.end());
  ASSERT_FALSE(keys.empty());

  const std::string script = R"JS(
    await new Promise((resolve) => {
      const check = () => (document.body.dataset.drawn !== undefined ? resolve() : setTimeout(check, 20));
      check();
    });
    await new Promise((resolve) => {
      const check = () => (document.getElementById("summary").textContent === "1 track." ? resolve() : setTimeout(check, 20));
      check();
    });
    const out = { drawn: document.body.dataset.drawn, summary: document.getElementById("summary").textContent };
    // Web Audio runs without a gesture: the views are made with a policy that allows it.
    const audio = new AudioContext();
    out.audio = await Promise.race([audio.resume().then(() => audio.state),
                                    new Promise((resolve) => setTimeout(() => resolve("still " + audio.state), 3000))]);
    out.theme = await native.invoke("get_theme", {});
    out.viewport = [innerWidth, innerHeight];
    out.frame = await native.invoke("page_size", { width: innerWidth, height: innerHeight });
    try { await native.invoke("focus_track", { index: "seven" }); out.refused = null; } catch (e) { out.refused = String(e); }
    try { await native.invoke("no_such_command", {}); } catch (e) { out.unknown = String(e); }
    const block = new Uint8Array(await native.invoke("test_block", {}));
    let sum = 0;
    for (let i = 0; i < block.length; i++) sum = (sum * 31 + block[i]) >>> 0;
    out.block = { length: block.length, sum };
    out.event = await new Promise((resolve) => {
      native.listen("test-event", resolve);
      native.invoke("test_emit_from_worker", {});
    });
    // Connections go only to the command channel: not even the pages are fetched.
    out.pageFetch = await fetch("/index.html").then(() => "fetched", () => "blocked");
    const inline = document.createElement("script");
    inline.textContent = "window.inlineRan = true;";
    document.body.append(inline);
    out.inline = window.inlineRan === true ? "ran" : "blocked";
    out.network = await fetch("https://example.com/").then(() => "fetched", () => "blocked");
    return JSON.stringify(out);
  )JS";

  DesktopTestHooks hooks;
  hooks.add_commands = add_test_commands;
  hooks.on_started = [script, keys](GtkDesktop& desktop) {
    when_loaded(desktop, "main", [&desktop, script, keys] {
      run_script(desktop, "main", script, [&desktop, keys](std::string result) {
        say("RESULT " + result);
        // Then every page key as a web view loads it, and one key that is not a page.
        std::vector<std::string> wanted = keys;
        wanted.push_back("nothing.html");
        load_each(desktop, wanted, [&desktop](std::string served) {
          say("SERVED " + served);
          desktop.exit(0);
        });
      });
    });
  };
  // The one file named at start is in the list the page draws.
  const fs::path mix = log_path("round_trip").parent_path() / "start mix.wav";
  ASSERT_EQ(test::run_command("sox -n -r 44100 -c 2 -b 16 " + test::shell_quote(mix.string()) + " synth 1 sine 440")
                .exit_code,
            0);
  Child child(desktop_body(hooks, {mix.string()}), log_path("round_trip"));
  ASSERT_EQ(child.wait(60s), 0) << child.log();
  const std::string log = child.log();
  const nlohmann::json out = nlohmann::json::parse(after(log, "RESULT "), nullptr, false);
  ASSERT_TRUE(out.is_object()) << log;

  EXPECT_EQ(out["summary"], "1 track.");
  EXPECT_EQ(out["audio"], "running");
  EXPECT_EQ(out["theme"], "system");
  // The page fills the window under the menu bar: the frame is the bar's height alone.
  EXPECT_EQ(out["viewport"][0], 1100);
  EXPECT_EQ(out["frame"][0], 0.0);
  EXPECT_GT(out["frame"][1].get<double>(), 0.0);
  EXPECT_EQ(out["frame"][1].get<double>() + out["viewport"][1].get<double>(), 792.0);
  // The page receives the refusal sentence exactly as the dispatcher words it.
  AppState state;
  NullSink sink;
  const Answer refused =
      make_command_dispatcher().answer(AppHandle{&state, &sink}, "focus_track", nlohmann::json{{"index", "seven"}});
  ASSERT_TRUE(std::holds_alternative<CommandError>(refused));
  EXPECT_EQ(out["refused"], std::get<CommandError>(refused).sentence);
  EXPECT_EQ(out["unknown"], "Command no_such_command not found");

  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kBlockBytes; ++i) sum = sum * 31u + block_byte(i);
  EXPECT_EQ(out["block"]["length"], kBlockBytes);
  EXPECT_EQ(out["block"]["sum"], sum);

  EXPECT_EQ(out["event"]["from"], "worker");
  EXPECT_EQ(out["event"]["text"], "é\u2028");

  const nlohmann::json served = nlohmann::json::parse(after(log, "SERVED "), nullptr, false);
  ASSERT_TRUE(served.is_object()) << log;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const auto& page = served[key];
    EXPECT_EQ(page["status"], 200);
    EXPECT_EQ(page["text"], test::file_text(kUiDir / key));
    EXPECT_EQ(page["type"], key.ends_with(".html") ? "text/html"
                            : key.ends_with(".js") ? "text/javascript"
                                                   : "text/css");
  }
  EXPECT_EQ(served["nothing.html"]["status"], 404);
  // The policy the pages are served with holds: no connection but the command channel, no inline script,
  // nothing from the network.
  EXPECT_EQ(out["pageFetch"], "blocked");
  EXPECT_EQ(out["inline"], "blocked");
  EXPECT_EQ(out["network"], "blocked");
}

// The page's listeners write what reached them into the log, from a focused text field.
constexpr std::string_view kListenAndFocus = R"JS(
  for (const name of ["show-view", "toggle-log"]) {
    native.listen(name, (payload) => native.invoke("js_log", { line: name + " " + JSON.stringify(payload) }));
  }
  const field = document.createElement("input");
  document.body.append(field);
  field.focus();
  return "ready";
)JS";

DesktopTestHooks listening_hooks(std::function<void(GtkDesktop&)> also = {}) {
  DesktopTestHooks hooks;
  hooks.on_started = [also](GtkDesktop& desktop) {
    if (also) also(desktop);
    when_loaded(desktop, "main", [&desktop] {
      run_script(desktop, "main", kListenAndFocus, [](std::string result) { say("READY " + result); });
    });
  };
  return hooks;
}

bool key(const std::string& keys) { return test::run_command("xdotool key --clearmodifiers " + keys).exit_code == 0; }

TEST(ShellWindow, MainWindowGeometryAcceleratorsAndQuitWithNothingToLose) {
  Child child(desktop_body(listening_hooks()), log_path("keys"));
  ASSERT_TRUE(child.wait_for_log("READY ready", 30s)) << child.log();
  const auto main = find_window("Brindlow", 10s);
  ASSERT_TRUE(main);
  const test::CommandResult geometry = test::run_command("xdotool getwindowgeometry " + *main);
  EXPECT_NE(geometry.output.find("Geometry: 1100x792"), std::string::npos) << geometry.output;

  struct Case {
    const char* keys;
    const char* menu_line;
    const char* page_line;
  };
  const Case cases[] = {
      {"ctrl+1", "] the view “tracks” asked for from the menu", "] show-view \"tracks\""},
      {"ctrl+2", "] the view “sound” asked for from the menu", "] show-view \"sound\""},
      {"ctrl+3", "] the view “release” asked for from the menu", "] show-view \"release\""},
      {"ctrl+shift+l", "] the log drawer toggled from the menu", "] toggle-log null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    ASSERT_TRUE(key(c.keys));
    EXPECT_TRUE(child.wait_for_log(c.menu_line, 10s)) << child.log();
    EXPECT_TRUE(child.wait_for_log(c.page_line, 10s)) << child.log();
  }

  ASSERT_TRUE(key("ctrl+comma"));
  EXPECT_TRUE(child.wait_for_log("] the settings window opened", 10s)) << child.log();
  EXPECT_TRUE(find_window("Settings", 10s));

  ASSERT_EQ(test::run_command("xdotool windowfocus --sync " + *main).exit_code, 0);
  ASSERT_TRUE(key("ctrl+q"));
  EXPECT_EQ(child.wait(20s), 0) << child.log();
  EXPECT_NE(child.log().find("] nothing running: quit"), std::string::npos) << child.log();
}

TEST(ShellWindow, QuitDialogDrivenByKeys) {
  // A make at its last step: quitting would lose every master.
  Child child(desktop_body(listening_hooks([](GtkDesktop& desktop) { desktop.handle().state->lock()->making = true; })),
              log_path("dialog"));
  ASSERT_TRUE(child.wait_for_log("READY ready", 30s)) << child.log();
  const auto main = find_window("Brindlow", 10s);
  ASSERT_TRUE(main);

  ASSERT_TRUE(key("ctrl+q"));
  EXPECT_TRUE(child.wait_for_log("] asked: The masters are still being made", 10s)) << child.log();
  ASSERT_TRUE(find_window("Quit Brindlow?", 10s));
  ASSERT_TRUE(key("Escape"));
  EXPECT_TRUE(child.wait_for_log("] answer: keep going", 10s)) << child.log();
  EXPECT_TRUE(find_window("Brindlow", 1s)) << "the main window stays after “Keep going”";

  ASSERT_EQ(test::run_command("xdotool windowfocus --sync " + *main).exit_code, 0);
  ASSERT_TRUE(key("ctrl+q"));
  ASSERT_TRUE(find_window("Quit Brindlow?", 10s));
  ASSERT_TRUE(key("alt+q"));
  EXPECT_EQ(child.wait(20s), 0) << child.log();
  EXPECT_NE(child.log().find("] answer: quit"), std::string::npos) << child.log();
}

TEST(ShellWindow, QuitFromThePageEndsWithItsCode) {
  DesktopTestHooks hooks;
  hooks.on_started = [](GtkDesktop& desktop) {
    when_loaded(desktop, "main", [&desktop] {
      run_script(desktop, "main", R"JS(await native.invoke("quit", { code: 3 }); return "asked";)JS",
                 [](std::string result) { say("QUIT " + result); });
    });
  };
  Child child(desktop_body(hooks), log_path("quit3"));
  EXPECT_EQ(child.wait(30s), 3) << child.log();
}

TEST(ShellWindow, ClosingTheMainWindowWithNothingToLoseClosesEveryWindow) {
  DesktopTestHooks hooks;
  hooks.on_started = [](GtkDesktop& desktop) {
    on_menu_event(desktop.handle(), "morva-settings");
    when_loaded(desktop, "settings", [&desktop] {
      say(desktop.has_window("settings") ? "SETTINGS OPEN" : "NO SETTINGS");
      gtk_window_close(desktop.window_of("main"));
    });
  };
  Child child(desktop_body(hooks), log_path("close_main"));
  EXPECT_EQ(child.wait(30s), 0) << child.log();
  EXPECT_NE(child.log().find("SETTINGS OPEN"), std::string::npos) << child.log();
}

// The three windows side by side, kept as a picture for whoever looks at the run.
TEST(ShellWindow, ScreenshotOfTheThreeWindows) {
  const fs::path picture = kBuildDir / "artefacts" / "windows.png";
  fs::create_directories(picture.parent_path());
  fs::remove(picture);
  DesktopTestHooks hooks;
  hooks.on_started = [picture](GtkDesktop& desktop) {
    on_menu_event(desktop.handle(), "morva-settings");
    on_menu_event(desktop.handle(), "morva-about");
    when_loaded(desktop, "about", [&desktop, picture] {
      (void)desktop.move_window("settings", {1120, 0});
      (void)desktop.move_window("about", {1120, 340});
      // Time for the pages to paint after the moves.
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 1500,
          +[](gpointer data) -> gboolean {
            auto* args = static_cast<std::pair<GtkDesktop*, fs::path>*>(data);
            GdkWindow* root = gdk_get_default_root_window();
            GdkPixbuf* shot =
                gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
            const bool saved = shot && gdk_pixbuf_save(shot, args->second.c_str(), "png", nullptr, nullptr);
            if (shot) g_object_unref(shot);
            say(saved ? "SHOT saved" : "SHOT failed");
            // The windows stay until the test has read their geometry.
            g_timeout_add(
                50,
                +[](gpointer d) -> gboolean {
                  if (!fs::exists(log_path("screenshot.release"))) return G_SOURCE_CONTINUE;
                  static_cast<GtkDesktop*>(d)->exit(0);
                  return G_SOURCE_REMOVE;
                },
                args->first);
            return G_SOURCE_REMOVE;
          },
          new std::pair<GtkDesktop*, fs::path>(&desktop, picture),
          [](gpointer data) { delete static_cast<std::pair<GtkDesktop*, fs::path>*>(data); });
    });
  };
  fs::remove(log_path("screenshot.release"));
  Child child(desktop_body(hooks), log_path("screenshot"));
  const auto settings = find_window("Settings", 30s);
  const auto about = find_window("About Brindlow", 30s);
  ASSERT_TRUE(settings && about);
  EXPECT_TRUE(child.wait_for_log("SHOT", 30s));
  const test::CommandResult settings_geometry = test::run_command("xdotool getwindowgeometry " + *settings);
  EXPECT_NE(settings_geometry.output.find("Position: 1120,0"), std::string::npos) << settings_geometry.output;
  EXPECT_NE(settings_geometry.output.find("Geometry: 400x300"), std::string::npos) << settings_geometry.output;
  const test::CommandResult about_geometry = test::run_command("xdotool getwindowgeometry " + *about);
  EXPECT_NE(about_geometry.output.find("Position: 1120,340"), std::string::npos) << about_geometry.output;
  EXPECT_NE(about_geometry.output.find("Geometry: 440x300"), std::string::npos) << about_geometry.output;
  std::ofstream(log_path("screenshot.release")).close();
  EXPECT_EQ(child.wait(30s), 0) << child.log();
  EXPECT_NE(child.log().find("SHOT saved"), std::string::npos) << child.log();
  EXPECT_GT(fs::file_size(picture), 10000u);
}

}  // namespace
}  // namespace morva::gui
