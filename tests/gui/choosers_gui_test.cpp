// The file and folder choosers as a person uses them from the main window: their titles, the folder they open
// on, and closes that leave GTK nothing to complain about.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
// Looks, 5 s in all, before a chooser is told as opening on no folder.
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
        } else if (!d.shown && (chooser->folder != "none" || ++d.looks >= kLooksForAFolder)) {
          // GTK learns the folder a chooser opens on a moment after it shows: one that opens on none is told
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
  // A chooser with no folder of its own opens on the working folder, never on "Recent".
  const std::string working = fs::current_path().string();
  const Case cases[] = {
      {files, End::escape, std::nullopt, "Choose files | " + working},
      {a_folder, End::typed_return, folder, "Choose a folder | " + working},
      {a_folder, End::click_cancel, std::nullopt, "Choose a folder | " + chosen},
      {file, End::typed_click, mix, "Choose a file | " + working},
      {folders, End::click_cancel, std::nullopt, "Choose folders | " + chosen},
      {files, End::typed_click, mix, "Choose files | " + working},
      // The folder chosen last is removed: the next folder choosers open where GTK opens them.
      {a_folder, End::typed_return, gone, "Choose a folder | " + chosen},
      {a_folder, End::click_cancel, std::nullopt, "Choose a folder | " + working, gone},
      {folders, End::escape, std::nullopt, "Choose folders | " + working},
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

// The chooser's list as the person sees it: the folder it shows ("none" on "Recent"), how many rows it holds,
// whether the location entry has the keys, and where on the screen its first rows and its Cancel button are.
struct ShownList {
  std::string folder;
  int rows = 0;
  bool typing = false;
  std::vector<std::pair<int, int>> row_centres;  // the first three rows that are laid out
  std::pair<int, int> cancel{-1, -1};
};

// The first widget of `type` under `widget`, itself included.
GtkWidget* first_of_type(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) {
    found = first_of_type(GTK_WIDGET(child->data), type);
  }
  g_list_free(children);
  return found;
}

// Where the centre of `widget` (or a point in it) is on the screen, when it is mapped.
std::optional<std::pair<int, int>> on_screen(GtkWidget* widget, GtkWindow* window, int x, int y) {
  if (!widget || !gtk_widget_get_mapped(widget)) return std::nullopt;
  int ox = 0, oy = 0, wx = 0, wy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &ox, &oy);
  if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(window), x, y, &wx, &wy)) return std::nullopt;
  return std::pair{ox + wx, oy + wy};
}

// The list of the chooser on the screen, once its list and its buttons are laid out.
std::optional<std::string> shown_list() {
  for (GtkWindow* window : open_choosers()) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(window))) continue;
    GtkWidget* tree = first_of_type(GTK_WIDGET(window), GTK_TYPE_TREE_VIEW);
    GtkWidget* cancel_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
    const auto cancel = cancel_button
                            ? on_screen(cancel_button, window, gtk_widget_get_allocated_width(cancel_button) / 2,
                                        gtk_widget_get_allocated_height(cancel_button) / 2)
                            : std::nullopt;
    constexpr int kLaidOut = 1;  // px: a widget not yet laid out is 1 px wide
    if (!tree || !cancel || !gtk_widget_get_mapped(tree) || gtk_widget_get_allocated_width(cancel_button) <= kLaidOut) {
      continue;
    }
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(tree));
    const int rows = model ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
    std::string centres;
    constexpr int kRowsTold = 3;
    constexpr int kIntoTheName = 60;  // px into a row from the list's left edge: on the name
    for (int row = 0; row < std::min(rows, kRowsTold); ++row) {
      GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
      GdkRectangle area{};
      gtk_tree_view_get_cell_area(GTK_TREE_VIEW(tree), path, nullptr, &area);
      gtk_tree_path_free(path);
      if (area.height <= 0) break;
      int x = 0, y = 0;
      gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(tree), kIntoTheName, area.y + area.height / 2, &x,
                                                        &y);
      const auto centre = on_screen(tree, window, x, y);
      if (!centre) break;
      centres += fmt::format(" {} {}", centre->first, centre->second);
    }
    GFile* folder = gtk_file_chooser_get_current_folder_file(GTK_FILE_CHOOSER(window));
    gchar* folder_path = folder ? g_file_get_path(folder) : nullptr;
    const std::string shown_folder = folder_path ? folder_path : "none";
    g_free(folder_path);
    if (folder) g_object_unref(folder);
    GtkWidget* focus = gtk_window_get_focus(window);
    const bool typing = focus && GTK_IS_ENTRY(focus) && gtk_widget_get_visible(focus);
    return fmt::format("VIEW {} | rows {} | typing {} | cancel {} {} | at{}", shown_folder, rows, typing ? "yes" : "no",
                       cancel->first, cancel->second, centres);
  }
  return std::nullopt;
}

std::optional<ShownList> parse_view(const std::string& line) {
  ShownList shown;
  const auto rows_at = line.find(" | rows ");
  if (rows_at == std::string::npos) return std::nullopt;
  shown.folder = line.substr(0, rows_at);
  std::istringstream rest(line.substr(rows_at));
  std::string bar, word, typing;
  rest >> bar >> word >> shown.rows >> bar >> word >> typing >> bar >> word >> shown.cancel.first >>
      shown.cancel.second >> bar >> word;
  if (!rest) return std::nullopt;
  shown.typing = typing == "yes";
  int x = 0, y = 0;
  while (rest >> x >> y) shown.row_centres.emplace_back(x, y);
  return shown;
}

// In the application: every 50 ms the chooser's list is written each time it changes ("VIEW …"); a "step"
// file holding a picker's options opens the picker from the page, whose answer is written ("PICKED
// answer"); the "release" file ends the run.
void watch_lists(GtkDesktop& desktop, fs::path step, fs::path release) {
  struct Watch {
    GtkDesktop* desktop;
    fs::path step, release;
    std::string told;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kLookMs,
      +[](gpointer data) -> gboolean {
        auto& w = *static_cast<Watch*>(data);
        const std::string now = shown_list().value_or("VIEW closed");
        if (now != w.told) {
          w.told = now;
          say(now);
        }
        if (fs::exists(w.step)) {
          const std::string options = test::file_text(w.step);
          fs::remove(w.step);
          run_script(*w.desktop, "main", fmt::format("return JSON.stringify(await native.pick({}));", options),
                     [](std::string answer) { say("PICKED " + answer); });
        }
        if (!fs::exists(w.release)) return G_SOURCE_CONTINUE;
        w.desktop->exit(0);
        return G_SOURCE_REMOVE;
      },
      new Watch{&desktop, std::move(step), std::move(release), {}},
      [](gpointer data) { delete static_cast<Watch*>(data); });
}

// What GTK writes when it finds itself in a state it cannot handle.
bool gtk_complained(const std::string& log) {
  return log.find("Gtk-CRITICAL") != std::string::npos || log.find("Gtk:ERROR") != std::string::npos;
}

// Waits until the chooser's list, as it was when the log had `from` characters or as it became since, is one
// `wanted` accepts ("VIEW closed" is none). Gives up at once when GTK has complained, so that a chooser gone
// wrong fails the test without a long wait.
std::optional<ShownList> wait_for_list(const Child& child, std::size_t from,
                                       const std::function<bool(const ShownList&)>& wanted) {
  const auto end = std::chrono::steady_clock::now() + kWindowPatience;
  for (;;) {
    const std::string log = child.log();
    std::size_t at = from == 0 ? std::string::npos : log.rfind("VIEW ", from - 1);
    if (at == std::string::npos) at = log.find("VIEW ", from);
    for (; at != std::string::npos; at = log.find("VIEW ", at + 1)) {
      const auto shown = parse_view(line_after(log.substr(at), "VIEW "));
      if (shown && wanted(*shown)) return shown;
    }
    if (gtk_complained(log) || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Waits until the last list written is "VIEW closed": no chooser is on the screen.
bool wait_until_closed(const Child& child) {
  const auto end = std::chrono::steady_clock::now() + kWindowPatience;
  for (;;) {
    const std::string log = child.log();
    const std::size_t last = log.rfind("VIEW ");
    if (last != std::string::npos && line_after(log.substr(last), "VIEW ") == "closed") return true;
    if (gtk_complained(log) || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool click_at(std::pair<int, int> where) {
  return run_ok(fmt::format("xdotool mousemove --sync {} {} click 1", where.first, where.second));
}

// The application with a home of its own, working in it.
std::function<int()> desktop_body_at_home(DesktopTestHooks hooks, fs::path home) {
  return [hooks = std::move(hooks), home = std::move(home)]() {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    // GTK's own chooser settings at their defaults (opening on "Recent"), whatever the machine keeps.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    std::filesystem::current_path(home);
    std::string name = "morva-app";
    char* argv[] = {name.data(), nullptr};
    return run_desktop(1, argv, hooks);
  };
}

// Writes the list of recent files GTK reads from the data folder.
void write_recent_files(const fs::path& data, const std::vector<fs::path>& files) {
  GBookmarkFile* recent = g_bookmark_file_new();
  for (const fs::path& file : files) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    g_bookmark_file_set_mime_type(recent, uri, "audio/x-wav");
    g_bookmark_file_add_application(recent, uri, "morva-app", "morva-app %u");
    g_free(uri);
  }
  fs::create_directories(data);
  g_bookmark_file_to_file(recent, (data / "recently-used.xbel").c_str(), nullptr);
  g_bookmark_file_free(recent);
}

// A person on a chooser that GTK would open on "Recent" (recent files are listed), twenty rounds, files and
// folder choosers in turn: Alt+R (GTK's key for "Recent"), Ctrl+L, clicks on the rows, then in a folder
// chooser a folder typed and Return, in a files chooser Cancel. The chooser never shows "Recent", GTK never
// complains, the program never aborts, and each chooser answers as it was used.
TEST(Choosers, NeverOnRecentSoCtrlLATypedFolderAndClicksOnRowsLeaveGtkWhole) {
  const fs::path root = page_log_path("recent").parent_path() / "recent view";
  fs::remove_all(root);
  const fs::path home = root / "home";
  fs::create_directories(home);
  std::vector<fs::path> mixes;
  constexpr int kRecentFolders = 5;
  for (int i = 1; i <= kRecentFolders; ++i) {
    const fs::path folder = root / fmt::format("mixes {}", i);
    fs::create_directories(folder);
    mixes.push_back(folder / fmt::format("mix {}.wav", i));
    test::write_mix_wav(mixes.back(), 44100.0, 0.2, i, 0.3, 0.2);
  }
  write_recent_files(home / "data", mixes);
  const fs::path typed_folder = root / "export here";
  fs::create_directories(typed_folder);
  const fs::path step = root / "step";
  const fs::path release = root / "release";
  DesktopTestHooks hooks;
  hooks.on_started = [step, release](GtkDesktop& desktop) {
    when_loaded(desktop, "main", [&desktop, step, release] {
      say("LOADED");
      watch_lists(desktop, step, release);
    });
  };
  Child child(desktop_body_at_home(hooks, home), page_log_path("recent"));
  ASSERT_TRUE(child.wait_for_log("LOADED", kPageBound)) << child.log();

  const std::string files = R"({"multiple": true, "filters": [{"name": "audio files", "extensions": ["wav"]}]})";
  const std::string a_folder = R"({"directory": true, "multiple": false})";
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    const bool of_folders = round % 2 == 1;
    const std::string title = of_folders ? "Choose a folder" : "Choose files";
    const std::size_t picked_before = occurrences(child.log(), "PICKED ");
    ASSERT_TRUE(wait_until_closed(child)) << child.log();
    std::size_t from = child.log().size();
    std::ofstream(step) << (of_folders ? a_folder : files);
    ASSERT_TRUE(wait_for_list(child, from, [](const ShownList&) { return true; })) << child.log();

    // Alt+R, Ctrl+L, then the rows clicked.
    ASSERT_TRUE(keys_to(title, "alt+r"));
    from = child.log().size();
    ASSERT_TRUE(keys_to(title, "ctrl+l"));
    const auto typing = wait_for_list(child, from, [](const ShownList& s) { return s.typing; });
    ASSERT_TRUE(typing) << child.log();
    EXPECT_NE(typing->folder, "none") << child.log();
    for (const auto& row : typing->row_centres) ASSERT_TRUE(click_at(row));
    if (of_folders) {
      // A folder typed and Return: the folder chooser answers with the typed folder.
      ASSERT_TRUE(type_path(title, typed_folder, true));
      ASSERT_TRUE(wait_for_count(child, "PICKED ", picked_before + 1)) << child.log();
      EXPECT_EQ(nth_line_after(child.log(), "PICKED ", picked_before), nlohmann::json(typed_folder.string()).dump());
    } else {
      ASSERT_TRUE(click_at(typing->cancel));
      ASSERT_TRUE(wait_for_count(child, "PICKED ", picked_before + 1)) << child.log();
      EXPECT_EQ(nth_line_after(child.log(), "PICKED ", picked_before), "null");
    }
  }
  std::ofstream(release).close();
  EXPECT_EQ(child.wait(kWindowPatience), 0) << child.log();
  EXPECT_FALSE(gtk_complained(child.log())) << child.log();
}

}  // namespace
}  // namespace morva::gui
