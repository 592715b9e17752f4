/*
 * Connects the shell to the session's end and the application's end: the hook asked before logout,
 * the hold that delays logout, work queued for the main loop, and the quit. Calls from other
 * threads go through on_main, which waits for the loop and answers the fallback once ending_ is
 * set; exit sets ending_ on the loop just before quitting.
 */
#include "app/shell/gtk/gtk_shared.hpp"

#include <optional>
#include <string>

#include "app/shell/menu_actions.hpp"
#include "app/shell/quit.hpp"

// The session end, the main loop's own work and the end of the application.
namespace morva {
using namespace gtk_shell;

ShellDone GtkDesktop::install_session_hook(std::function<bool()> on_query_end) {
  return on_main<ShellDone>(
      [this, hook = std::move(on_query_end)]() mutable -> ShellDone {
        if (!find(kMainWindowLabel)) return std::unexpected(std::string("there is no main window"));
        // Only the first install connects query-end; a later one just swaps the hook, so the
        // handler is never connected twice.
        const bool first = !on_query_end_;
        on_query_end_ = std::move(hook);
        if (first) {
          g_signal_connect(application_, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                             static_cast<GtkDesktop*>(data)->query_session_end();
                           }),
                           this);
        }
        return {};
      },
      std::unexpected(std::string(kShellEnded)));
}

bool GtkDesktop::session_hook_installed() {
  return on_main<bool>([this] { return static_cast<bool>(on_query_end_); }, false);
}

ShellDone GtkDesktop::hold_session_end(std::string_view reason) {
  return on_main<ShellDone>(
      [this, why = std::string(reason)]() -> ShellDone {
        Window* main = find(kMainWindowLabel);
        // A new hold replaces the old one, so only one cookie is kept.
        if (inhibit_cookie_ != 0) gtk_application_uninhibit(application_, inhibit_cookie_);
        inhibit_cookie_ = gtk_application_inhibit(application_, main ? main->window : nullptr,
                                                  GTK_APPLICATION_INHIBIT_LOGOUT, why.c_str());
        // GTK answers 0 when the hold is refused; the cookie stays 0, so a release then has
        // nothing to undo.
        if (inhibit_cookie_ == 0) return std::unexpected(std::string("the session manager did not take the hold"));
        return {};
      },
      std::unexpected(std::string(kShellEnded)));
}

void GtkDesktop::release_session_end() {
  on_main<bool>(
      [this] {
        if (inhibit_cookie_ != 0) gtk_application_uninhibit(application_, inhibit_cookie_);
        inhibit_cookie_ = 0;
        return true;
      },
      false);
}

std::optional<bool> GtkDesktop::query_session_end() {
  return on_main<std::optional<bool>>(
      [this]() -> std::optional<bool> {
        // No hook gives an empty answer, which a caller can tell from the hook's own false.
        if (!on_query_end_) return std::nullopt;
        return on_query_end_();
      },
      std::nullopt);
}

ShellDone GtkDesktop::post(std::function<void()> work) {
  if (ending_.load()) return std::unexpected(std::string(kShellEnded));
  auto* held = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return {};
}

void GtkDesktop::exit(int code) {
  // has_exit_code_ marks the code as set, so an exit code of 0 is told from no code at all.
  exit_code_.store(code);
  has_exit_code_.store(true);
  post([this] {
    ending_.store(true);
    g_application_quit(G_APPLICATION(application_));
  });
}

bool GtkDesktop::main_close_requested() { return on_main_close_requested(handle()); }

void GtkDesktop::menu_activated(const std::string& id) { on_menu_event(handle(), id); }

void GtkDesktop::window_destroyed(GtkWidget* window) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (GTK_WIDGET(it->second.window) != window) continue;
    const bool main = it->first == kMainWindowLabel;
    // The entry is erased before on_main_destroyed runs, so that callback no longer finds the main
    // window; the return follows because erasing invalidates the iterator.
    windows_.erase(it);
    if (main) on_main_destroyed(handle());
    return;
  }
}

}  // namespace morva
