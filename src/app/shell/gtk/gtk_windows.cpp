/*
 * Looks up, builds and changes the windows, which are kept in a table by label, by running each
 * piece of work through on_main or read_window, so every GTK call happens on the main loop's
 * thread. Measurements cross between GTK's logical units and physical pixels through each window's
 * scale factor: positions and sizes are multiplied by it on the way out and divided by it on the
 * way in. Outer sizes asked for have the window manager's frame taken off, as read from
 * outer_rectangle, before GTK, which sizes only the client area, is told.
 */
#include "app/shell/gtk/gtk_shared.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

// The windows by their labels: made, shown, closed, measured and moved.
namespace morva {
using namespace gtk_shell;

namespace {

// A small window closes on Escape and on Ctrl+W, whatever its page has the focus on. Connected before the
// window's own handler, so the page never sees these two keys.
gboolean on_small_window_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  // The default mask keeps Shift, Control, Alt and the like but drops lock keys, so Caps Lock or
  // Num Lock being on does not stop a match, while Shift+Ctrl+W or Alt+Escape does not match.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool escape = event->keyval == GDK_KEY_Escape && modifiers == 0;
  // With Caps Lock on, the key arrives as GDK_KEY_W, so both keyvals are accepted.
  const bool ctrl_w = (event->keyval == GDK_KEY_w || event->keyval == GDK_KEY_W) && modifiers == GDK_CONTROL_MASK;
  if (!escape && !ctrl_w) return FALSE;
  // Returning TRUE stops the event here, so later handlers, the page's among them, never see it.
  gtk_window_close(GTK_WINDOW(widget));
  return TRUE;
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  // GDK reports geometry in logical units; each is multiplied by the scale to give physical
  // pixels, e.g. a 1920×1080 monitor at scale 2 gives 3840×2160.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  MonitorInfo info;
  // The name is set only when GDK gives a model that is non-empty.
  if (const char* model = gdk_monitor_get_model(monitor); model && *model) info.name = model;
  info.position = {geometry.x * scale, geometry.y * scale};
  info.size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)};
  info.work_area.position = {work.x * scale, work.y * scale};
  info.work_area.size = {static_cast<std::uint32_t>(work.width * scale),
                         static_cast<std::uint32_t>(work.height * scale)};
  info.scale_factor = scale;
  return info;
}

}  // namespace

bool GtkDesktop::has_window(std::string_view label) {
  const std::string wanted(label);
  // false is the fallback answer handed to on_main along with the lookup.
  return on_main<bool>([this, wanted] { return find(wanted) != nullptr; }, false);
}

ShellDone GtkDesktop::create_window(const NewWindow& config) {
  return on_main<ShellDone>(
      [this, config]() -> ShellDone {
        // A label already in the table is refused before anything is built, so the table never
        // holds two windows under one label.
        if (find(config.label))
          return std::unexpected(fmt::format("a window labelled “{}” already exists", config.label));
        Window built = build_window(config, nullptr);
        // The small windows belong to the main one: a window manager keeps them over it and opens them there.
        if (Window* main = find(kMainWindowLabel)) {
          gtk_window_set_transient_for(built.window, main->window);
          // An explicit position in the config wins; centring on the main window is only for
          // windows without one.
          if (!config.position) gtk_window_set_position(built.window, GTK_WIN_POS_CENTER_ON_PARENT);
        }
        // Every window made here gets the Escape and Ctrl+W handler, whatever its label.
        g_signal_connect(built.window, "key-press-event", G_CALLBACK(on_small_window_key), nullptr);
        attach_view(built);
        windows_.emplace(config.label, built);
        gtk_widget_show(GTK_WIDGET(built.window));
        return {};
      },
      std::unexpected(std::string(kShellEnded)));
}

ShellDone GtkDesktop::with_window(std::string_view label, std::function<void(Window&)> body) {
  // Wraps a body with no result as one answering true, so the void operations share read_window's
  // lookup and error path; any error it gives is passed on unchanged.
  auto done = read_window<bool>(label, [body = std::move(body)](Window& window) {
    body(window);
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

ShellDone GtkDesktop::show_window(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

ShellDone GtkDesktop::focus_window(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_window_present(w.window); });
}

ShellDone GtkDesktop::close_window(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
}

ShellDone GtkDesktop::request_close(std::string_view label) {
  // The event a window manager's close sends, delivered at once rather than on an idle round as
  // gtk_window_close does: "delete-event" runs, then the window goes unless a handler keeps it, all before
  // the call returns.
  return with_window(label, [](Window& w) {
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (shown == nullptr) return;  // never realised: nothing a person could close
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    // The event's window is given its own reference because freeing the event drops a reference to
    // it.
    close->any.window = GDK_WINDOW(g_object_ref(shown));
    close->any.send_event = TRUE;
    gtk_main_do_event(close);
    gdk_event_free(close);
  });
}

ShellDone GtkDesktop::keep_above(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_window_set_keep_above(w.window, TRUE); });
}

GdkRectangle GtkDesktop::outer_rectangle(GtkWindow* window) {
  GdkRectangle outer{};
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // Frame extents include the window manager's decorations but exist only once the window is
  // mapped; before that, GTK's own position and client size are used, so the frame counts as zero.
  if (native && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(native, &outer);
  } else {
    gtk_window_get_position(window, &outer.x, &outer.y);
    gtk_window_get_size(window, &outer.width, &outer.height);
  }
  return outer;
}

std::expected<PhysicalPosition, std::string> GtkDesktop::outer_position(std::string_view label) {
  return read_window<PhysicalPosition>(label, [this](Window& w) {
    const GdkRectangle outer = outer_rectangle(w.window);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    return PhysicalPosition{outer.x * scale, outer.y * scale};
  });
}

std::expected<PhysicalSize, std::string> GtkDesktop::outer_size(std::string_view label) {
  return read_window<PhysicalSize>(label, [this](Window& w) {
    const GdkRectangle outer = outer_rectangle(w.window);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    // A negative width or height is clamped to 0 before the cast to unsigned, so it cannot wrap to
    // a huge size.
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, outer.width * scale)),
                        static_cast<std::uint32_t>(std::max(0, outer.height * scale))};
  });
}

std::expected<double, std::string> GtkDesktop::scale_factor(std::string_view label) {
  return read_window<double>(
      label, [](Window& w) { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w.window))); });
}

ShellDone GtkDesktop::move_window(std::string_view label, PhysicalPosition position) {
  return with_window(label, [position](Window& w) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    // Integer division truncates: a physical x of 1001 at scale 2 moves the window to logical 500.
    gtk_window_move(w.window, position.x / scale, position.y / scale);
  });
}

// GTK sizes a window's client area; the frame the window manager adds (none without one) is taken off the
// outer size asked for.
ShellDone GtkDesktop::set_size(std::string_view label, double logical_width, double logical_height) {
  return with_window(label, [this, logical_width, logical_height](Window& w) {
    const GdkRectangle outer = outer_rectangle(w.window);
    int client_width = 0, client_height = 0;
    gtk_window_get_size(w.window, &client_width, &client_height);
    // Example: 800 asked for, an outer width of 810 and a client width of 800 give a 10 pixel
    // frame, so the client is resized to 790; the result never goes below 1.
    gtk_window_resize(w.window, std::max(1, rounded(logical_width) - (outer.width - client_width)),
                      std::max(1, rounded(logical_height) - (outer.height - client_height)));
  });
}

ShellDone GtkDesktop::set_minimum_size(std::string_view label, double logical_width, double logical_height) {
  return with_window(label, [this, logical_width, logical_height](Window& w) {
    const GdkRectangle outer = outer_rectangle(w.window);
    int client_width = 0, client_height = 0;
    gtk_window_get_size(w.window, &client_width, &client_height);
    GdkGeometry hints{};
    // The same frame subtraction as set_size, applied to the minimum-size hint rather than to the
    // size itself.
    hints.min_width = std::max(1, rounded(logical_width) - (outer.width - client_width));
    hints.min_height = std::max(1, rounded(logical_height) - (outer.height - client_height));
    gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  });
}

std::expected<std::optional<MonitorInfo>, std::string> GtkDesktop::current_monitor(std::string_view label) {
  return read_window<std::optional<MonitorInfo>>(label, [this](Window& w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w.window));
    GdkMonitor* monitor = nullptr;
    if (native) {
      monitor = gdk_display_get_monitor_at_window(display, native);
    } else {
      // A window not yet realised has no GdkWindow, so the monitor is looked up at its top-left
      // corner instead.
      const GdkRectangle outer = outer_rectangle(w.window);
      monitor = gdk_display_get_monitor_at_point(display, outer.x, outer.y);
    }
    if (!monitor) return std::optional<MonitorInfo>();
    return std::optional<MonitorInfo>(monitor_info(monitor));
  });
}

std::expected<std::optional<MonitorInfo>, std::string> GtkDesktop::primary_monitor() {
  using Result = std::expected<std::optional<MonitorInfo>, std::string>;
  return on_main<Result>(
      []() -> Result {
        GdkDisplay* display = gdk_display_get_default();
        // Having no display is an error, while having no primary monitor is an empty answer: X11
        // may have none set.
        if (!display) return std::unexpected(std::string("no display"));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) return std::optional<MonitorInfo>();
        return std::optional<MonitorInfo>(monitor_info(monitor));
      },
      std::unexpected(std::string(kShellEnded)));
}

}  // namespace morva
