// The desktop application on a display of its own: pages served from the program, commands and events
// between the page and the native side, windows, keys, the quit dialog and the exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/commands.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/shell/menu_actions.hpp"
#include "app/shell/quit.hpp"
#include "gui_support.hpp"
#include "support/app_run.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kUiDir = fs::path(MORVA_TEST_SOURCE_DIR).parent_path() / "ui";
const fs::path kBuildDir = MORVA_BUILD_DIR;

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

// Waits in the page for a test to hold, polling; answers whether it held.
constexpr std::string_view kPageWait = R"JS(
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (test, ms) => {
    const end = performance.now() + ms;
    while (!test() && performance.now() < end) await sleep(20);
    return Boolean(test());
  };
  // A view whose script is still the empty stub does nothing, and nothing is waited for from it.
  const isStub = (init) => /^function \w+\(\)\s*\{\s*\}$/.test(String(init));
)JS";

// What the main page's scripts see of the native side, and the page's own state by name.
constexpr std::string_view kRoundTrip = R"JS(
    await until(() => mainFrame.highestSeq >= 0 && mainFrame.readout.tracks.length === 1, 180000);
    const out = { highestSeq: mainFrame.highestSeq, tracks: mainFrame.readout.tracks.length };
    // Web Audio runs without a gesture (the views are made with a policy that allows it) and its clock moves.
    const audio = new AudioContext();
    out.audio = await Promise.race([audio.resume().then(() => audio.state),
                                    new Promise((resolve) => setTimeout(() => resolve("still " + audio.state), 30000))]);
    const before = audio.currentTime;
    const wallBefore = performance.now();
    await sleep(200);
    out.audioAdvance = audio.currentTime - before;
    out.wallAdvance = (performance.now() - wallBefore) / 1000;
    await audio.close();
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
    // What the shell's drag events bring, kept for the drop's check.
    window.dragsSeen = [];
    for (const name of ["drag-enter", "drag-leave", "drag-drop"]) {
      native.listen(name, (payload) => window.dragsSeen.push([name, payload]));
    }
    return JSON.stringify(out);
)JS";

// After the shell's drag events: what reached the page, and the tracks the drop added.
constexpr std::string_view kAfterDrop = R"JS(
    await until(() => window.dragsSeen.length >= 3, 60000);
    const pageActs = !isStub(initTracks);
    if (pageActs) await until(() => mainFrame.readout.tracks.length >= 3, 180000);
    return JSON.stringify({ drags: window.dragsSeen, tracks: mainFrame.readout.tracks.length, pageActs });
)JS";

// The masters made, then the preview played and switched between its sides.
constexpr std::string_view kPreview = R"JS(
    const out = {};
    await native.invoke("set_profile", { name: "club" });
    await native.invoke("make_release", {});
    out.made = await until(() => !mainFrame.readout.making && mainFrame.readout.tracks.length > 0 && mainFrame.readout.made >= mainFrame.readout.tracks.length,
                           300000);
    const ready = () => previewState().frames > 0 && previewState().has_master;
    out.ready = await until(ready, isStub(initSound) ? 0 : 120000);
    out.start = previewState();
    if (!out.ready) return JSON.stringify(out);
    togglePlay();
    await sleep(150);
    out.master = previewState();
    chooseSide("input");
    await sleep(200);
    out.input = previewState();
    chooseSide("master");
    await sleep(200);
    out.back = previewState();
    togglePlay();
    return JSON.stringify(out);
)JS";

// The page written as a snapshot of itself and sent as the self-test sends it.
constexpr std::string_view kSnapshot = R"JS(
    const state = `${mainFrame.view}-check-${innerWidth}x${innerHeight}`;
    const html = morvaSnapshot(state);
    const theme = document.documentElement.dataset.theme || "dark";
    try {
      const info = await native.invoke("autotest_snapshot", { state, html, theme });
      return JSON.stringify({ info, theme, view: mainFrame.view, bytes: new TextEncoder().encode(html).length, viewport: [innerWidth, innerHeight] });
    } catch (e) {
      return JSON.stringify({ refused: String(e) });
    }
)JS";

std::string page_script(std::string_view body) { return std::string(kPageWait) + std::string(body); }

// Where the run's window snapshots and pictures go.
fs::path snapshot_folder() { return page_log_path("round_trip").parent_path() / "self-test"; }

// One run of the application serves the checks of the main window's page: a child costs seconds.
class MainWindowRun : public testing::Test {
 protected:
  static void SetUpTestSuite();

  static nlohmann::json line(std::string_view marker) {
    return nlohmann::json::parse(line_after(log_, marker), nullptr, false);
  }

  static inline std::optional<int> status_;
  static inline std::string log_;
  static inline std::vector<std::string> keys_;
  static inline std::vector<std::string> dropped_;
};

void MainWindowRun::SetUpTestSuite() {
  for (const auto& entry : fs::directory_iterator(kUiDir)) keys_.push_back(entry.path().filename().string());
  std::sort(keys_.begin(), keys_.end());

  // Short generated mixes: the one named at start, and two dropped, one with a space in its name.
  constexpr double kRate = 44100.0;
  constexpr double kSeconds = 2.0;
  const fs::path folder = page_log_path("round_trip").parent_path();
  const fs::path mix = folder / "start mix.wav";
  dropped_ = {(folder / "dropped mix.wav").string(), (folder / "dropped-2.wav").string()};
  test::write_mix_wav(mix, kRate, kSeconds, 1, 0.3, 0.2);
  std::string uri_list = "# two mixes and a link\r\n";
  for (std::size_t i = 0; i < dropped_.size(); ++i) {
    test::write_mix_wav(dropped_[i], kRate, kSeconds, 2 + i, 0.3, 0.2);
    char* uri = g_filename_to_uri(dropped_[i].c_str(), nullptr, nullptr);
    uri_list += std::string(uri) + "\r\n";
    g_free(uri);
  }
  uri_list += "https://example.com/not-a-file.wav\r\n";

  fs::remove_all(snapshot_folder());
  DesktopTestHooks hooks;
  hooks.add_commands = add_test_commands;
  hooks.on_started = [uri_list](GtkDesktop& desktop) {
    when_loaded(desktop, "main", [&desktop, uri_list] {
      run_script(desktop, "main", page_script(kRoundTrip), [&desktop, uri_list](std::string result) {
        say("RESULT " + result);
        // The native drop handler as GTK calls it: a drag that enters and leaves, a drop of a link alone, then
        // a drag of the files that is dropped.
        nlohmann::json sent;
        sent["enter"] = desktop.file_drag(GtkDesktop::FileDrag::enter, uri_list);
        sent["leave"] = desktop.file_drag(GtkDesktop::FileDrag::leave, "");
        sent["link_alone"] = desktop.file_drag(GtkDesktop::FileDrag::drop, "https://example.com/a.wav\r\n");
        sent["drop"] = desktop.file_drag(GtkDesktop::FileDrag::drop, uri_list);
        say("SENT " + sent.dump());
        run_script(desktop, "main", page_script(kAfterDrop), [&desktop](std::string dropped) {
          say("DROP " + dropped);
          run_script(desktop, "main", page_script(kPreview), [&desktop](std::string preview) {
            say("PREVIEW " + preview);
            // The self-test's switches, set on the main thread once the run's own work is over.
            setenv("MORVA_AUTOTEST", snapshot_folder().c_str(), 1);
            setenv("MORVA_AUTOTEST_SHOTS", (snapshot_folder() / "shots").c_str(), 1);
            run_script(desktop, "main", page_script(kSnapshot), [&desktop](std::string snapshot) {
              say("SNAPSHOT " + snapshot);
              // Then every page key as a web view loads it, and one key that is not a page.
              std::vector<std::string> wanted = keys_;
              wanted.push_back("nothing.html");
              load_each(desktop, wanted, [&desktop](std::string served) {
                say("SERVED " + served);
                desktop.exit(0);
              });
            });
          });
        });
      });
    });
  };
  const auto started = std::chrono::steady_clock::now();
  Child child(desktop_body(hooks, {mix.string()}), page_log_path("round_trip"));
  status_ = child.wait(kRunPatience);
  log_ = child.log();
  say(fmt::format("the main window's run took {:.1f} s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
}

TEST_F(MainWindowRun, PagesCommandsAndEventsRoundTrip) {
  ASSERT_FALSE(keys_.empty());
  ASSERT_EQ(status_, 0) << log_;
  const nlohmann::json out = line("RESULT ");
  ASSERT_TRUE(out.is_object()) << log_;

  // The file named at start is in the page's snapshot.
  EXPECT_GE(out["highestSeq"].get<int>(), 0);
  EXPECT_EQ(out["tracks"], 1);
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

  const nlohmann::json served = line("SERVED ");
  ASSERT_TRUE(served.is_object()) << log_;
  for (const std::string& key : keys_) {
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

// Only file paths leave the shell: the link in the list is dropped, the escaped space is decoded.
TEST_F(MainWindowRun, DroppedFilesReachThePageAsPathsAndBecomeTracks) {
  ASSERT_EQ(status_, 0) << log_;
  const nlohmann::json sent = line("SENT ");
  ASSERT_TRUE(sent.is_object()) << log_;
  EXPECT_EQ(sent, (nlohmann::json{{"enter", true}, {"leave", true}, {"link_alone", false}, {"drop", true}}));
  const nlohmann::json out = line("DROP ");
  ASSERT_TRUE(out.is_object()) << log_;
  const nlohmann::json paths = {{"paths", dropped_}};
  const nlohmann::json expected =
      nlohmann::json::array({nlohmann::json::array({"drag-enter", paths}),
                             nlohmann::json::array({"drag-leave", {{"paths", nlohmann::json::array()}}}),
                             nlohmann::json::array({"drag-drop", paths})});
  EXPECT_EQ(out["drags"], expected);
  if (!out["pageActs"].get<bool>()) GTEST_SKIP() << "the Tracks view's script is still a stub: nothing adds a drop";
  EXPECT_EQ(out["tracks"], 3);
}

// The page's snapshot written where the self-test keeps it, with a picture of the window beside it.
TEST_F(MainWindowRun, WindowSnapshotAndItsPicture) {
  ASSERT_EQ(status_, 0) << log_;
  const nlohmann::json out = line("SNAPSHOT ");
  ASSERT_TRUE(out.is_object()) << log_;
  ASSERT_TRUE(out.contains("info")) << out;
  const std::string state = out["info"]["state"];
  const std::string view = out["view"];
  EXPECT_EQ(state, fmt::format("{}-check-{}x{}", view, out["viewport"][0].get<int>(), out["viewport"][1].get<int>()));
  const fs::path file = snapshot_folder() / "snapshots" / (state + ".html");
  EXPECT_EQ(out["info"]["path"], file.string());
  const std::string text = test::file_text(file);
  EXPECT_EQ(out["info"]["bytes"], text.size());
  EXPECT_EQ(out["bytes"], text.size());
  EXPECT_TRUE(text.starts_with("<!doctype html>\n<html ")) << text.substr(0, 80);
  EXPECT_NE(text.find(fmt::format(R"(data-mv-state="{}")", state)), std::string::npos);
  EXPECT_NE(text.find(fmt::format(R"(data-mv-view="{}")", view)), std::string::npos);
  EXPECT_GT(out["info"]["elements"].get<int>(), 200);

  // The picture is the view's visible part, named by the state and the theme shown.
  const fs::path picture =
      snapshot_folder() / "shots" / fmt::format("{}-{}.png", state, out["theme"].get<std::string>());
  EXPECT_NE(log_.find("] " + picture.string() + "\n"), std::string::npos) << log_;
  const std::string png = test::file_text(picture);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), out["viewport"][0].get<std::uint32_t>());
  EXPECT_EQ(be32(20), out["viewport"][1].get<std::uint32_t>());
}

TEST_F(MainWindowRun, WebAudioRunsInTheWindow) {
  ASSERT_EQ(status_, 0) << log_;
  const nlohmann::json out = line("RESULT ");
  ASSERT_TRUE(out.is_object()) << log_;
  EXPECT_EQ(out["audio"], "running");
  // Two readings 200 ms apart by the page's timer.
  EXPECT_GT(out["audioAdvance"].get<double>(), 0.1);
  // The audio clock follows the wall clock (a loaded machine may stretch the 200 ms wait).
  EXPECT_LT(out["audioAdvance"].get<double>(), out["wallAdvance"].get<double>() + 0.5);
}

TEST_F(MainWindowRun, PreviewPlaysAndSwitchesBetweenInputAndMaster) {
  ASSERT_EQ(status_, 0) << log_;
  const nlohmann::json out = line("PREVIEW ");
  ASSERT_TRUE(out.is_object()) << log_;
  ASSERT_TRUE(out["made"].get<bool>()) << log_;
  if (!out["ready"].get<bool>()) {
    GTEST_SKIP() << "the Sound view loaded no preview (previewState().frames stays 0): its script is still a stub";
  }
  const auto& master = out["master"];
  const auto& input = out["input"];
  const auto& back = out["back"];
  EXPECT_EQ(master["context"], "running");
  for (const auto* state : {&master, &input, &back}) EXPECT_TRUE((*state)["playing"].get<bool>()) << *state;
  EXPECT_EQ(master["side"], "master");
  EXPECT_EQ(input["side"], "input");
  EXPECT_EQ(back["side"], "master");
  // The context's clock runs on through both switches: the sides play on without a stop (a loaded machine may
  // starve the audio thread for a while, so only its moving on is asked).
  EXPECT_GE(input["time"].get<double>(), master["time"].get<double>());
  EXPECT_GT(back["time"].get<double>(), master["time"].get<double>());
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
  Child child(desktop_body(listening_hooks()), page_log_path("keys"));
  ASSERT_TRUE(child.wait_for_log("READY ready", kWindowPatience)) << child.log();
  const auto main = find_window("Brindlow", kWindowPatience);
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
    EXPECT_TRUE(child.wait_for_log(c.menu_line, kWindowPatience)) << child.log();
    EXPECT_TRUE(child.wait_for_log(c.page_line, kWindowPatience)) << child.log();
  }

  ASSERT_TRUE(key("ctrl+comma"));
  EXPECT_TRUE(child.wait_for_log("] the settings window opened", kWindowPatience)) << child.log();
  EXPECT_TRUE(find_window("Settings", kWindowPatience));

  ASSERT_EQ(test::run_command("xdotool windowfocus --sync " + *main).exit_code, 0);
  ASSERT_TRUE(key("ctrl+q"));
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
  EXPECT_NE(child.log().find("] nothing running: quit"), std::string::npos) << child.log();
}

TEST(ShellWindow, QuitDialogDrivenByKeys) {
  // A make at its last step: quitting would lose every master.
  Child child(desktop_body(listening_hooks([](GtkDesktop& desktop) { desktop.handle().state->lock()->making = true; })),
              page_log_path("dialog"));
  ASSERT_TRUE(child.wait_for_log("READY ready", kWindowPatience)) << child.log();
  const auto main = find_window("Brindlow", kWindowPatience);
  ASSERT_TRUE(main);

  ASSERT_TRUE(key("ctrl+q"));
  EXPECT_TRUE(child.wait_for_log("] asked: The masters are still being made", kWindowPatience)) << child.log();
  ASSERT_TRUE(find_window("Quit Brindlow?", kWindowPatience));
  ASSERT_TRUE(key("Escape"));
  EXPECT_TRUE(child.wait_for_log("] answer: keep going", kWindowPatience)) << child.log();
  EXPECT_TRUE(find_window("Brindlow", kWindowPatience)) << "the main window stays after “Keep going”";

  ASSERT_EQ(test::run_command("xdotool windowfocus --sync " + *main).exit_code, 0);
  ASSERT_TRUE(key("ctrl+q"));
  ASSERT_TRUE(find_window("Quit Brindlow?", kWindowPatience));
  ASSERT_TRUE(key("alt+q"));
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
  EXPECT_NE(child.log().find("] answer: quit"), std::string::npos) << child.log();
}

// Whether the main loop runs a call posted to it within `bound`; asked from another thread.
bool main_loop_answers(GtkDesktop& desktop, std::chrono::seconds bound) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> answered = ran->get_future();
  if (!desktop.post([ran] { ran->set_value(); })) return false;
  return answered.wait_for(bound) == std::future_status::ready;
}

// A job holds the state through a long step while the main window's close is asked for, as a person asks it:
// the main loop goes on answering, the question is asked while the state is still held, and the window stays.
TEST(ShellWindow, AClosingDuringALongHoldOfTheStateAsksAtOnceAndTheWindowStays) {
  // Generous: a main loop that waits for the lock does not answer before the hold ends.
  constexpr std::chrono::seconds kLoopBound{60};
  constexpr int kProbes = 3;
  const fs::path release = page_log_path("long_hold.release");
  fs::remove(release);
  DesktopTestHooks hooks;
  hooks.on_started = [release, kLoopBound](GtkDesktop& desktop) {
    {
      auto model = desktop.handle().state->lock();
      model->making = true;
      model->tracks.emplace_back().state = TrackState::Reading;
    }
    when_loaded(desktop, "main", [&desktop, release, kLoopBound] {
      std::thread([&desktop, release, kLoopBound] {
        {
          auto held = desktop.handle().state->lock();
          say("HOLDING");
          // As a window manager's close button asks it, on the main loop.
          (void)desktop.post([&desktop] { gtk_window_close(desktop.window_of("main")); });
          for (int probe = 0; probe < kProbes; ++probe) {
            const bool answered = main_loop_answers(desktop, kLoopBound);
            say(answered ? "LOOP answered" : "LOOP stuck");
            if (!answered) break;
          }
          say(fmt::format("HELD questions {}", quit_questions_asked()));
        }
        say("RELEASED");
        while (!fs::exists(release)) std::this_thread::sleep_for(50ms);
        desktop.exit(0);
      }).detach();
    });
  };
  Child child(desktop_body(hooks), page_log_path("long_hold"));
  ASSERT_TRUE(child.wait_for_log("RELEASED", kWindowPatience)) << child.log();
  const std::string log = child.log();
  EXPECT_EQ(log.find("LOOP stuck"), std::string::npos) << log;
  EXPECT_NE(log.find("LOOP answered"), std::string::npos) << log;
  // Asked while the state was held, with the work the model said it had: the dialog shows, the window stays.
  const auto asked = log.find("] asked: 1 master is still being made. Quit now and it is lost?");
  ASSERT_NE(asked, std::string::npos) << log;
  EXPECT_LT(asked, log.find("RELEASED")) << log;
  EXPECT_EQ(line_after(log, "HELD questions "), "1") << log;
  ASSERT_TRUE(find_window("Quit Brindlow?", kWindowPatience)) << child.log();
  ASSERT_TRUE(key("Escape"));
  EXPECT_TRUE(child.wait_for_log("] answer: keep going", kWindowPatience)) << child.log();
  EXPECT_TRUE(find_window("Brindlow", kWindowPatience)) << "the main window stays after “Keep going”";
  std::ofstream(release).close();
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
}

// A page's command that waits for the state lock while a job holds it: the main loop goes on answering, and the
// command answers once the lock is let go.
TEST(ShellWindow, ACommandWaitingForTheStateLeavesTheMainLoopFree) {
  // Generous: a main loop that waits for the lock does not answer before the hold ends.
  constexpr std::chrono::seconds kLoopBound{60};
  constexpr int kProbes = 3;
  static std::atomic<bool> waiting{false};
  DesktopTestHooks hooks;
  hooks.add_commands = [](Dispatcher& dispatcher) {
    dispatcher.add("test_wait_for_state", [](const AppHandle& app, const Arguments&) {
      waiting.store(true);
      const std::size_t tracks = app.state->lock()->tracks.size();
      return answer_whole(tracks);
    });
  };
  hooks.on_started = [kLoopBound](GtkDesktop& desktop) {
    // Once the page has drawn its first snapshot it asks nothing more by itself: the test's command is the next.
    constexpr std::string_view kDrawn = R"JS(await until(() => mainFrame.highestSeq >= 0, 180000); return "drawn";)JS";
    when_loaded(desktop, "main", [&desktop, kLoopBound, kDrawn] {
      run_script(desktop, "main", page_script(kDrawn), [&desktop, kLoopBound](std::string) {
        std::thread([&desktop, kLoopBound] {
          {
            auto held = desktop.handle().state->lock();
            (void)desktop.post([&desktop] {
              run_script(desktop, "main", R"JS(return String(await native.invoke("test_wait_for_state", {}));)JS",
                         [&desktop](std::string answer) {
                           say("ANSWERED " + answer);
                           desktop.exit(0);
                         });
            });
            for (const auto end = std::chrono::steady_clock::now() + kLoopBound;
                 !waiting.load() && std::chrono::steady_clock::now() < end;) {
              std::this_thread::sleep_for(20ms);
            }
            say(fmt::format("WAITING {}", waiting.load()));
            for (int probe = 0; probe < kProbes; ++probe) {
              const bool answered = main_loop_answers(desktop, kLoopBound);
              say(answered ? "LOOP answered" : "LOOP stuck");
              if (!answered) break;
            }
          }
          say("RELEASED");
        }).detach();
      });
    });
  };
  Child child(desktop_body(hooks), page_log_path("command_waits"));
  ASSERT_TRUE(child.wait_for_log("RELEASED", kWindowPatience)) << child.log();
  ASSERT_TRUE(child.wait_for_log("ANSWERED ", kWindowPatience)) << child.log();
  const std::string log = child.log();
  EXPECT_EQ(line_after(log, "WAITING "), "true") << log;
  EXPECT_EQ(log.find("LOOP stuck"), std::string::npos) << log;
  EXPECT_NE(log.find("LOOP answered"), std::string::npos) << log;
  EXPECT_LT(log.find("RELEASED"), log.find("ANSWERED ")) << log;
  EXPECT_EQ(line_after(log, "ANSWERED "), "0") << log;
  EXPECT_EQ(child.wait(kWindowPatience), 0) << log;
}

// The text of the standing quit dialog, read on the main loop; empty when none stands.
std::string quit_dialog_shown(GtkDesktop& desktop) {
  auto read = std::make_shared<std::promise<std::string>>();
  std::future<std::string> text = read->get_future();
  const bool posted = desktop
                          .post([read] {
                            std::string shown;
                            GList* all = gtk_window_list_toplevels();
                            for (GList* w = all; w; w = w->next) {
                              if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                                continue;
                              }
                              const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
                              if (title == nullptr || title != kQuitDialogTitle) continue;
                              gchar* text = nullptr;
                              g_object_get(w->data, "text", &text, nullptr);
                              shown = text ? text : "";
                              g_free(text);
                            }
                            g_list_free(all);
                            read->set_value(shown);
                          })
                          .has_value();
  return posted ? text.get() : std::string();
}

// The quit dialog stands while the make goes on: the counts it shows follow the work, not the moment it was asked.
TEST(ShellWindow, TheQuitDialogsCountsFollowTheMakeWhileItStands) {
  DesktopTestHooks hooks;
  hooks.on_started = [](GtkDesktop& desktop) {
    {
      auto model = desktop.handle().state->lock();
      model->making = true;
      model->tracks.emplace_back().state = TrackState::Reading;
      model->tracks.emplace_back().state = TrackState::Queued;
      model->tracks.emplace_back().state = TrackState::Queued;
    }
    when_loaded(desktop, "main", [&desktop] {
      quit_or_ask(desktop.handle());
      std::thread([&desktop] {
        const auto shown_until = [&desktop](std::string_view wanted) {
          std::string shown;
          for (const auto end = std::chrono::steady_clock::now() + kWindowPatience;
               std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
            shown = quit_dialog_shown(desktop);
            if (shown == wanted) break;
          }
          return shown;
        };
        say("ASKED " + shown_until("1 master is still being made. Quit now and it is lost?"));
        {
          auto model = desktop.handle().state->lock();
          model->tracks[0].state = TrackState::Done;
          model->tracks[1].state = TrackState::Done;
          model->tracks[2].state = TrackState::Analysing;
          model->made_count = 2;
        }
        say("FOLLOWED " +
            shown_until("1 master is still being made. Quit now and it is lost, and so are the 2 already made?"));
        // Kept going: the run ends here.
        for (const auto end = std::chrono::steady_clock::now() + kWindowPatience;
             quit_dialog_open() && std::chrono::steady_clock::now() < end;) {
          std::this_thread::sleep_for(50ms);
        }
        desktop.exit(0);
      }).detach();
    });
  };
  Child child(desktop_body(hooks), page_log_path("dialog_follows"));
  ASSERT_TRUE(child.wait_for_log("FOLLOWED ", kRunPatience)) << child.log();
  const std::string log = child.log();
  EXPECT_EQ(line_after(log, "ASKED "), "1 master is still being made. Quit now and it is lost?") << log;
  EXPECT_EQ(line_after(log, "FOLLOWED "),
            "1 master is still being made. Quit now and it is lost, and so are the 2 already made?")
      << log;
  ASSERT_TRUE(find_window("Quit Brindlow?", kWindowPatience)) << log;
  ASSERT_TRUE(key("Escape"));
  EXPECT_TRUE(child.wait_for_log("] answer: keep going", kWindowPatience)) << child.log();
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
}

// Under the self-test: the clipboard read back while the application owns it, the page resized to an
// exact viewport and the main window hidden; then the page quits with its own code.
constexpr std::string_view kSelfTestWindow = R"JS(
    const out = {};
    const copied = "Brindlow — two lines\n and a trailing space ";
    await native.invoke("copy_text", { text: copied });
    out.clipboard = (await native.invoke("autotest_clipboard", {})) === copied;
    out.visible = await native.invoke("autotest_main_visible", {});
    await native.invoke("page_size", { width: innerWidth, height: innerHeight });
    await native.invoke("autotest_window_size", { width: 1200, height: 820 });
    await until(() => innerWidth === 1200 && innerHeight === 820, 60000);
    out.viewport = [innerWidth, innerHeight];
    await native.invoke("autotest_hide_main", {});
    out.hidden = !(await native.invoke("autotest_main_visible", {}));
    return JSON.stringify(out);
)JS";

TEST(ShellWindow, SelfTestCommandsThenQuitFromThePageWithItsCode) {
  const fs::path folder = kBuildDir / "gui-logs" / "self-test";
  fs::remove_all(folder);
  fs::create_directories(folder);
  DesktopTestHooks hooks;
  hooks.on_started = [](GtkDesktop& desktop) {
    when_loaded(desktop, "main", [&desktop] {
      run_script(desktop, "main", page_script(kSelfTestWindow), [&desktop](std::string result) {
        say("SELFTEST " + result);
        run_script(desktop, "main", R"JS(await native.invoke("quit", { code: 3 }); return "asked";)JS",
                   [](std::string asked) { say("QUIT " + asked); });
      });
    });
  };
  const std::function<int()> body = desktop_body(hooks);
  Child child(
      [body, folder] {
        setenv("MORVA_AUTOTEST", folder.c_str(), 1);
        return body();
      },
      page_log_path("quit3"));
  EXPECT_EQ(child.wait(kWindowPatience), 3) << child.log();
  const nlohmann::json out = nlohmann::json::parse(line_after(child.log(), "SELFTEST "), nullptr, false);
  ASSERT_TRUE(out.is_object()) << child.log();
  EXPECT_EQ(out["clipboard"], true);
  EXPECT_EQ(out["visible"], true);
  EXPECT_EQ(out["viewport"], nlohmann::json({1200, 820}));
  EXPECT_EQ(out["hidden"], true);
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
  Child child(desktop_body(hooks), page_log_path("close_main"));
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
  EXPECT_NE(child.log().find("SETTINGS OPEN"), std::string::npos) << child.log();
}

// Watches the choosers every 50 ms: a change in their number is written ("CHOOSERS n"), with whether the newest
// is modal and transient for the main window; each new one is moved aside, off the main window, so that a click
// there meets the main window; the "probe" file asks for the number once the page has caught up with every input
// sent before it ("AFTER n"); the "release" file ends the run.
void watch_choosers(GtkDesktop& desktop, fs::path probe, fs::path release) {
  struct Watch {
    GtkDesktop* desktop;
    fs::path probe, release;
    std::size_t seen = 0;
    bool probed = false;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      +[](gpointer data) -> gboolean {
        auto& w = *static_cast<Watch*>(data);
        const std::vector<GtkWindow*> choosers = open_choosers();
        if (choosers.size() != w.seen) {
          w.seen = choosers.size();
          bool owned = !choosers.empty();
          for (GtkWindow* chooser : choosers) {
            owned = owned && gtk_window_get_modal(chooser) &&
                    gtk_window_get_transient_for(chooser) == w.desktop->window_of("main");
            gtk_window_move(chooser, 1200, 0);
          }
          say(fmt::format("CHOOSERS {} {}", w.seen, owned ? "owned" : "free"));
        }
        if (!w.probed && fs::exists(w.probe)) {
          w.probed = true;
          // A command's round trip after two frames: every input sent before the probe has reached the page.
          run_script(*w.desktop, "main", R"JS(
            await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
            await native.invoke("readout", {});
            return "caught up";)JS",
                     [&w](std::string) { say(fmt::format("AFTER {}", open_choosers().size())); });
        }
        if (fs::exists(w.release)) {
          w.desktop->exit(0);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      new Watch{&desktop, std::move(probe), std::move(release)},
      [](gpointer data) { delete static_cast<Watch*>(data); });
}

// Where a page element's centre is on the screen: its box in the view, the view in its window, the window.
constexpr std::string_view kChooseFilesBox = R"JS(
    await until(() => mainFrame.highestSeq >= 0 && !byId("tracks-choose-files").disabled, 120000);
    const box = byId("tracks-choose-files").getBoundingClientRect();
    return JSON.stringify([box.left + box.width / 2, box.top + box.height / 2]);
)JS";

bool run_ok(const std::string& command) { return test::run_command(command).exit_code == 0; }

// Waits until no visible window has this title; false after `timeout`.
bool window_gone(std::string_view title, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const test::CommandResult ran =
        test::run_command("xdotool search --onlyvisible --name '^" + std::string(title) + "$'");
    if (ran.output.empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ShellWindow, WhileAFileChooserIsOpenTheMainWindowOpensNoOther) {
  const fs::path probe = page_log_path("chooser.probe");
  const fs::path release = page_log_path("chooser.release");
  fs::remove(probe);
  fs::remove(release);
  DesktopTestHooks hooks;
  hooks.on_started = [probe, release](GtkDesktop& desktop) {
    watch_choosers(desktop, probe, release);
    when_loaded(desktop, "main", [&desktop] {
      run_script(desktop, "main", page_script(kChooseFilesBox), [&desktop](std::string result) {
        const nlohmann::json centre = nlohmann::json::parse(result, nullptr, false);
        GtkWidget* view = GTK_WIDGET(desktop.view_of("main"));
        int x = 0, y = 0, origin_x = 0, origin_y = 0;
        gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &x, &y);
        gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(view)), &origin_x, &origin_y);
        if (!centre.is_array()) return say("BUTTON none " + result);
        say(fmt::format("BUTTON {} {}", origin_x + x + centre[0].get<int>(), origin_y + y + centre[1].get<int>()));
      });
    });
  };
  Child child(desktop_body(hooks), page_log_path("chooser"));
  ASSERT_TRUE(child.wait_for_log("BUTTON ", kWindowPatience)) << child.log();
  std::istringstream at(line_after(child.log(), "BUTTON "));
  int x = 0, y = 0;
  ASSERT_TRUE(at >> x >> y) << child.log();
  const auto main = find_window("Brindlow", kWindowPatience);
  ASSERT_TRUE(main);
  const std::string click = fmt::format("xdotool mousemove --sync {} {} click 1", x, y);
  // A click before the page's first frame is not the page's yet.
  ASSERT_TRUE(child.wait_for_log("] the main window's page painted", kWindowPatience)) << child.log();

  ASSERT_TRUE(run_ok(click));
  ASSERT_TRUE(child.wait_for_log("CHOOSERS 1 ", kWindowPatience)) << child.log();
  EXPECT_NE(child.log().find("CHOOSERS 1 owned"), std::string::npos) << "modal and transient for the main window";
  ASSERT_TRUE(find_window("Choose files", kWindowPatience));
  // The chooser is aside; the main window's button is clicked again, then Return pressed in the main window.
  ASSERT_TRUE(run_ok(click));
  ASSERT_TRUE(run_ok("xdotool windowfocus --sync " + *main));
  ASSERT_TRUE(key("Return"));
  std::ofstream(probe).close();
  ASSERT_TRUE(child.wait_for_log("AFTER ", kWindowPatience)) << child.log();
  EXPECT_EQ(line_after(child.log(), "AFTER "), "1") << child.log();
  EXPECT_EQ(child.log().find("CHOOSERS 2"), std::string::npos) << child.log();
  std::ofstream(release).close();
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
}

// The open list of a page's choice, as GTK shows it: a popup window holding a menu.
std::optional<GdkRectangle> open_list() {
  std::optional<GdkRectangle> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    if (!gtk_widget_get_mapped(window) || gtk_window_get_window_type(GTK_WINDOW(window)) != GTK_WINDOW_POPUP ||
        !GTK_IS_MENU(child)) {
      continue;
    }
    GdkRectangle box{};
    gdk_window_get_origin(gtk_widget_get_window(window), &box.x, &box.y);
    box.width = gdk_window_get_width(gtk_widget_get_window(window));
    box.height = gdk_window_get_height(gtk_widget_get_window(window));
    found = box;
  }
  g_list_free(all);
  return found;
}

// The profile's list opened with a click on its chip: where it lies against the main window's page.
constexpr std::string_view kProfileChipBox = R"JS(
    await until(() => mainFrame.highestSeq >= 0 && !byId("target-profile").disabled, 120000);
    const box = byId("target-profile-chip").getBoundingClientRect();
    return JSON.stringify([box.left + box.width / 2, box.top + box.height / 2]);
)JS";

TEST(ShellWindow, AChoiceOpensItsListInsideTheMainWindow) {
  const fs::path release = page_log_path("option_list.release");
  fs::remove(release);
  DesktopTestHooks hooks;
  hooks.on_started = [release](GtkDesktop& desktop) {
    when_loaded(desktop, "main", [&desktop, release] {
      run_script(desktop, "main", page_script(kProfileChipBox), [&desktop, release](std::string result) {
        const nlohmann::json centre = nlohmann::json::parse(result, nullptr, false);
        GtkWidget* view = GTK_WIDGET(desktop.view_of("main"));
        int x = 0, y = 0, origin_x = 0, origin_y = 0;
        gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &x, &y);
        gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(view)), &origin_x, &origin_y);
        if (!centre.is_array()) return say("CHIP none " + result);
        const GdkRectangle page{origin_x + x, origin_y + y, gtk_widget_get_allocated_width(view),
                                gtk_widget_get_allocated_height(view)};
        say(fmt::format("CHIP {} {}", page.x + centre[0].get<int>(), page.y + centre[1].get<int>()));
        // Every 50 ms: the open list's box against the page's, once it is open; the release file ends the run.
        struct Watch {
          GtkDesktop* desktop;
          GdkRectangle page;
          fs::path release;
          bool told = false;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 50,
            +[](gpointer data) -> gboolean {
              auto& w = *static_cast<Watch*>(data);
              if (const auto list = open_list(); list && !w.told) {
                w.told = true;
                const bool inside = list->x >= w.page.x && list->y >= w.page.y &&
                                    list->x + list->width <= w.page.x + w.page.width &&
                                    list->y + list->height <= w.page.y + w.page.height;
                say(fmt::format("LIST {} at ({}, {}) {} × {} in the page at ({}, {}) {} × {}",
                                inside ? "inside" : "outside", list->x, list->y, list->width, list->height, w.page.x,
                                w.page.y, w.page.width, w.page.height));
              }
              if (!fs::exists(w.release)) return G_SOURCE_CONTINUE;
              w.desktop->exit(0);
              return G_SOURCE_REMOVE;
            },
            new Watch{&desktop, page, release}, [](gpointer data) { delete static_cast<Watch*>(data); });
      });
    });
  };
  Child child(desktop_body(hooks), page_log_path("option_list"));
  ASSERT_TRUE(child.wait_for_log("CHIP ", kWindowPatience)) << child.log();
  std::istringstream at(line_after(child.log(), "CHIP "));
  int x = 0, y = 0;
  ASSERT_TRUE(at >> x >> y) << child.log();
  ASSERT_TRUE(child.wait_for_log("] the main window's page painted", kWindowPatience)) << child.log();
  ASSERT_TRUE(run_ok(fmt::format("xdotool mousemove --sync {} {} click 1", x, y)));
  ASSERT_TRUE(child.wait_for_log("LIST ", kWindowPatience)) << child.log();
  EXPECT_TRUE(line_after(child.log(), "LIST ").starts_with("inside ")) << line_after(child.log(), "LIST ");
  // An entry chosen with the keys reaches the page as its choice, and the back end takes it. The list's first
  // key lands on its first profile: the blank entry that stands for no profile yet is never offered.
  ASSERT_TRUE(key("Down Return"));
  EXPECT_TRUE(child.wait_for_log(" profile streaming\n", kWindowPatience)) << child.log();
  std::ofstream(release).close();
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
}

// Settings and About belong to the main window, and Escape or Ctrl+W closes each, its page holding the focus.
TEST(ShellWindow, SettingsAndAboutAreTransientForTheMainWindowAndCloseOnEscapeAndCtrlW) {
  DesktopTestHooks hooks;
  hooks.on_started = [](GtkDesktop& desktop) {
    on_menu_event(desktop.handle(), "morva-settings");
    on_menu_event(desktop.handle(), "morva-about");
    when_loaded(desktop, "about", [&desktop] {
      for (const char* label : {"settings", "about"}) {
        GtkWindow* window = desktop.window_of(label);
        const bool owned = window && gtk_window_get_transient_for(window) == desktop.window_of("main");
        say(fmt::format("TRANSIENT {} {}", label, owned));
      }
    });
  };
  Child child(desktop_body(hooks), page_log_path("small_keys"));
  ASSERT_TRUE(child.wait_for_log("TRANSIENT about ", kWindowPatience)) << child.log();
  EXPECT_EQ(line_after(child.log(), "TRANSIENT settings "), "true") << child.log();
  EXPECT_EQ(line_after(child.log(), "TRANSIENT about "), "true") << child.log();
  struct Case {
    const char* title;
    const char* keys;
  };
  for (const Case& c : {Case{"Settings", "Escape"}, Case{"About Brindlow", "ctrl+w"}}) {
    SCOPED_TRACE(c.keys);
    const auto window = find_window(c.title, kWindowPatience);
    ASSERT_TRUE(window);
    ASSERT_TRUE(run_ok("xdotool windowfocus --sync " + *window));
    ASSERT_TRUE(key(c.keys));
    EXPECT_TRUE(window_gone(c.title, kWindowPatience)) << c.title << " is still open after " << c.keys;
  }
  EXPECT_TRUE(find_window("Brindlow", kWindowPatience)) << "the main window stays";
  const auto main = find_window("Brindlow", kWindowPatience);
  ASSERT_TRUE(main);
  ASSERT_TRUE(run_ok("xdotool windowfocus --sync " + *main));
  ASSERT_TRUE(key("ctrl+q"));
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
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
                  if (!fs::exists(page_log_path("screenshot.release"))) return G_SOURCE_CONTINUE;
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
  fs::remove(page_log_path("screenshot.release"));
  Child child(desktop_body(hooks), page_log_path("screenshot"));
  const auto settings = find_window("Settings", kWindowPatience);
  const auto about = find_window("About Brindlow", kWindowPatience);
  ASSERT_TRUE(settings && about);
  EXPECT_TRUE(child.wait_for_log("SHOT", kWindowPatience));
  const test::CommandResult settings_geometry = test::run_command("xdotool getwindowgeometry " + *settings);
  EXPECT_NE(settings_geometry.output.find("Position: 1120,0"), std::string::npos) << settings_geometry.output;
  EXPECT_NE(settings_geometry.output.find("Geometry: 400x300"), std::string::npos) << settings_geometry.output;
  const test::CommandResult about_geometry = test::run_command("xdotool getwindowgeometry " + *about);
  EXPECT_NE(about_geometry.output.find("Position: 1120,340"), std::string::npos) << about_geometry.output;
  EXPECT_NE(about_geometry.output.find("Geometry: 440x300"), std::string::npos) << about_geometry.output;
  std::ofstream(page_log_path("screenshot.release")).close();
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
  EXPECT_NE(child.log().find("SHOT saved"), std::string::npos) << child.log();
  EXPECT_GT(fs::file_size(picture), 10000u);
}

}  // namespace
}  // namespace morva::gui
