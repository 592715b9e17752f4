#include "app/shell/gtk/run_desktop.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/commands/commands.hpp"
#include "app/engine/diagnostics.hpp"
#include "app/jobs/load.hpp"
#include "app/selftest/close_legs.hpp"
#include "app/selftest/switches.hpp"
#include "app/shell/gtk/gtk_desktop.hpp"
#include "app/shell/menu.hpp"
#include "app/shell/menu_actions.hpp"
#include "app/shell/page_log.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/small_windows.hpp"
#include "app/state/add_tracks.hpp"
#include "app/state/settings_file.hpp"
#include "app/state/state.hpp"

// The pages' resource bundle, generated at build time.
extern "C" GResource* morva_ui_get_resource(void);
extern "C" void morva_ui_register_resource(void);

namespace morva {
namespace {

constexpr const char* kApplicationId = "com.brindlow.app";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The configuration the shell is built from: the pages in the program's resources, checked to be there.
void create_context() {
  morva_ui_register_resource();
  const std::string main_page = fmt::format("{}/{}", kPageResourcePrefix, kMainWindow.page);
  GBytes* page = g_resources_lookup_data(main_page.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!page) throw std::runtime_error(fmt::format("the page {} is not in the program", kMainWindow.page));
  g_bytes_unref(page);
}

struct ContextRun {
  std::optional<std::string> panic;
};

void* run_context(void* data) {
  auto* run = static_cast<ContextRun*>(data);
  try {
    create_context();
  } catch (const std::exception& error) {
    run->panic = error.what();
  } catch (...) {
    run->panic = "an unknown exception";
  }
  return nullptr;
}

// On a thread of its own with a stack of 8 MiB, waited for. False when the process must stop.
bool create_context_on_its_thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  ContextRun run;
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, run_context, &run);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return false;
  }
  pthread_join(thread, nullptr);
  if (run.panic) {
    std::fprintf(stderr, "the application's generated context panicked during creation: %s\n", run.panic->c_str());
    return false;
  }
  return true;
}

struct Run {
  AppState* state;
  Dispatcher* dispatcher;
  GtkDesktop* desktop = nullptr;
  std::vector<std::string> args;
  const DesktopTestHooks* hooks;
};

// Once, on the event loop's thread, before the main window shows.
void setup(Run& run) {
  const AppHandle app = run.desktop->handle();
  if (auto failed = keep_main_window_in_front(*run.desktop)) fmt::print(stderr, "{}\n", *failed);
  start_self_test(app, "at start");
  load_settings(app, self_test_folder(), jobs_from_env());

  if (auto hooked = install_session_hook(app)) {
    log_event("menu", "the system's quit held while working");
  } else {
    log_event("menu", fmt::format("the system's quit NOT held: {}", hooked.error()));
  }

  // The first argument, unless it is an option, is a file to open.
  if (run.args.size() >= 2 && !run.args[1].starts_with("--")) {
    const std::vector<std::string> paths{run.args[1]};
    if (auto added = add_tracks(app, paths); !added) log_plain(fmt::format("open at start: {}", added.error()));
  }
}

void on_activate(GtkApplication* application, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (run.desktop) {
    run.desktop->present_main();
    return;
  }
  run.desktop = new GtkDesktop(application, *run.state, *run.dispatcher);
  MenuBuild menu = build_menu_model(MenuBar{});
  for (const std::string& text : menu.log_texts) log_event("menu", text);
  set_menu_replaced(menu.menu_replaced);
  run.desktop->build_main_window(menu.menu);
  setup(run);
  // The settings file has named the theme: the window's first frame is drawn in it.
  const std::string theme = run.state->lock()->theme;
  run.desktop->follow_theme(theme);
  run.desktop->present_main([&run] {
    if (run.hooks->on_started) run.hooks->on_started(*run.desktop);
  });
}

}  // namespace

int run_desktop(int argc, char** argv, const DesktopTestHooks& hooks) {
  // The state and the dispatcher outlive the event loop: detached workers may still hold them as the
  // process ends.
  auto* state = new AppState(new_model());
  if (self_test_mode()) {
    refresh_page_sign_of_life();
    start_idle_watch();
  }
  // Focusing a track, removing one and the end of a make load the focused track's selection.
  install_load_job();
  auto* dispatcher = new Dispatcher(make_command_dispatcher());
  if (hooks.add_commands) hooks.add_commands(*dispatcher);

  if (!create_context_on_its_thread()) return kExitNoWindow;

  // Windows are placed where the application asks, which X11 allows and Wayland does not.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "error while building the Brindlow window: cannot open display: %s\n", display ? display : "");
    return kExitNoWindow;
  }
  GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  g_object_set(application, "register-session", TRUE, nullptr);

  auto* run = new Run{state, dispatcher, nullptr, std::vector<std::string>(argv, argv + argc), &hooks};
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), run);
  g_signal_connect(application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* r = static_cast<Run*>(data);
                     if (r->desktop) r->desktop->ending();
                   }),
                   run);
  // The arguments are the application's own (a file to open), not GApplication's.
  char* program[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(application), 1, program);
  if (!run->desktop) return status;
  if (auto code = run->desktop->exit_code()) return close_main_exit_code(*code);
  // The loop has ended; owning its context lets the verdict read the windows' table directly.
  GMainContext* context = g_main_context_default();
  const bool owned = g_main_context_acquire(context);
  const std::optional<int> outcome = close_main_outcome(run->desktop->handle());
  if (owned) g_main_context_release(context);
  return outcome.value_or(status);
}

}  // namespace morva
