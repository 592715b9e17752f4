#pragma once
// What the files of the GTK shell share: the words and small helpers more than one of them uses, the GTK
// signal handlers the desktop connects, and its calls carried to the main loop's thread.
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/gtk/gtk_desktop.hpp"

namespace morva::gtk_shell {

inline constexpr std::string_view kShellEnded = "the window system has ended";
// The one drag target the main window takes from a drag: files, as a text/uri-list (RFC 2483).
inline constexpr const char* kUriListTarget = "text/uri-list";

GdkRGBA gdk_colour(Rgb colour);
std::string_view view_text(const char* text);
std::string no_window(std::string_view label);
// The key a page path names: the path without its query or fragment.
std::string_view page_key(std::string_view path);
int rounded(double value);
// The script that hands an event to a page's listeners.
std::string event_script(std::string_view event, std::string_view payload);

// The signal handlers; `desktop` is the GtkDesktop that connected them.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer desktop);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer desktop);
void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer desktop);
void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer desktop);
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer desktop);
gboolean on_show_option_menu(WebKitWebView* view, WebKitOptionMenu* options, GdkEvent* event, GdkRectangle* at,
                             gpointer);
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
gboolean on_start_frame_draw(GtkWidget* area, cairo_t* cairo, gpointer desktop);
void on_page_painted(WebKitUserContentManager* content, WebKitJavascriptResult*, gpointer desktop);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer desktop);
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer desktop);
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer desktop);
void on_destroy(GtkWidget* window, gpointer desktop);
void on_menu_item(GtkMenuItem* entry, gpointer);

}  // namespace morva::gtk_shell

namespace morva {

template <class T>
T GtkDesktop::on_main(std::function<T()> work, T fallback) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) return work();
  if (ending_.load()) return fallback;
  struct Call {
    std::function<T()> work;
    std::promise<T> done;
  };
  auto call = std::make_shared<Call>(Call{std::move(work), {}});
  std::future<T> answer = call->done.get_future();
  auto* held = new std::shared_ptr<Call>(call);
  g_main_context_invoke_full(
      main, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(data);
        c->done.set_value(c->work());
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  // A loop that ends before it runs the call never answers; the wait gives up then.
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (ending_.load()) return fallback;
  }
  return answer.get();
}

template <class T>
std::expected<T, std::string> GtkDesktop::read_window(std::string_view label, std::function<T(Window&)> read) {
  using Result = std::expected<T, std::string>;
  return on_main<Result>(
      [this, wanted = std::string(label), read = std::move(read)]() -> Result {
        Window* window = find(wanted);
        if (!window) return std::unexpected(gtk_shell::no_window(wanted));
        return read(*window);
      },
      std::unexpected(std::string(gtk_shell::kShellEnded)));
}

}  // namespace morva
