#include "app/shell/gtk/gtk_desktop.hpp"

#include <algorithm>
#include <chrono>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/engine/diagnostics.hpp"
#include "app/shell/dropped_files.hpp"
#include "app/shell/menu_actions.hpp"
#include "app/shell/quit.hpp"
#include "app/state/settings_file.hpp"

namespace morva {
namespace {

constexpr std::string_view kInjectedScript =
#include "app/shell/gtk/injected.js.inc"
    ;

constexpr std::string_view kIpcPath = "/ipc/";
constexpr std::string_view kFileDialogPath = "/dialog/open";
constexpr std::string_view kShellEnded = "the window system has ended";
constexpr int kStatusOk = 200;
constexpr int kStatusRefused = 400;
constexpr int kStatusNotFound = 404;
constexpr int kStatusWrongMethod = 405;
// The one drag target the main window takes from a drag: files, as a text/uri-list (RFC 2483).
constexpr const char* kUriListTarget = "text/uri-list";
// The channel on which the injected script says that its page has painted.
constexpr const char* kPaintedChannel = "morvaPainted";
constexpr std::string_view kWindowTag = "window";
constexpr const char* kDarkPreference = "gtk-application-prefer-dark-theme";
// The pages' own type, as far as Pango finds it.
constexpr const char* kStartFrameFont = "Cantarell, Noto Sans, Sans";
// How long the main window's page waits for the window's first frame before it loads all the same.
constexpr std::chrono::milliseconds kViewAfterPresent{1000};

// Seconds since this process started, as the kernel counts it (from before the program was loaded, in
// clock ticks); 0 when it cannot be read.
double seconds_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0.0;
  // The fields after the command name, which is in parentheses and may hold spaces: the start time is the
  // twentieth of them (the 22nd field of the line).
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(line.substr(close + 1));
  constexpr int kStartTimeField = 20;
  std::string field;
  for (int i = 0; i < kStartTimeField; ++i) {
    if (!(fields >> field)) return 0.0;
  }
  timespec boot{};
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0.0;
  const double started = std::strtod(field.c_str(), nullptr) / static_cast<double>(ticks);
  return std::max(0.0, static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) * 1e-9 - started);
}

GdkRGBA gdk_colour(Rgb colour) {
  constexpr double kFull = 255.0;
  return GdkRGBA{colour.red / kFull, colour.green / kFull, colour.blue / kFull, 1.0};
}

PageEnd page_end(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return PageEnd::out_of_memory;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return PageEnd::ended_by_program;
    case WEBKIT_WEB_PROCESS_CRASHED:
      break;
  }
  return PageEnd::crashed;
}

std::string_view view_text(const char* text) { return text ? std::string_view(text) : std::string_view(); }

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Finishes a scheme request with a status, a content type and a body; the page's policy goes with pages.
void finish(WebKitURISchemeRequest* request, int status, std::string_view type, GBytes* body, bool with_policy) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // fetch() sees the content type only when it is among the headers too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (with_policy) {
    const std::string policy(kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  finish(request, status, "text/plain; charset=utf-8", g_bytes_new(text.data(), text.size()), false);
}

void finish_json(WebKitURISchemeRequest* request, std::string_view json) {
  finish(request, kStatusOk, "application/json", g_bytes_new(json.data(), json.size()), false);
}

// Hands the vector's storage to GLib without a copy: a preview block is megabytes.
void finish_bytes(WebKitURISchemeRequest* request, Bytes bytes) {
  auto* owned = new Bytes(std::move(bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<Bytes*>(data); }, owned);
  finish(request, kStatusOk, "application/octet-stream", body, false);
}

// The whole body of a POST (the pages send JSON text).
std::string request_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char chunk[16384];
  for (;;) {
    const gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (got <= 0) break;
    body.append(chunk, static_cast<std::size_t>(got));
  }
  g_object_unref(stream);
  return body;
}

CallPayload payload_of(const std::string& body) {
  if (body.empty()) return nlohmann::json::object();
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return Bytes(body.begin(), body.end());
  return parsed;
}

// One scheme request awaiting its command's answer, which may come from any thread.
struct PendingCall {
  WebKitURISchemeRequest* request;
  Answer answer;
};

gboolean finish_call(gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  if (auto* json = std::get_if<JsonText>(&call->answer)) {
    finish_json(call->request, json->text);
  } else if (auto* bytes = std::get_if<Bytes>(&call->answer)) {
    finish_bytes(call->request, std::move(*bytes));
  } else {
    finish_text(call->request, kStatusRefused, std::get<CommandError>(call->answer).sentence);
  }
  g_object_unref(call->request);
  return G_SOURCE_REMOVE;
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  MonitorInfo info;
  if (const char* model = gdk_monitor_get_model(monitor); model && *model) info.name = model;
  info.position = {geometry.x * scale, geometry.y * scale};
  info.size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)};
  info.work_area.position = {work.x * scale, work.y * scale};
  info.work_area.size = {static_cast<std::uint32_t>(work.width * scale),
                         static_cast<std::uint32_t>(work.height * scale)};
  info.scale_factor = scale;
  return info;
}

std::string no_window(std::string_view label) { return fmt::format("there is no window labelled “{}”", label); }

// The key a page path names: the path without its query or fragment.
std::string_view page_key(std::string_view path) { return path.substr(0, path.find_first_of("?#")); }

int rounded(double value) { return static_cast<int>(std::lround(value)); }

// The script that hands an event to a page's listeners: JSON is a JavaScript expression, and the event's
// name goes in as a JSON string.
std::string event_script(std::string_view event, std::string_view payload) {
  return fmt::format("window.native && window.native.deliver({}, {});", nlohmann::json(std::string(event)).dump(),
                     payload);
}

bool offers_uri_list(GdkDragContext* context) {
  const GdkAtom wanted = gdk_atom_intern_static_string(kUriListTarget);
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == wanted) return true;
  }
  return false;
}

// --- GTK callbacks ----------------------------------------------------------------------------------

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
  if (menu) {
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
      g_object_set_data(G_OBJECT(entry), "morva-desktop", this);
      g_object_set_data_full(G_OBJECT(entry), "morva-id", new std::string(item.id),
                             [](gpointer data) { delete static_cast<std::string*>(data); });
      g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), nullptr);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), entry);
    };
    for (const MenuEntry& entry : menu->entries) {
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

// --- Pages and commands --------------------------------------------------------------------------------

void GtkDesktop::serve(WebKitURISchemeRequest* request) {
  const std::string_view uri = view_text(webkit_uri_scheme_request_get_uri(request));
  const std::string_view path = page_key(view_text(webkit_uri_scheme_request_get_path(request)));
  const std::string_view method = view_text(webkit_uri_scheme_request_get_http_method(request));
  if (!uri.starts_with(std::string(kPageOrigin) + "/")) {
    finish_text(request, kStatusNotFound, "not found");
    return;
  }
  if (path.starts_with(kIpcPath) || path == kFileDialogPath) {
    if (method != "POST") {
      finish_text(request, kStatusWrongMethod, "commands are posted");
      return;
    }
    if (path == kFileDialogPath) {
      answer_file_dialog(request);
      return;
    }
    char* name = g_uri_unescape_string(std::string(path.substr(kIpcPath.size())).c_str(), nullptr);
    if (!name) {
      finish_text(request, kStatusNotFound, command_not_found(path.substr(kIpcPath.size())));
      return;
    }
    const std::string command(name);
    g_free(name);
    answer_command(request, command);
    return;
  }
  const std::optional<std::string_view> type = page_content_type(path);
  GBytes* page = nullptr;
  if (type) {
    const std::string key = std::string(kPageResourcePrefix) + std::string(path);
    page = g_resources_lookup_data(key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (!page) {
    finish_text(request, kStatusNotFound, "not found");
    return;
  }
  finish(request, kStatusOk, *type, page, true);
}

void GtkDesktop::answer_command(WebKitURISchemeRequest* request, std::string_view name) {
  const CallPayload payload = payload_of(request_body(request));
  g_object_ref(request);
  // The answer may come at once (a quick command) or later from a task's thread: either way it is
  // finished on the main loop, exactly once.
  auto reply = [request](Answer answer) {
    g_main_context_invoke(g_main_context_default(), finish_call, new PendingCall{request, std::move(answer)});
  };
  if (!dispatcher_.dispatch(handle(), name, payload, reply)) {
    finish_text(request, kStatusNotFound, command_not_found(name));
    g_object_unref(request);
  }
}

// The system's file and folder pickers: {"directory", "multiple", "title", "filters": [{"name",
// "extensions"}]} answers the chosen path, the chosen paths, or null when cancelled.
void GtkDesktop::answer_file_dialog(WebKitURISchemeRequest* request) {
  const nlohmann::json options = nlohmann::json::parse(request_body(request), nullptr, false);
  auto flag = [&](const char* key) {
    return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
  };
  const bool directory = flag("directory");
  const bool multiple = flag("multiple");
  std::string title = directory ? "Choose a folder" : "Choose a file";
  if (options.is_object() && options.contains("title") && options["title"].is_string()) {
    title = options["title"].get<std::string>();
  }
  Window* main = find(kMainWindowLabel);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), main ? main->window : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const auto& wanted : options["filters"]) {
      if (!wanted.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      if (wanted.contains("name") && wanted["name"].is_string()) {
        gtk_file_filter_set_name(filter, wanted["name"].get<std::string>().c_str());
      }
      if (wanted.contains("extensions") && wanted["extensions"].is_array()) {
        for (const auto& extension : wanted["extensions"]) {
          if (!extension.is_string()) continue;
          // The pattern matches the extension in any letter case.
          std::string pattern = "*.";
          for (char c : extension.get<std::string>()) {
            const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
            pattern += lower == upper ? std::string(1, c) : fmt::format("[{}{}]", lower, upper);
          }
          gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
  }
  g_object_ref(request);
  g_object_set_data(G_OBJECT(chooser), "morva-request", request);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
                     auto* pending =
                         static_cast<WebKitURISchemeRequest*>(g_object_get_data(G_OBJECT(dialog), "morva-request"));
                     nlohmann::json chosen = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       std::vector<std::string> paths;
                       for (GSList* file = files; file; file = file->next) {
                         paths.emplace_back(static_cast<char*>(file->data));
                       }
                       g_slist_free_full(files, g_free);
                       if (gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog))) {
                         chosen = paths;
                       } else if (!paths.empty()) {
                         chosen = paths.front();
                       }
                     }
                     finish_json(pending, chosen.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                     g_object_unref(pending);
                     g_object_unref(dialog);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkDesktop::emit(std::string_view event, std::string_view payload) {
  if (event == kThemeEvent) {
    const nlohmann::json choice = nlohmann::json::parse(payload, nullptr, false);
    if (choice.is_string()) post([this, theme = choice.get<std::string>()] { follow_theme(theme); });
  }
  auto* held = new std::pair<GtkDesktop*, std::string>(this, event_script(event, payload));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<std::pair<GtkDesktop*, std::string>*>(data);
        for (auto& [label, window] : call->first->windows_) {
          if (window.view == nullptr) continue;
          webkit_web_view_evaluate_javascript(window.view, call->second.c_str(),
                                              static_cast<gssize>(call->second.size()), nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::pair<GtkDesktop*, std::string>*>(data); });
}

// --- Dropped files -------------------------------------------------------------------------------------

bool GtkDesktop::file_drag(FileDrag step, std::string_view uri_list) {
  static constexpr std::string_view kEventNames[] = {"drag-enter", "drag-leave", "drag-drop"};
  const std::vector<std::string> paths = step == FileDrag::leave ? std::vector<std::string>() : dropped_paths(uri_list);
  if (step != FileDrag::leave && paths.empty()) return false;
  Window* main = find(kMainWindowLabel);
  if (!main || !main->view) return false;
  const std::string script = event_script(kEventNames[static_cast<int>(step)], drag_payload(paths));
  webkit_web_view_evaluate_javascript(main->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return true;
}

// The paths are needed while the drag moves (the page says what a drop would do), so the list is asked for
// on the first motion; until it arrives the motion stays unanswered, and its answer goes with the data.
void GtkDesktop::drag_motion(GtkWidget* view, GdkDragContext* context, guint time) {
  if (context != drag_.context) {
    end_drag();
    drag_.context = GDK_DRAG_CONTEXT(g_object_ref(context));
  }
  if (drag_.leave_source != 0) {
    g_source_remove(drag_.leave_source);
    drag_.leave_source = 0;
  }
  if (!drag_.asked) {
    drag_.asked = true;
    gtk_drag_get_data(view, context, gdk_atom_intern_static_string(kUriListTarget), time);
    return;
  }
  if (drag_.arrived) {
    // Always a copy: a "move" would let the source delete the user's file once we say the drop was taken.
    const bool copies = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY) != 0;
    gdk_drag_status(context, drag_.has_files && copies ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
  }
}

void GtkDesktop::drag_data(GdkDragContext* context, GtkSelectionData* data, guint time) {
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  drag_.uri_list = bytes && length > 0
                       ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))
                       : std::string();
  drag_.arrived = true;
  drag_.has_files = !dropped_paths(drag_.uri_list).empty();
  if (drag_.dropped) {
    finish_drop(drag_.drop_time);
    return;
  }
  const bool copies = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY) != 0;
  gdk_drag_status(context, drag_.has_files && copies ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
  if (drag_.has_files && !drag_.entered) drag_.entered = file_drag(FileDrag::enter, drag_.uri_list);
}

// GTK sends a leave just before every drop: the leave waits for the main loop to go idle, and a drop that
// follows it at once cancels it.
void GtkDesktop::drag_left() {
  if (drag_.leave_source != 0) return;
  drag_.leave_source = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<GtkDesktop*>(data);
        shell->drag_.leave_source = 0;
        if (shell->drag_.entered) shell->file_drag(FileDrag::leave, {});
        shell->end_drag();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkDesktop::drag_dropped(guint time) {
  if (drag_.leave_source != 0) {
    g_source_remove(drag_.leave_source);
    drag_.leave_source = 0;
  }
  if (!drag_.arrived) {
    drag_.dropped = true;
    drag_.drop_time = time;
    return;
  }
  finish_drop(time);
}

void GtkDesktop::finish_drop(guint time) {
  const bool taken = drag_.has_files && file_drag(FileDrag::drop, drag_.uri_list);
  // Never "delete": the files stay where they are.
  gtk_drag_finish(drag_.context, taken, FALSE, time);
  end_drag();
}

void GtkDesktop::end_drag() {
  if (drag_.leave_source != 0) g_source_remove(drag_.leave_source);
  if (drag_.context) g_object_unref(drag_.context);
  drag_ = FileDragState{};
}

// --- Windows ------------------------------------------------------------------------------------------

bool GtkDesktop::has_window(std::string_view label) {
  const std::string wanted(label);
  return on_main<bool>([this, wanted] { return find(wanted) != nullptr; }, false);
}

ShellDone GtkDesktop::create_window(const NewWindow& config) {
  return on_main<ShellDone>(
      [this, config]() -> ShellDone {
        if (find(config.label))
          return std::unexpected(fmt::format("a window labelled “{}” already exists", config.label));
        Window built = build_window(config, nullptr);
        attach_view(built);
        windows_.emplace(config.label, built);
        gtk_widget_show(GTK_WIDGET(built.window));
        return {};
      },
      std::unexpected(std::string(kShellEnded)));
}

template <class T>
std::expected<T, std::string> GtkDesktop::read_window(std::string_view label, std::function<T(Window&)> read) {
  using Result = std::expected<T, std::string>;
  return on_main<Result>(
      [this, wanted = std::string(label), read = std::move(read)]() -> Result {
        Window* window = find(wanted);
        if (!window) return std::unexpected(no_window(wanted));
        return read(*window);
      },
      std::unexpected(std::string(kShellEnded)));
}

ShellDone GtkDesktop::with_window(std::string_view label, std::function<void(Window&)> body) {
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
  // The window manager's close: "delete-event" runs on the next idle round, then the window goes unless
  // a handler keeps it.
  return with_window(label, [](Window& w) { gtk_window_close(w.window); });
}

ShellDone GtkDesktop::keep_above(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_window_set_keep_above(w.window, TRUE); });
}

GdkRectangle GtkDesktop::outer_rectangle(GtkWindow* window) {
  GdkRectangle outer{};
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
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
        if (!display) return std::unexpected(std::string("no display"));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) return std::optional<MonitorInfo>();
        return std::optional<MonitorInfo>(monitor_info(monitor));
      },
      std::unexpected(std::string(kShellEnded)));
}

// --- Dialog, clipboard, links --------------------------------------------------------------------------

void GtkDesktop::ask(std::string_view title, std::string_view text, std::function<void(bool quit)> answer) {
  // Return keeps the work going: quitting, which loses it, is the button to choose on purpose.
  question(kMainWindowLabel, std::string(title), std::string(text), "_Keep going", "_Quit", std::move(answer));
}

void GtkDesktop::question(std::string_view parent, std::string title, std::string text, std::string keep,
                          std::string act, std::function<void(bool act)> answer) {
  struct Question {
    GtkDesktop* desktop;
    std::string parent;
    std::string title;
    std::string text;
    std::string keep;
    std::string act;
    std::function<void(bool)> answer;
    bool answered = false;
  };
  auto* asked = new Question{this,           std::string(parent), std::move(title), std::move(text), std::move(keep),
                             std::move(act), std::move(answer)};
  post([asked] {
    Window* over = asked->desktop->find(asked->parent);
    GtkWidget* dialog = gtk_message_dialog_new(
        over ? over->window : nullptr, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", asked->text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), asked->title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), asked->keep.c_str(), GTK_RESPONSE_REJECT, asked->act.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* q = static_cast<Question*>(data);
                       if (!q->answered) {
                         q->answered = true;
                         q->answer(response == GTK_RESPONSE_ACCEPT);
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     asked);
    // A dialog that goes without an answer (its window closed under it) keeps.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* q = static_cast<Question*>(data);
                       if (!q->answered) {
                         q->answered = true;
                         q->answer(false);
                       }
                       delete q;
                     }),
                     asked);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

ShellDone GtkDesktop::copy_to_clipboard(std::string_view text) {
  return on_main<ShellDone>(
      [copied = std::string(text)]() -> ShellDone {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return std::unexpected(std::string("there is no clipboard"));
        gtk_clipboard_set_text(clipboard, copied.c_str(), static_cast<gint>(copied.size()));
        gtk_clipboard_store(clipboard);
        return {};
      },
      std::unexpected(std::string(kShellEnded)));
}

// --- What the self-test reads back and changes of the windows ---
// Read on the main loop's thread: the wait runs a nested loop, so the selection this process owns answers
// its own request (no clipboard manager keeps the text once the owner is gone).
std::expected<std::string, std::string> GtkDesktop::clipboard_text() {
  using Result = std::expected<std::string, std::string>;
  return on_main<Result>(
      []() -> Result {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return std::unexpected(std::string("there is no clipboard"));
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (!text) return std::unexpected(std::string("the clipboard holds no text"));
        std::string copied(text);
        g_free(text);
        return copied;
      },
      std::unexpected(std::string(kShellEnded)));
}

ShellDone GtkDesktop::hide_window(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

std::expected<bool, std::string> GtkDesktop::window_visible(std::string_view label) {
  return read_window<bool>(label, [](Window& w) { return gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE; });
}

// The desktop's default program for the link, started by GIO with an argument vector: the link is never
// read by a shell.
ShellDone GtkDesktop::open_uri(std::string_view uri) {
  GError* error = nullptr;
  const std::string target(uri);
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) return std::unexpected(error_text(error));
  return {};
}

// --- Session end and the end of the application --------------------------------------------------------

ShellDone GtkDesktop::install_session_hook(std::function<bool()> on_query_end) {
  return on_main<ShellDone>(
      [this, hook = std::move(on_query_end)]() mutable -> ShellDone {
        if (!find(kMainWindowLabel)) return std::unexpected(std::string("there is no main window"));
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
        if (inhibit_cookie_ != 0) gtk_application_uninhibit(application_, inhibit_cookie_);
        inhibit_cookie_ = gtk_application_inhibit(application_, main ? main->window : nullptr,
                                                  GTK_APPLICATION_INHIBIT_LOGOUT, why.c_str());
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
    windows_.erase(it);
    if (main) on_main_destroyed(handle());
    return;
  }
}

// --- The start frame, the theme and a page whose web process ended -----------------------------------

// Whether the computer asks for a dark look, as WebKit reads it to answer the pages' "prefers-color-scheme":
// GTK's dark preference, a dark GTK theme, or a dark variant named in the environment.
bool GtkDesktop::computer_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, kDarkPreference, &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  const bool dark = prefer_dark != FALSE || view_text(theme_name).ends_with("-dark") ||
                    view_text(g_getenv("GTK_THEME")).ends_with(":dark");
  g_free(theme_name);
  return dark;
}

void GtkDesktop::follow_theme(std::string_view choice) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    if (const std::optional<bool> dark = gtk_dark_preference(choice)) {
      g_object_set(settings, kDarkPreference, *dark ? TRUE : FALSE, nullptr);
    } else {
      // The program's own value goes: the computer's setting, and its later changes, hold again.
      gtk_settings_reset_property(settings, kDarkPreference);
    }
  }
  shown_theme_ = shown_theme(choice, computer_prefers_dark());
  const GdkRGBA background = gdk_colour(start_frame_look(shown_theme_).background);
  for (auto& [label, window] : windows_) {
    if (window.view != nullptr) webkit_web_view_set_background_color(window.view, &background);
    gtk_widget_queue_draw(window.start_frame);
  }
  gboolean prefer_dark = FALSE;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, kDarkPreference, &prefer_dark, nullptr);
  log_event(kWindowTag, theme_followed_text(choice, prefer_dark != FALSE));
}

void GtkDesktop::draw_start_frame(GtkWidget* area, cairo_t* cairo) {
  const StartFrameLook look = start_frame_look(shown_theme_);
  const GdkRGBA background = gdk_colour(look.background);
  const GdkRGBA text = gdk_colour(look.text);
  gdk_cairo_set_source_rgba(cairo, &background);
  cairo_paint(cairo);
  PangoLayout* layout = gtk_widget_create_pango_layout(area, std::string(kStartFrameText).c_str());
  PangoFontDescription* font = pango_font_description_from_string(kStartFrameFont);
  pango_font_description_set_absolute_size(font, kStartFrameTextPx * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  int text_width = 0, text_height = 0;
  pango_layout_get_pixel_size(layout, &text_width, &text_height);
  cairo_move_to(cairo, (gtk_widget_get_allocated_width(area) - text_width) / 2.0,
                (gtk_widget_get_allocated_height(area) - text_height) / 2.0);
  gdk_cairo_set_source_rgba(cairo, &text);
  pango_cairo_show_layout(cairo, layout);
  g_object_unref(layout);
  if (!first_frame_logged_) {
    first_frame_logged_ = true;
    log_event(kWindowTag, start_frame_drawn_text(seconds_since_process_start()));
    // After this frame has reached the screen.
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<GtkDesktop*>(data)->attach_main_view();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void GtkDesktop::page_painted(WebKitUserContentManager* content) {
  for (auto& [label, window] : windows_) {
    if (window.view == nullptr || window.painted) continue;
    if (webkit_web_view_get_user_content_manager(window.view) != content) continue;
    window.painted = true;
    gtk_widget_hide(window.start_frame);
    if (window.reloaded_at) {
      const std::chrono::duration<double> since = std::chrono::steady_clock::now() - *window.reloaded_at;
      log_event(kWindowTag, page_painted_again_text(label, since.count()));
    } else {
      log_event(kWindowTag, page_painted_text(label, seconds_since_process_start()));
    }
    return;
  }
}

void GtkDesktop::page_loaded(WebKitWebView* view) {
  auto [label, window] = find_view(view);
  if (window == nullptr || window->painted) return;
  struct Wait {
    GtkDesktop* desktop;
    std::string label;
    unsigned load;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(kPaintWordWait).count()),
      [](gpointer data) -> gboolean {
        const auto* wait = static_cast<Wait*>(data);
        Window* waited = wait->desktop->find(wait->label);
        if (waited != nullptr && !waited->painted && waited->loads == wait->load) {
          gtk_widget_hide(waited->start_frame);
          log_event(kWindowTag, start_frame_taken_away_text(wait->label));
        }
        return G_SOURCE_REMOVE;
      },
      new Wait{this, label, ++window->loads}, [](gpointer data) { delete static_cast<Wait*>(data); });
}

// The page's state lives in the program: a reloaded page asks for the snapshot and draws itself again.
void GtkDesktop::page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
  if (ending_.load()) return;
  auto [label, window] = find_view(view);
  if (window == nullptr) return;
  window->painted = false;
  ++window->loads;  // a wait for the ended page's first paint is over
  gtk_widget_show(window->start_frame);
  gtk_widget_queue_draw(window->start_frame);
  const PageEnd why = page_end(reason);
  const auto now = std::chrono::steady_clock::now();
  if (window->reloads.take(now)) {
    log_event(kWindowTag, page_reloaded_text(label, why, window->reloads.recent(now), kPageReloadsPerMinute));
    reload_page(label);
    return;
  }
  log_event(kWindowTag, page_not_reloaded_text(label, why, kPageReloadsPerMinute));
  const PageLostQuestion asked = page_lost_question(label, kPageReloadsPerMinute);
  question(label, asked.title, asked.text, "_" + asked.try_again, "_" + asked.give_up,
           [this, label, quits = asked.quits](bool give_up) {
             log_event(kWindowTag, page_lost_answer_text(label, give_up, quits));
             if (!give_up) {
               reload_page(label);
             } else if (quits) {
               quit_or_ask(handle());
             } else {
               (void)close_window(label);
             }
           });
}

// WebKit brings the page back only once the signal that said it ended has returned.
void GtkDesktop::reload_page(const std::string& label) {
  post([this, label] {
    Window* window = find(label);
    if (window == nullptr || window->view == nullptr) return;
    window->reloaded_at = std::chrono::steady_clock::now();
    webkit_web_view_reload(window->view);
  });
}

// --- Window pictures ---

namespace {

// How long a picture may take before the capture gives up on it.
constexpr std::chrono::seconds kCaptureWait{10};

struct Capture {
  std::string path;
  GCancellable* cancel = nullptr;  // owned
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<ShellDone> outcome;
  ~Capture() { g_object_unref(cancel); }
  bool done() {
    std::lock_guard lock(mutex);
    return outcome.has_value();
  }
};

void capture_arrived(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<Capture>> held(static_cast<std::shared_ptr<Capture>*>(data));
  Capture& capture = **held;
  GError* error = nullptr;
  cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  ShellDone outcome;
  if (picture == nullptr) {
    outcome = std::unexpected(error ? std::string(error->message) : std::string("the view gave no picture"));
    g_clear_error(&error);
  } else {
    const cairo_status_t written = cairo_surface_write_to_png(picture, capture.path.c_str());
    cairo_surface_destroy(picture);
    if (written != CAIRO_STATUS_SUCCESS) {
      outcome = std::unexpected(fmt::format("{}: {}", capture.path, cairo_status_to_string(written)));
    }
  }
  {
    std::lock_guard lock(capture.mutex);
    capture.outcome = std::move(outcome);
  }
  capture.arrived.notify_all();
}

}  // namespace

ShellDone GtkDesktop::capture_window(std::string_view label, std::string_view path) {
  auto capture = std::make_shared<Capture>();
  capture->path = std::string(path);
  capture->cancel = g_cancellable_new();
  const std::string wanted(label);
  ShellDone started = on_main<ShellDone>(
      [this, wanted, capture]() -> ShellDone {
        Window* window = find(wanted);
        if (window == nullptr) return std::unexpected(fmt::format("no window {}", wanted));
        if (window->view == nullptr) return std::unexpected(fmt::format("the {} window shows no page yet", wanted));
        webkit_web_view_get_snapshot(window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     capture->cancel, capture_arrived, new std::shared_ptr<Capture>(capture));
        return {};
      },
      std::unexpected(std::string("the window system has ended")));
  if (!started) return started;

  const auto deadline = std::chrono::steady_clock::now() + kCaptureWait;
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    // A timer wakes the loop at the deadline even when nothing else happens.
    auto woken = std::make_shared<bool>(false);
    const guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(kCaptureWait).count()),
        +[](gpointer data) -> gboolean {
          **static_cast<std::shared_ptr<bool>*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<bool>(woken), [](gpointer data) { delete static_cast<std::shared_ptr<bool>*>(data); });
    while (!capture->done() && !*woken && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(main, TRUE);
    }
    if (!*woken) g_source_remove(timer);
  } else {
    std::unique_lock lock(capture->mutex);
    capture->arrived.wait_until(lock, deadline, [&] { return capture->outcome.has_value() || ending_.load(); });
  }
  {
    std::lock_guard lock(capture->mutex);
    if (capture->outcome) return *capture->outcome;
  }
  // Nothing is written once the capture has been given up.
  g_cancellable_cancel(capture->cancel);
  return std::unexpected(fmt::format("the window's picture did not come within {} s", kCaptureWait.count()));
}

}  // namespace morva
