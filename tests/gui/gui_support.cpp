/*
 * Runs the application in a forked child whose standard output and error go to a log file, and
 * lets a test wait for that child's exit or for a line in its log. The other helpers run inside
 * the child on the GTK main loop (awaiting a page load, running a page script, loading scheme
 * pages) or in the test process (finding a window with xdotool, killing web processes). `Child`
 * keeps the pid and the reaped status; `wait` sets `status_`, so the destructor kills only a child
 * nobody reaped. Callbacks handed to WebKit carry a heap-held function that the callback itself
 * deletes when it runs.
 */
#include "gui_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_run.hpp"
#include "support/oracle.hpp"

namespace morva::gui {

Child::Child(std::function<int()> body, const std::filesystem::path& log) : log_(log) {
  // Emptied before the child starts, so a wait never reads an earlier run's lines.
  std::ofstream(log, std::ios::trunc).close();
  // Flushed before the fork so buffered output is not written twice, once by each process holding
  // a copy of the buffer.
  std::fflush(nullptr);
  pid_ = fork();
  // `pid_` is 0 only in the child, which never returns from this branch.
  if (pid_ == 0) {
    // O_APPEND makes writes to both streams land at the file's end instead of overwriting one
    // another.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDERR_FILENO);
      dup2(fd, STDOUT_FILENO);
      ::close(fd);
    }
    int status = 99;
    try {
      status = body();
    } catch (...) {
      // An exception escaping the body ends the child with status 98.
      status = 98;
    }
    std::fflush(nullptr);
    // `_exit` skips the atexit handlers and static destructors copied from the test process, so
    // the streams are flushed by hand first.
    _exit(status);
  }
}

Child::~Child() {
  // A set `status_` (including the -1 after a timed-out kill) means the child was already reaped,
  // so its pid is not signalled again.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A death by signal maps to 128 plus the signal number, as a shell reports it: SIGKILL (9)
      // gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) {
      say(fmt::format("the test gave up after {} s waiting for the application to end; it is killed",
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Child::log() const { return test::file_text(log_); }

testing::AssertionResult Child::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (log().find(text) != std::string::npos) return testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // One last look after the deadline, so a line written during the final sleep still counts.
  if (log().find(text) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "gave up after "
                                     << std::chrono::duration_cast<std::chrono::seconds>(timeout).count()
                                     << " s waiting for the log line “" << text << "”";
}

std::function<int()> desktop_body(DesktopTestHooks hooks, std::vector<std::string> args) {
  return [hooks = std::move(hooks), args = std::move(args)]() {
    // A settings folder of the test's own, not the user's.
    const std::string home = std::string(MORVA_BUILD_DIR) + "/gui-home";
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    std::vector<std::string> all{"morva-app"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into the strings of `all`, which outlive the run_desktop call.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_desktop(static_cast<int>(all.size()), argv.data(), hooks);
  };
}

void when_loaded(GtkDesktop& desktop, std::string_view label, std::function<void()> fn) {
  WebKitWebView* view = desktop.view_of(label);
  // With no view of that label, `fn` is dropped without running.
  if (!view) return;
  auto* held = new std::function<void()>(std::move(fn));
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     // Taking ownership here frees the function after its single call.
                     std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
                     // Disconnected at the first finished load, so later loads of the view never
                     // reach the freed function.
                     g_signal_handlers_disconnect_by_data(v, data);
                     (*f)();
                   }),
                   held);
}

void run_script(GtkDesktop& desktop, std::string_view label, std::string_view body,
                std::function<void(std::string)> done) {
  WebKitWebView* view = desktop.view_of(label);
  const std::string script = std::string(body);
  auto* held = new std::function<void(std::string)>(std::move(done));
  // The body is run as an async function with no arguments, in the default world and with no
  // source URI.
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Owned from here, so the function is freed on both the error path and the success path.
        std::unique_ptr<std::function<void(std::string)>> f(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = std::string("error: ") + (error ? error->message : "unknown");
          if (error) g_error_free(error);
          (*f)(message);
          return;
        }
        char* text = jsc_value_to_string(value);
        std::string out = text ? text : "";
        g_free(text);
        g_object_unref(value);
        (*f)(out);
      },
      held);
}

void say(std::string_view line) {
  // `%.*s` with an explicit length, because a string_view need not end in a NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

std::optional<std::string> find_window(std::string_view title, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string pattern;
  for (char c : title) {
    // Each regex metacharacter is escaped, so the title matches literally: "a.b" becomes "a\.b".
    // The ^ and $ then make the match exact.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  const std::string command = "xdotool search --onlyvisible --name '^" + pattern + "$'";
  while (std::chrono::steady_clock::now() < end) {
    const test::CommandResult ran = test::run_command(command);
    // xdotool prints one id per line; the first line is taken.
    if (ran.exit_code == 0 && !ran.output.empty()) return ran.output.substr(0, ran.output.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  say(fmt::format("gave up after {} s waiting for a window titled “{}”",
                  std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), title));
  return std::nullopt;
}

}  // namespace morva::gui

namespace morva::gui {

// Loads "app://ui/<key>" for each key in turn in a view of its own and records the status, content type
// and bytes the scheme answered.
void load_each(GtkDesktop& desktop, std::vector<std::string> keys, std::function<void(std::string)> done) {
  struct Loading {
    std::vector<std::string> keys;
    std::size_t next = 0;
    nlohmann::json served = nlohmann::json::object();
    std::function<void(std::string)> done;
    WebKitWebView* view = nullptr;
  };
  // The state lives on the heap across the load and data callbacks, and `load_next` deletes it
  // once every key is done.
  auto* loading = new Loading{std::move(keys), 0, nlohmann::json::object(), std::move(done), nullptr};
  (void)desktop;
  loading->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_context_get_default()));
  // Sinking the floating reference leaves `loading` the owner, and the unref in `load_next` frees
  // the view.
  g_object_ref_sink(loading->view);
  // A static function pointer, so the captureless callbacks can call it. With no keys, `done`
  // receives "{}" at once.
  static void (*load_next)(Loading*) = [](Loading* l) {
    if (l->next == l->keys.size()) {
      l->done(l->served.dump());
      g_object_unref(l->view);
      delete l;
      return;
    }
    const std::string uri = "app://ui/" + l->keys[l->next];
    webkit_web_view_load_uri(l->view, uri.c_str());
  };
  g_signal_connect(
      loading->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* l = static_cast<Loading*>(data);
        WebKitWebResource* resource = webkit_web_view_get_main_resource(v);
        WebKitURIResponse* response = webkit_web_resource_get_response(resource);
        nlohmann::json page;
        page["status"] = webkit_uri_response_get_status_code(response);
        const char* mime = webkit_uri_response_get_mime_type(response);
        page["type"] = mime ? mime : "";
        webkit_web_resource_get_data(
            resource, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
              auto* l = static_cast<Loading*>(data);
              gsize length = 0;
              guchar* bytes =
                  webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr);
              // Adds the bytes to the entry stored when the load finished, which already holds
              // status and type. A repeated key overwrites the earlier entry.
              l->served[l->keys[l->next]]["text"] = std::string(reinterpret_cast<char*>(bytes), length);
              g_free(bytes);
              ++l->next;
              load_next(l);
            },
            l);
        // Runs before the data callback, which is delivered later on the main loop, so the entry
        // exists when "text" is added to it.
        l->served[l->keys[l->next]] = page;
      }),
      loading);
  load_next(loading);
}

std::filesystem::path page_log_path(std::string_view name) {
  const std::filesystem::path folder = std::filesystem::path(MORVA_BUILD_DIR) / "gui-logs";
  std::filesystem::create_directories(folder);
  return folder / (std::string(name) + ".log");
}

std::string line_after(const std::string& log, std::string_view marker) {
  const auto at = log.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  // With no newline after the marker, the length becomes huge and substr takes the rest of the
  // log. For "PID 123\n" and marker "PID ", the result is "123".
  return log.substr(start, log.find('\n', start) - start);
}

std::size_t kill_web_processes(const std::string& pid) {
  // `-P` limits the match to direct children of `pid`. `-x` compares the whole name, which the
  // kernel truncates to "WebKitWebProces".
  const test::CommandResult found = test::run_command("pgrep -P " + pid + " -x WebKitWebProces");
  std::istringstream pids(found.output);
  std::size_t killed = 0;
  for (std::string one; pids >> one;) {
    // Only processes the signal actually reached are counted.
    if (kill(static_cast<pid_t>(std::stol(one)), SIGKILL) == 0) ++killed;
  }
  return killed;
}

std::vector<GtkWindow*> open_choosers() {
  std::vector<GtkWindow*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found.push_back(GTK_WINDOW(w->data));
    }
  }
  // Frees only the list; the windows belong to GTK.
  g_list_free(all);
  return found;
}

}  // namespace morva::gui
