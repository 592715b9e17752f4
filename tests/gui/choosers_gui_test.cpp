// The file and folder choosers as a person uses them from the main window: their titles, the folder they open
// on, and closes that leave GTK nothing to complain about.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "support/app_run.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva::gui {
namespace {

namespace fs = std::filesystem;

std::size_t occurrences(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// The chooser on the screen, once it is mapped with its buttons laid out: its title, the folder it shows
// ("none" when it shows none, as on "Recent"), and where its two buttons' centres are on the screen.
struct ShownChooser {
  std::string title;
  std::string folder;
  std::string buttons;  // "cancel x y accept x y"
  bool of_folders = false;
};
std::optional<ShownChooser> shown_chooser() {
  std::optional<ShownChooser> found;
  for (GtkWindow* window : open_choosers()) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(window))) continue;
    ShownChooser shown;
    shown.title = gtk_window_get_title(window);
    shown.of_folders = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(window)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(window));
    shown.folder = folder ? folder : "none";
    g_free(folder);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &ox, &oy);
    bool laid_out = true;
    for (const auto& [name, response] :
         {std::pair{"cancel", GTK_RESPONSE_CANCEL}, std::pair{"accept", GTK_RESPONSE_ACCEPT}}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(window), response);
      int x = 0, y = 0;
      laid_out =
          laid_out && button && gtk_widget_get_mapped(button) && gtk_widget_get_allocated_width(button) > 1 &&
          gtk_widget_translate_coordinates(button, GTK_WIDGET(window), gtk_widget_get_allocated_width(button) / 2,
                                           gtk_widget_get_allocated_height(button) / 2, &x, &y);
      shown.buttons += fmt::format("{} {} {} ", name, ox + x, oy + y);
    }
    if (laid_out) found = shown;
  }
  return found;
}

// In the application: every 50 ms, a chooser that has just shown is written ("CHOOSER title | folder"); a
// "step" file holding a picker's options opens the picker from the page, whose answer is written ("PICKED
// answer"); the "release" file ends the run.
constexpr guint kLookMs = 50;
// Looks, 5 s in all, before a folder chooser is told as opening on no folder.
constexpr int kLooksForAFolder = 100;

void drive_choosers(GtkDesktop& desktop, fs::path step, fs::path release) {
  struct Drive {
    GtkDesktop* desktop;
    fs::path step, release;
    bool shown = false;
    int looks = 0;  // how often the chooser shown now was seen without its folder
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kLookMs,
      +[](gpointer data) -> gboolean {
        auto& d = *static_cast<Drive*>(data);
        const auto chooser = shown_chooser();
        if (!chooser) {
          d.shown = false;
          d.looks = 0;
        } else if (!d.shown && (!chooser->of_folders || chooser->folder != "none" || ++d.looks >= kLooksForAFolder)) {
          // GTK learns a folder set on a folder chooser a moment after it shows: one that opens on none is told
          // once it has had time to learn its folder.
          d.shown = true;
          say(fmt::format("CHOOSER {} | {}\nBUTTONS {}", chooser->title, chooser->folder, chooser->buttons));
        }
        if (fs::exists(d.step)) {
          const std::string options = test::file_text(d.step);
          fs::remove(d.step);
          run_script(*d.desktop, "main",
                     fmt::format("return JSON.stringify(await native.pick({}));", options.empty() ? "{}" : options),
                     [](std::string answer) { say("PICKED " + answer); });
        }
        if (!fs::exists(d.release)) return G_SOURCE_CONTINUE;
        d.desktop->exit(0);
        return G_SOURCE_REMOVE;
      },
      new Drive{&desktop, std::move(step), std::move(release)},
      [](gpointer data) { delete static_cast<Drive*>(data); });
}

// Waits until the log holds `count` lines with `marker`.
bool wait_for_count(const Child& child, std::string_view marker, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + kWindowPatience;
  while (occurrences(child.log(), marker) < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The rest of the line after the `n`th (from 0) `marker`.
std::string nth_line_after(const std::string& log, std::string_view marker, std::size_t n) {
  std::size_t at = log.find(marker);
  for (std::size_t k = 0; k < n && at != std::string::npos; ++k) at = log.find(marker, at + marker.size());
  return at == std::string::npos ? std::string() : line_after(log.substr(at), marker);
}

bool run_ok(const std::string& command) { return test::run_command(command).exit_code == 0; }

// The keys go to the chooser with this title.
bool keys_to(const std::string& title, const std::string& keys) {
  const auto window = find_window(title, kWindowPatience);
  return window && run_ok("xdotool windowfocus --sync " + *window) &&
         run_ok("xdotool key --clearmodifiers --delay 50 " + keys);
}

// A path typed into the chooser, then Return when asked: the chooser takes it as its answer.
bool type_path(const std::string& title, const fs::path& path, bool then_return) {
  const auto window = find_window(title, kWindowPatience);
  return window && run_ok("xdotool windowfocus --sync " + *window) &&
         run_ok(fmt::format("xdotool type --clearmodifiers --delay 30 '{}'", path.string())) &&
         (!then_return || run_ok("xdotool key --clearmodifiers --delay 50 Return"));
}

TEST(Choosers, TitledForWhatTheyChooseTheFolderChooserOpensOnTheLastFolderAndNoCloseWarns) {
  const fs::path folder = page_log_path("choosers").parent_path() / "chooser folder";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path mix = folder / "a mix.wav";
  test::write_mix_wav(mix, 44100.0, 1.0, 3, 0.3, 0.2);
  const fs::path step = page_log_path("choosers.step");
  const fs::path release = page_log_path("choosers.release");
  fs::remove(step);
  fs::remove(release);
  DesktopTestHooks hooks;
  hooks.on_started = [step, release](GtkDesktop& desktop) {
    when_loaded(desktop, "main", [&desktop, step, release] {
      say("LOADED");
      drive_choosers(desktop, step, release);
    });
  };
  Child child(desktop_body(hooks), page_log_path("choosers"));
  ASSERT_TRUE(child.wait_for_log("LOADED", kPageBound)) << child.log();

  // Each chooser as the pages open it, and how the person ends it.
  enum class End { escape, typed_return, click_cancel, typed_click };
  struct Case {
    std::string options;
    End end;
    std::optional<fs::path> typed;                          // the path typed into the chooser, its answer
    std::string shown;                                      // its title, and the folder it opens on
    std::optional<fs::path> removed_before = std::nullopt;  // a folder removed just before it opens
  };
  const std::string audio = R"("filters": [{"name": "audio files", "extensions": ["wav", "flac"]}])";
  const std::string files = fmt::format(R"({{"multiple": true, {}}})", audio);
  const std::string file = fmt::format(R"({{"multiple": false, {}}})", audio);
  const std::string a_folder = R"({"directory": true, "multiple": false})";
  const std::string folders = R"({"directory": true, "multiple": true})";
  const std::string chosen = folder.string();
  const fs::path gone = folder.parent_path() / "gone folder";
  fs::remove_all(gone);
  fs::create_directories(gone);
  const Case cases[] = {
      {files, End::escape, std::nullopt, "Choose files | none"},
      {a_folder, End::typed_return, folder, "Choose a folder | none"},
      {a_folder, End::click_cancel, std::nullopt, "Choose a folder | " + chosen},
      {file, End::typed_click, mix, "Choose a file | none"},
      {folders, End::click_cancel, std::nullopt, "Choose folders | " + chosen},
      {files, End::typed_click, mix, "Choose files | none"},
      // The folder chosen last is removed: the next folder choosers open where GTK opens them.
      {a_folder, End::typed_return, gone, "Choose a folder | " + chosen},
      {a_folder, End::click_cancel, std::nullopt, "Choose a folder | none", gone},
      {folders, End::escape, std::nullopt, "Choose folders | none"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.options);
    if (c.removed_before) fs::remove_all(*c.removed_before);
    std::ofstream(step) << c.options;
    ASSERT_TRUE(wait_for_count(child, "BUTTONS ", i + 1)) << child.log();
    const std::string shown = nth_line_after(child.log(), "CHOOSER ", i);
    EXPECT_EQ(shown, c.shown);
    const std::string title = shown.substr(0, shown.find(" | "));
    std::istringstream buttons(nth_line_after(child.log(), "BUTTONS ", i));
    std::string word;
    int cancel_x = 0, cancel_y = 0, accept_x = 0, accept_y = 0;
    buttons >> word >> cancel_x >> cancel_y >> word >> accept_x >> accept_y;
    switch (c.end) {
      case End::escape:
        ASSERT_TRUE(keys_to(title, "Escape"));
        break;
      case End::typed_return:
        ASSERT_TRUE(type_path(title, *c.typed, true));
        break;
      case End::click_cancel:
        ASSERT_TRUE(run_ok(fmt::format("xdotool mousemove --sync {} {} click 1", cancel_x, cancel_y)));
        break;
      case End::typed_click:
        ASSERT_TRUE(type_path(title, *c.typed, false));
        ASSERT_TRUE(run_ok(fmt::format("xdotool mousemove --sync {} {} click 1", accept_x, accept_y)));
        break;
    }
    ASSERT_TRUE(wait_for_count(child, "PICKED ", i + 1)) << child.log();
    std::string wanted = "null";
    if (c.typed) {
      const nlohmann::json path = c.typed->string();
      wanted = (c.options == files ? nlohmann::json::array({path}) : path).dump();
    }
    EXPECT_EQ(nth_line_after(child.log(), "PICKED ", i), wanted);
  }
  std::ofstream(release).close();
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
  // GTK says nothing of an event sent to a widget not ready for it, whichever way a chooser was used.
  EXPECT_EQ(child.log().find("Gtk-CRITICAL"), std::string::npos) << child.log();
}

}  // namespace
}  // namespace morva::gui
