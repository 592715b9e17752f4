#include "app/shell/gtk/gtk_shared.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/state/settings_file.hpp"

// The shell itself: its web context, the windows it builds and the main window's start.
namespace morva {
using namespace gtk_shell;

namespace {

constexpr std::string_view kInjectedScript =
#include "app/shell/gtk/injected.js.inc"
    ;

// The channel on which the injected script says that its page has painted.
constexpr const char* kPaintedChannel = "morvaPainted";
// How long the main window's page waits for the window's first frame before it loads all the same.
constexpr std::chrono::milliseconds kViewAfterPresent{1000};

// The menu bar over a window, each item's accelerator in the window's group; an item names its desktop and
// its id for `on_menu_item`.
void add_menu_bar(GtkDesktop* desktop, GtkWindow* window, GtkWidget* box, const MenuBar& menu) {
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accelerators);
  GtkWidget* bar = gtk_menu_bar_new();
  auto add_item = [&](GtkWidget* shell, const MenuItem& item) {
    if (is_separator(item)) {
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
      return;
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.accelerator.empty()) {
      guint key = 0;
      GdkModifierType modifiers{};
      gtk_accelerator_parse(item.accelerator.c_str(), &key, &modifiers);
      if (key != 0) gtk_widget_add_accelerator(entry, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
    }
    g_object_set_data(G_OBJECT(entry), "morva-desktop", desktop);
    g_object_set_data_full(G_OBJECT(entry), "morva-id", new std::string(item.id),
                           [](gpointer data) { delete static_cast<std::string*>(data); });
    g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), entry);
  };
  for (const MenuEntry& entry : menu.entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      add_item(bar, *item);
      continue;
    }
    const auto& submenu = std::get<Submenu>(entry);
    GtkWidget* title = gtk_menu_item_new_with_label(submenu.text.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accelerators);
    for (const MenuItem& item : submenu.items) add_item(items, item);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
  }
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  g_object_unref(accelerators);
}

}  // namespace

std::optional<std::string_view> page_content_type(std::string_view key) {
  if (key.size() < 2 || key.front() != '/' || key.find('/', 1) != std::string_view::npos) return std::nullopt;
  if (key.ends_with(".html")) return "text/html; charset=utf-8";
  if (key.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (key.ends_with(".css")) return "text/css; charset=utf-8";
  return std::nullopt;
}

GtkDesktop::GtkDesktop(GtkApplication* application, AppState& state, const Dispatcher& dispatcher)
    : application_(application), state_(state), dispatcher_(dispatcher) {
  shown_theme_ = shown_theme(kDefaultTheme, computer_prefers_dark());
}

GtkDesktop::~GtkDesktop() { end_drag(); }

void GtkDesktop::register_pages() {
  context_ = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                        scheme.c_str());
}

GtkDesktop::Window* GtkDesktop::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

WebKitWebView* GtkDesktop::view_of(std::string_view label) {
  Window* window = find(label);
  return window ? window->view : nullptr;
}

GtkWindow* GtkDesktop::window_of(std::string_view label) {
  Window* window = find(label);
  return window ? window->window : nullptr;
}

std::pair<std::string, GtkDesktop::Window*> GtkDesktop::find_view(WebKitWebView* view) {
  for (auto& [label, window] : windows_) {
    if (window.view == view) return {label, &window};
  }
  return {std::string(), nullptr};
}

WebKitWebView* GtkDesktop::new_view() {
  // Web Audio stays suspended unless the pages may play without a gesture.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // A content manager per view: the page's "painted" message then names its view.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(kInjectedScript);
  WebKitUserScript* injected = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, injected);
  webkit_user_script_unref(injected);
  webkit_user_content_manager_register_script_message_handler(content, kPaintedChannel);
  g_signal_connect(content, (std::string("script-message-received::") + kPaintedChannel).c_str(),
                   G_CALLBACK(on_page_painted), this);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "website-policies", policies, nullptr));
  g_object_unref(content);
  g_object_unref(policies);
  // Whatever shows between the start frame and the page's first frame is the page's own background.
  const GdkRGBA background = gdk_colour(start_frame_look(shown_theme_).background);
  webkit_web_view_set_background_color(view, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "show-option-menu", G_CALLBACK(on_show_option_menu), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  return view;
}

GtkDesktop::Window GtkDesktop::build_window(const NewWindow& config, const MenuBar* menu) {
  GtkWidget* widget = gtk_application_window_new(application_);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(config.size.width), static_cast<gint>(config.size.height));
  if (config.minimum) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(config.minimum->width);
    hints.min_height = static_cast<gint>(config.minimum->height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.position) gtk_window_move(window, rounded(config.position->x), rounded(config.position->y));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (menu) add_menu_bar(this, window, box, *menu);
  // The start frame lies over the view (see `attach_view`), which stays mapped beneath it so that its page
  // goes on loading and painting; pointer and keys pass through to the view.
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* start_frame = gtk_drawing_area_new();
  g_signal_connect(start_frame, "draw", G_CALLBACK(on_start_frame_draw), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), start_frame);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), start_frame, TRUE);
  gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_show_all(box);
  Window built;
  built.window = window;
  built.overlay = overlay;
  built.start_frame = start_frame;
  built.page = config.page;
  return built;
}

void GtkDesktop::attach_view(Window& window) {
  if (window.view != nullptr) return;
  if (context_ == nullptr) register_pages();
  window.view = new_view();
  gtk_container_add(GTK_CONTAINER(window.overlay), GTK_WIDGET(window.view));
  gtk_widget_show(GTK_WIDGET(window.view));
  const std::string uri = fmt::format("{}/{}", kPageOrigin, window.page);
  webkit_web_view_load_uri(window.view, uri.c_str());
}

void GtkDesktop::build_main_window(const MenuBar& menu) {
  NewWindow main{std::string(kMainWindow.label),
                 std::string(kMainWindow.page),
                 std::string(kMainWindow.title),
                 kMainWindow.size,
                 kMainWindow.minimum,
                 std::nullopt};
  Window built = build_window(main, &menu);
  g_signal_connect(built.window, "delete-event", G_CALLBACK(on_delete), this);
  windows_.emplace(std::string(kMainWindowLabel), built);
}

void GtkDesktop::present_main(std::function<void()> viewing) {
  Window* main = find(kMainWindowLabel);
  if (main == nullptr) return;
  const bool first = main->view == nullptr && !main_viewing_;
  if (first) main_viewing_ = std::move(viewing);
  gtk_widget_show(GTK_WIDGET(main->window));
  gtk_window_present(main->window);
  if (!first) return;
  // Should the window not be drawn soon (a window manager that maps it minimised), the page loads anyway.
  g_timeout_add(
      static_cast<guint>(kViewAfterPresent.count()),
      [](gpointer data) -> gboolean {
        static_cast<GtkDesktop*>(data)->attach_main_view();
        return G_SOURCE_REMOVE;
      },
      this);
}

// The web view and its web process cost the better part of a second to set up: the main window shows its
// start frame first, and the view joins it once that frame is drawn.
void GtkDesktop::attach_main_view() {
  Window* main = find(kMainWindowLabel);
  if (main == nullptr || main->view != nullptr) return;
  attach_view(*main);
  // Connected before WebKit's class handlers run (they run last): see on_drag_motion.
  g_signal_connect(main->view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(main->view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  g_signal_connect(main->view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(main->view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  if (auto viewing = std::exchange(main_viewing_, {})) viewing();
}

std::optional<int> GtkDesktop::exit_code() const {
  if (!has_exit_code_.load()) return std::nullopt;
  return exit_code_.load();
}

}  // namespace morva
