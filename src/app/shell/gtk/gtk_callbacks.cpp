#include "app/shell/gtk/gtk_shared.hpp"

#include <string>

// GTK's and WebKit's signals, each handed to the desktop that connected it.
namespace morva {
using namespace gtk_shell;

namespace {

bool offers_uri_list(GdkDragContext* context) {
  const GdkAtom wanted = gdk_atom_intern_static_string(kUriListTarget);
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == wanted) return true;
  }
  return false;
}

}  // namespace

namespace gtk_shell {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer desktop) {
  static_cast<GtkDesktop*>(desktop)->serve(request);
}

// Only the application's own pages are ever shown: links, drops and scripts cannot take a window elsewhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string_view uri = view_text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (uri.starts_with(kPageOrigin) && page_content_type(page_key(uri.substr(kPageOrigin.size())))) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Dropped files: the main window's view takes every drag that offers a URI list itself, ahead of WebKit's
// own handlers (which run last), so the page never sees such a drag and WebKit never opens a dropped file.
// Other drags (text dragged inside the page) stay WebKit's.
gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer desktop) {
  if (!offers_uri_list(context)) return FALSE;
  static_cast<GtkDesktop*>(desktop)->drag_motion(view, context, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer desktop) {
  auto* shell = static_cast<GtkDesktop*>(desktop);
  if (!shell->drag_is_ours(context)) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  shell->drag_data(context, data, time);
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer desktop) {
  auto* shell = static_cast<GtkDesktop*>(desktop);
  if (!shell->drag_is_ours(context)) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  shell->drag_left();
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer desktop) {
  auto* shell = static_cast<GtkDesktop*>(desktop);
  if (!shell->drag_is_ours(context)) return FALSE;
  shell->drag_dropped(time);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

gboolean on_start_frame_draw(GtkWidget* area, cairo_t* cairo, gpointer desktop) {
  static_cast<GtkDesktop*>(desktop)->draw_start_frame(area, cairo);
  return TRUE;
}

void on_page_painted(WebKitUserContentManager* content, WebKitJavascriptResult*, gpointer desktop) {
  static_cast<GtkDesktop*>(desktop)->page_painted(content);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer desktop) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkDesktop*>(desktop)->page_loaded(view);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer desktop) {
  static_cast<GtkDesktop*>(desktop)->page_ended(view, reason);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer desktop) {
  return static_cast<GtkDesktop*>(desktop)->main_close_requested() ? FALSE : TRUE;
}

void on_destroy(GtkWidget* window, gpointer desktop) { static_cast<GtkDesktop*>(desktop)->window_destroyed(window); }

void on_menu_item(GtkMenuItem* entry, gpointer) {
  auto* desktop = static_cast<GtkDesktop*>(g_object_get_data(G_OBJECT(entry), "morva-desktop"));
  const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(entry), "morva-id"));
  if (desktop && id) desktop->menu_activated(*id);
}

}  // namespace gtk_shell

}  // namespace morva
