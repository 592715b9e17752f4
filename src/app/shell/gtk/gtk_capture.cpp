/*
 * Captures a window's visible page into a PNG. `capture_window` starts a WebKit snapshot on the
 * window thread and then waits up to 10 s. When the snapshot arrives, `capture_arrived` writes the
 * file and stores the outcome in a `Capture` that both sides share. The callback owns its own
 * `shared_ptr`, so the `Capture` outlives a waiter that has already given up. On the thread that
 * owns the main context, the wait runs the loop itself, because that loop delivers the callback.
 */
#include "app/shell/gtk/gtk_shared.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

// Window pictures, as the web process paints them.
namespace morva {
using namespace gtk_shell;

namespace {

// How long a picture may take before the capture gives up on it.
constexpr std::chrono::seconds kCaptureWait{10};

// The `Capture` is shared by the waiter and the snapshot callback; `outcome` is set once, under
// `mutex`.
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
  // Takes back the heap `shared_ptr` handed over when the snapshot started, keeping the `Capture`
  // alive through this call even if the waiter has returned.
  const std::unique_ptr<std::shared_ptr<Capture>> held(static_cast<std::shared_ptr<Capture>*>(data));
  Capture& capture = **held;
  GError* error = nullptr;
  cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  ShellDone outcome;
  if (picture == nullptr) {
    // When the view gives no error text, a fixed message stands in its place.
    outcome = std::unexpected(error ? std::string(error->message) : std::string("the view gave no picture"));
    g_clear_error(&error);
  } else {
    // The PNG is written before the outcome is stored, so a success answer means the file already
    // exists.
    const cairo_status_t written = cairo_surface_write_to_png(picture, capture.path.c_str());
    cairo_surface_destroy(picture);
    if (written != CAIRO_STATUS_SUCCESS) {
      outcome = std::unexpected(fmt::format("{}: {}", capture.path, cairo_status_to_string(written)));
    }
  }
  {
    // The outcome is set under the mutex before `notify_all`, so the waiter's predicate sees it.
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
  // Finding the window and starting the snapshot go through `on_main`; a failure there returns at
  // once with nothing to wait for.
  ShellDone started = on_main<ShellDone>(
      [this, wanted, capture]() -> ShellDone {
        Window* window = find(wanted);
        if (window == nullptr) return std::unexpected(fmt::format("no window {}", wanted));
        if (window->view == nullptr) return std::unexpected(fmt::format("the {} window shows no page yet", wanted));
        webkit_web_view_get_snapshot(window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     capture->cancel, capture_arrived, new std::shared_ptr<Capture>(capture));
        return {};
      },
      std::unexpected(std::string(kShellEnded)));
  if (!started) return started;

  const auto deadline = std::chrono::steady_clock::now() + kCaptureWait;
  GMainContext* main = g_main_context_default();
  // On the owning thread, blocking on the condition variable would stall the loop that delivers
  // `capture_arrived`, so the loop is iterated here instead.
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
      // Each iteration blocks until some source is ready; the 10000 ms timer guarantees a wake-up
      // at the deadline.
      g_main_context_iteration(main, TRUE);
    }
    // An unfired timer is removed so that it cannot fire after this call has returned.
    if (!*woken) g_source_remove(timer);
  } else {
    std::unique_lock lock(capture->mutex);
    // Off the owning thread, the wait also ends when `ending_` is set.
    capture->arrived.wait_until(lock, deadline, [&] { return capture->outcome.has_value() || ending_.load(); });
  }
  {
    std::lock_guard lock(capture->mutex);
    // An outcome that arrived right at the deadline still counts.
    if (capture->outcome) return *capture->outcome;
  }
  // Nothing is written once the capture has been given up.
  g_cancellable_cancel(capture->cancel);
  return std::unexpected(fmt::format("the window's picture did not come within {} s", kCaptureWait.count()));
}

}  // namespace morva
