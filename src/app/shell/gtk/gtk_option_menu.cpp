#include "app/shell/gtk/gtk_shared.hpp"

// The open list of a page's choice (a <select>): drawn by the shell so that it opens inside the window whose
// page asked for it (WebKit's own list starts at the choice's left edge and runs on to the right, past the
// window's edge under a choice that stands near it).
namespace morva::gtk_shell {

namespace {

struct OpenList {
  WebKitOptionMenu* options;  // a reference is held
  GtkWidget* menu = nullptr;
  bool closed = false;
};

void close_list(OpenList* list) {
  if (list->closed) return;
  list->closed = true;
  webkit_option_menu_close(list->options);
}

}  // namespace

gboolean on_show_option_menu(WebKitWebView* view, WebKitOptionMenu* options, GdkEvent* event, GdkRectangle* at,
                             gpointer) {
  GtkWidget* menu = gtk_menu_new();
  auto* list = new OpenList{WEBKIT_OPTION_MENU(g_object_ref(options)), menu};
  const guint count = webkit_option_menu_get_n_items(options);
  for (guint i = 0; i < count; ++i) {
    WebKitOptionMenuItem* item = webkit_option_menu_get_item(options, i);
    GtkWidget* entry = gtk_check_menu_item_new_with_label(webkit_option_menu_item_get_label(item));
    gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(entry), TRUE);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), webkit_option_menu_item_is_selected(item));
    gtk_widget_set_sensitive(entry,
                             webkit_option_menu_item_is_enabled(item) && !webkit_option_menu_item_is_group_label(item));
    if (const char* hover = webkit_option_menu_item_get_tooltip(item); hover && *hover) {
      gtk_widget_set_tooltip_text(entry, hover);
    }
    g_object_set_data(G_OBJECT(entry), "morva-option", GUINT_TO_POINTER(i));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
                       auto* open = static_cast<OpenList*>(data);
                       if (!open->closed) {
                         webkit_option_menu_activate_item(
                             open->options, GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(chosen), "morva-option")));
                       }
                     }),
                     list);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // The list is as wide as the choice at least, and opens toward the side of the window with more room: under a
  // choice in the window's right half it ends where the choice ends, so it never runs past the window's edge.
  gtk_widget_set_size_request(menu, at->width, -1);
  const int room = gtk_widget_get_allocated_width(GTK_WIDGET(view));
  const bool toward_left = 2 * at->x + at->width > room;
  g_object_set(menu, "anchor-hints", GDK_ANCHOR_FLIP_Y | GDK_ANCHOR_SLIDE | GDK_ANCHOR_RESIZE, nullptr);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(view), nullptr);
  // The page's list closes when the shell's does; an item is activated before its menu hides, but the hide is
  // what GTK reports first, so the close waits for the next idle round.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
                     g_idle_add(
                         +[](gpointer d) -> gboolean {
                           auto* open = static_cast<OpenList*>(d);
                           close_list(open);
                           return G_SOURCE_REMOVE;
                         },
                         data);
                     g_idle_add(
                         +[](gpointer m) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(m));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   list);
  // WebKit closes the list itself when the page goes or the choice is removed.
  g_signal_connect(options, "close", G_CALLBACK(+[](WebKitOptionMenu*, gpointer m) { gtk_menu_popdown(GTK_MENU(m)); }),
                   menu);
  g_signal_connect_swapped(menu, "destroy", G_CALLBACK(+[](gpointer data) {
                             auto* open = static_cast<OpenList*>(data);
                             g_signal_handlers_disconnect_by_data(open->options, open->menu);
                             g_object_unref(open->options);
                             delete open;
                           }),
                           list);
  gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(view)), at,
                         toward_left ? GDK_GRAVITY_SOUTH_EAST : GDK_GRAVITY_SOUTH_WEST,
                         toward_left ? GDK_GRAVITY_NORTH_EAST : GDK_GRAVITY_NORTH_WEST, event);
  return TRUE;
}

}  // namespace morva::gtk_shell
