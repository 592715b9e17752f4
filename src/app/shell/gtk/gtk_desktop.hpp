#pragma once
// The desktop shell over GTK 3 and WebKitGTK: one GtkApplication, one web view per labelled window,
// the pages served from the program's resources on the "app" scheme, the pages' commands arriving as
// POSTs to their own origin ("/ipc/<name>") and events delivered by running script in every view.
// Window work happens on the thread that runs the GTK main loop; calls from other threads are carried
// there and waited for.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/commands/dispatcher.hpp"
#include "app/shell/desktop.hpp"
#include "app/shell/menu.hpp"
#include "app/shell/page_view.hpp"

namespace morva {

// The scheme and host the pages are served from: every page's origin is "app://ui".
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://ui";
// Where the pages are kept in the program's resources.
inline constexpr std::string_view kPageResourcePrefix = "/com/brindlow/app/ui";

// What every page runs under: content only from the application's own pages, styles from the pages and
// inline, connections only to the command channel and the file pickers.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src app://ui/ipc/ app://ui/dialog/; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The content type answered for a page key, by its extension; none for a key that is not a page.
std::optional<std::string_view> page_content_type(std::string_view key);

class GtkDesktop final : public Desktop {
 public:
  // Borrowed for the shell's lifetime. `app` is the handle the commands and menu receive (its desktop
  // and sink are this shell).
  GtkDesktop(GtkApplication* application, AppState& state, const Dispatcher& dispatcher);
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  AppHandle handle() { return AppHandle{&state_, this, this}; }
  GtkApplication* application() { return application_; }

  // Registers the page scheme with the web context; once, before the first view (the first view does it
  // when nothing has).
  void register_pages();
  // Builds the main window from its configuration with the menu and its start frame, hidden until
  // `present_main`.
  void build_main_window(const MenuBar& menu);
  // Shows the main window. The first time, its web view and page follow once the window's first frame is
  // drawn, and then `viewing` runs.
  void present_main(std::function<void()> viewing = {});
  // The theme choice the windows' own parts follow: the start frame's colours, the web views' background
  // and GTK's dark preference (the menu bar, a select's open list, the dialogs). On the main loop's thread.
  void follow_theme(std::string_view choice);
  // The exit code recorded by `exit`, if any.
  std::optional<int> exit_code() const;
  // The view of a window (none until its page is attached), for the shell's own tests.
  WebKitWebView* view_of(std::string_view label);
  GtkWindow* window_of(std::string_view label);

  // What a drag of files over the main window tells its page: "drag-enter" and "drag-drop" with the file
  // paths the text/uri-list names, "drag-leave" with none. An enter or a drop that names no file sends
  // nothing and answers false. On the main loop's thread.
  enum class FileDrag { enter, leave, drop };
  bool file_drag(FileDrag step, std::string_view uri_list);

  // EventSink
  void emit(std::string_view event, std::string_view payload) override;

  // Desktop
  bool has_window(std::string_view label) override;
  ShellDone create_window(const NewWindow& window) override;
  ShellDone show_window(std::string_view label) override;
  ShellDone focus_window(std::string_view label) override;
  ShellDone close_window(std::string_view label) override;
  ShellDone request_close(std::string_view label) override;
  ShellDone keep_above(std::string_view label) override;
  std::expected<PhysicalPosition, std::string> outer_position(std::string_view label) override;
  std::expected<PhysicalSize, std::string> outer_size(std::string_view label) override;
  std::expected<double, std::string> scale_factor(std::string_view label) override;
  ShellDone move_window(std::string_view label, PhysicalPosition position) override;
  ShellDone set_size(std::string_view label, double logical_width, double logical_height) override;
  ShellDone set_minimum_size(std::string_view label, double logical_width, double logical_height) override;
  std::expected<std::optional<MonitorInfo>, std::string> current_monitor(std::string_view label) override;
  std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() override;
  void ask(std::string_view title, std::string_view text, std::function<void(bool quit)> answer,
           std::function<std::optional<std::string>()> follow) override;
  ShellDone copy_to_clipboard(std::string_view text) override;
  // What the self-test reads back and changes of the windows.
  std::expected<std::string, std::string> clipboard_text() override;
  ShellDone hide_window(std::string_view label) override;
  std::expected<bool, std::string> window_visible(std::string_view label) override;
  ShellDone open_uri(std::string_view uri) override;
  ShellDone install_session_hook(std::function<bool()> on_query_end) override;
  bool session_hook_installed() override;
  ShellDone hold_session_end(std::string_view reason) override;
  void release_session_end() override;
  std::optional<bool> query_session_end() override;
  ShellDone post(std::function<void()> work) override;
  void exit(int code) override;

  // Called by the GTK callbacks.
  void serve(WebKitURISchemeRequest* request);
  void draw_start_frame(GtkWidget* area, cairo_t* cairo);
  void page_painted(WebKitUserContentManager* content);
  void page_loaded(WebKitWebView* view);
  void page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason);
  bool main_close_requested();
  void menu_activated(const std::string& id);
  void window_destroyed(GtkWidget* window);
  // The main loop is ending: calls from other threads stop waiting for it.
  void ending() { ending_.store(true); }
  // A drag that offers a URI list, over the main window's view (the GTK drag-destination signals).
  void drag_motion(GtkWidget* view, GdkDragContext* context, guint time);
  bool drag_is_ours(GdkDragContext* context) const { return context && context == drag_.context; }
  void drag_data(GdkDragContext* context, GtkSelectionData* data, guint time);
  void drag_left();
  void drag_dropped(guint time);

 private:
  struct Window {
    GtkWindow* window = nullptr;
    GtkWidget* overlay = nullptr;
    std::string page;
    WebKitWebView* view = nullptr;
    // Drawn over the view until the page has painted, and again while a page whose web process ended is
    // reloaded.
    GtkWidget* start_frame = nullptr;
    bool painted = false;
    // Counts the loads finished and the pages ended: a wait for a first paint belongs to one of them.
    unsigned loads = 0;
    PageReloads reloads;
    std::optional<std::chrono::steady_clock::time_point> reloaded_at;
    // From the end of the main window's page until the page that replaces it has asked for its snapshot:
    // events are kept from it, and whether an export ended meanwhile.
    struct ComingBack {
      bool missed_export_end = false;
    };
    std::optional<ComingBack> coming_back;
  };

  // Runs `work` on the main loop's thread and waits for it; `fallback` when the loop has ended.
  template <class T>
  T on_main(std::function<T()> work, T fallback);
  Window* find(std::string_view label);
  // Reads from a window on the main thread; a label with no window is refused.
  template <class T>
  std::expected<T, std::string> read_window(std::string_view label, std::function<T(Window&)> read);
  // Runs a window operation on the main thread; a label with no window is refused.
  ShellDone with_window(std::string_view label, std::function<void(Window&)> body);
  // The label and window showing a view, or none.
  std::pair<std::string, Window*> find_view(WebKitWebView* view);
  WebKitWebView* new_view();
  void reload_page(const std::string& label);
  // The page that came back has its snapshot: it is sent again what it draws from events.
  void send_again(const std::string& label);
  bool computer_prefers_dark();
  // A warning dialog over a window: `keep` is the default button, `act` the other; `answer` runs once, with
  // true only for `act` (a dialog closed without an answer keeps). `follow`, when given, is asked for the text
  // again while the dialog stands (as Desktop::ask says).
  void question(std::string_view parent, std::string title, std::string text, std::string keep, std::string act,
                std::function<void(bool act)> answer, std::function<std::optional<std::string>()> follow = nullptr);
  Window build_window(const NewWindow& config, const MenuBar* menu);
  // Puts the window's web view under its start frame and loads its page.
  void attach_view(Window& window);
  void attach_main_view();
  void answer_command(WebKitURISchemeRequest* request, std::string_view name);
  // Runs `call` on the commands' thread, after every call handed to it before.
  void run_command(std::function<void()> call);
  void answer_file_dialog(WebKitURISchemeRequest* request);
  void file_dialog_answered(GtkNativeDialog* dialog, gint response);
  // The outer (frame) rectangle of a realised window in logical pixels, or its position and size.
  GdkRectangle outer_rectangle(GtkWindow* window);

  // The one drag of files the main window tracks, from its first motion to its leave or drop.
  struct FileDragState {
    GdkDragContext* context = nullptr;  // a reference is held
    bool asked = false;                 // its URI list has been requested
    bool arrived = false;
    std::string uri_list;
    bool has_files = false;
    bool entered = false;  // "drag-enter" was sent
    bool dropped = false;  // dropped before its URI list arrived
    guint drop_time = 0;
    guint leave_source = 0;  // the pending leave, dropped when a drop follows it
  };
  void finish_drop(guint time);
  void end_drag();

  GtkApplication* application_;
  AppState& state_;
  const Dispatcher& dispatcher_;
  WebKitWebContext* context_ = nullptr;
  ShownTheme shown_theme_ = ShownTheme::dark;
  bool first_frame_logged_ = false;
  std::function<void()> main_viewing_;
  std::map<std::string, Window, std::less<>> windows_;
  std::function<bool()> on_query_end_;
  guint inhibit_cookie_ = 0;
  std::atomic<bool> ending_{false};
  std::atomic<int> exit_code_{-1};
  std::atomic<bool> has_exit_code_{false};
  FileDragState drag_;
  // The folder the last folder chooser answered with (the first, when several were chosen).
  std::optional<std::string> last_folder_chosen_;
  // Read and written on the main loop's thread, where every event is sent.
  ExportEventsSent export_events_;
  // The pages' commands run on a thread of their own, one after another in the order they came: a command's
  // body may wait for the state lock, and the main loop never waits for a job. Its thread lives as long as the
  // process, as the jobs' workers do.
  struct CommandQueue;
  std::shared_ptr<CommandQueue> commands_;

  // --- Window pictures ---
 public:
  // The view's visible part as the web process paints it. Called from the commands' thread it waits for the
  // picture; called on the main loop's thread the wait runs the loop so that the picture can arrive.
  ShellDone capture_window(std::string_view label, std::string_view path) override;
};

}  // namespace morva
