#include "app/shell/gtk/gtk_shared.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "app/engine/diagnostics.hpp"
#include "app/jobs/make.hpp"
#include "app/jobs/waveforms.hpp"
#include "app/shell/quit.hpp"

// The start frame, the theme the windows follow, and a page whose web process ended.
namespace morva {
using namespace gtk_shell;

namespace {

constexpr std::string_view kWindowTag = "window";
constexpr const char* kDarkPreference = "gtk-application-prefer-dark-theme";
// The pages' own type, as far as Pango finds it.
constexpr const char* kStartFrameFont = "Cantarell, Noto Sans, Sans";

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

}  // namespace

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
  // The main page draws from events as well as from the snapshot; the small windows' pages do not.
  if (label == kMainWindowLabel && !window->coming_back) window->coming_back.emplace();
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

namespace {

// Sends events to one window's page alone, at once (on the main loop's thread), and notes what it sent.
class OneViewSink final : public EventSink {
 public:
  explicit OneViewSink(WebKitWebView* view) : view_(view) {}
  void emit(std::string_view event, std::string_view payload) override {
    const std::string script = event_script(event, payload);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    sent_.emplace_back(event);
  }
  const std::vector<std::string>& sent() const { return sent_; }

 private:
  WebKitWebView* view_;
  std::vector<std::string> sent_;
};

}  // namespace

void GtkDesktop::send_again(const std::string& label) {
  Window* window = find(label);
  if (window == nullptr || window->view == nullptr || !window->coming_back) return;
  const bool missed_export_end = window->coming_back->missed_export_end;
  window->coming_back.reset();
  OneViewSink sink(window->view);
  const AppHandle to_page{&state_, &sink, this};
  emit_every_track_peaks(to_page);
  emit_waveforms(to_page);
  for (const PageEvent& sent : export_events_.owed(missed_export_end)) sink.emit(sent.event, sent.payload);
  log_event(kWindowTag, page_sent_again_text(label, sink.sent()));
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

}  // namespace morva
