#include "app/shell/gtk/gtk_shared.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/state/settings_file.hpp"

// The pages' requests on the "app" scheme: the pages themselves, their commands and the file pickers; events to
// the pages.
namespace morva {
using namespace gtk_shell;

namespace {

constexpr std::string_view kIpcPath = "/ipc/";
constexpr std::string_view kFileDialogPath = "/dialog/open";
constexpr std::string_view kReadoutCommand = "readout";
constexpr int kStatusOk = 200;
constexpr int kStatusRefused = 400;
constexpr int kStatusNotFound = 404;
constexpr int kStatusWrongMethod = 405;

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

// The pickers' filters: {"name", "extensions"} each; what is not of that shape is passed over.
void add_file_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return;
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
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// A picker's title when the page names none: what it chooses, one or several.
const char* chooser_title(bool directory, bool multiple) {
  if (directory) return multiple ? "Choose folders" : "Choose a folder";
  return multiple ? "Choose files" : "Choose a file";
}

// GTK's chooser opens its location entry on the press of a key such as "/" and gives it the focus at once, but
// the entry is realised only with the next frame: until then that key's release, and the press of a key typed
// quickly after it, would be sent to a widget that cannot take events (GTK's critical
// "WIDGET_REALIZED_FOR_EVENT", after which the entry's completion breaks). The focus is realised first.
gboolean realise_focus_before_key(GtkWidget* chooser, GdkEventKey*, gpointer) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(chooser));
  if (focus == nullptr || gtk_widget_get_realized(focus)) return FALSE;
  gtk_widget_realize(focus);
  // A focus that cannot be realised does not get the key.
  return gtk_widget_get_realized(focus) ? FALSE : TRUE;
}

// GTK 3's "Recent" view is left half-way by the location entry: after Ctrl+L there the chooser takes itself for
// a folder's while its list still holds the recent rows, and each click on a row then reads a folder's rows
// that are not there (GTK's critical "GTK_IS_FILE_SYSTEM_MODEL") or, once a folder was shown before, reads
// past the end of that folder's rows and aborts the program. The choosers never show "Recent": GTK's recent
// files are off for them (no "Recent" place, and a chooser with no folder opens on the working folder), and
// Alt+R, GTK's key for "Recent", is stopped.
gboolean stop_recent_key(GtkWidget*, GdkEventKey* key, gpointer) {
  const guint modifiers = key->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK;
  return modifiers == GDK_MOD1_MASK && gdk_keyval_to_lower(key->keyval) == GDK_KEY_r;
}

// The chooser window a native chooser has just shown over `parent` never goes to "Recent" and realises its
// focus before each key.
void guard_shown_chooser(GtkWindow* parent) {
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data)) ||
        gtk_window_get_transient_for(GTK_WINDOW(w->data)) != parent ||
        g_object_get_data(G_OBJECT(w->data), "morva-guarded") != nullptr) {
      continue;
    }
    g_object_set_data(G_OBJECT(w->data), "morva-guarded", GINT_TO_POINTER(1));
    g_signal_connect(w->data, "key-press-event", G_CALLBACK(stop_recent_key), nullptr);
    g_signal_connect(w->data, "key-press-event", G_CALLBACK(realise_focus_before_key), nullptr);
    g_signal_connect(w->data, "key-release-event", G_CALLBACK(realise_focus_before_key), nullptr);
  }
  g_list_free(all);
}

}  // namespace

// A picker's answer: the chosen path, the chosen paths, or null when cancelled.
void GtkDesktop::file_dialog_answered(GtkNativeDialog* dialog, gint response) {
  auto* pending = static_cast<WebKitURISchemeRequest*>(g_object_get_data(G_OBJECT(dialog), "morva-request"));
  nlohmann::json chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> paths;
    for (GSList* file = files; file; file = file->next) {
      paths.emplace_back(static_cast<char*>(file->data));
    }
    g_slist_free_full(files, g_free);
    if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER &&
        !paths.empty()) {
      last_folder_chosen_ = paths.front();
    }
    if (gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog))) {
      chosen = paths;
    } else if (!paths.empty()) {
      chosen = paths.front();
    }
  }
  finish_json(pending, chosen.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  g_object_unref(pending);
  g_object_unref(dialog);
}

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

struct GtkDesktop::CommandQueue {
  std::mutex mutex;
  std::condition_variable waiting;
  std::deque<std::function<void()>> calls;
};

void GtkDesktop::run_command(std::function<void()> call) {
  if (!commands_) {
    commands_ = std::make_shared<CommandQueue>();
    std::thread([queue = commands_] {
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock lock(queue->mutex);
          queue->waiting.wait(lock, [&] { return !queue->calls.empty(); });
          next = std::move(queue->calls.front());
          queue->calls.pop_front();
        }
        next();
      }
    }).detach();
  }
  {
    std::lock_guard lock(commands_->mutex);
    commands_->calls.push_back(std::move(call));
  }
  commands_->waiting.notify_one();
}

void GtkDesktop::answer_command(WebKitURISchemeRequest* request, std::string_view name) {
  if (!dispatcher_.knows(name)) {
    finish_text(request, kStatusNotFound, command_not_found(name));
    return;
  }
  // A page that came back asks for its snapshot once it listens for events.
  std::string back;
  if (name == kReadoutCommand) {
    auto [label, window] = find_view(webkit_uri_scheme_request_get_web_view(request));
    if (window != nullptr && window->coming_back) back = label;
  }
  g_object_ref(request);
  // The answer is finished on the main loop, exactly once, whether the command answers inside the call (a
  // quick command) or later from a task's thread.
  auto reply = [request](Answer answer) {
    g_main_context_invoke(g_main_context_default(), finish_call, new PendingCall{request, std::move(answer)});
  };
  run_command(
      [this, command = std::string(name), payload = payload_of(request_body(request)), reply, back = std::move(back)] {
        (void)dispatcher_.dispatch(handle(), command, payload, reply);
        // After the snapshot's answer, as the page expects: what it draws from events comes once it has the snapshot.
        if (!back.empty()) (void)post([this, back] { send_again(back); });
      });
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
  std::string title = chooser_title(directory, multiple);
  if (options.is_object() && options.contains("title") && options["title"].is_string()) {
    title = options["title"].get<std::string>();
  }
  Window* main = find(kMainWindowLabel);
  g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), main ? main->window : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  // Modal over the main window: while it is open, neither a click nor a key there opens another.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  add_file_filters(GTK_FILE_CHOOSER(chooser), options);
  // A folder chooser opens on the folder chosen last, while it is there; GTK's own start is then the working
  // folder.
  std::error_code error;
  if (directory && last_folder_chosen_ && std::filesystem::is_directory(*last_folder_chosen_, error)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), last_folder_chosen_->c_str());
  }
  g_object_ref(request);
  g_object_set_data(G_OBJECT(chooser), "morva-request", request);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer desktop) {
                     static_cast<GtkDesktop*>(desktop)->file_dialog_answered(dialog, response);
                   }),
                   this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  guard_shown_chooser(main ? main->window : nullptr);
}

void GtkDesktop::emit(std::string_view event, std::string_view payload) {
  if (event == kThemeEvent) {
    const nlohmann::json choice = nlohmann::json::parse(payload, nullptr, false);
    if (choice.is_string()) post([this, theme = choice.get<std::string>()] { follow_theme(theme); });
  }
  struct Sending {
    GtkDesktop* desktop;
    std::string event;
    std::string payload;
  };
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* sending = static_cast<Sending*>(data);
        GtkDesktop& desktop = *sending->desktop;
        desktop.export_events_.sent(sending->event, sending->payload);
        const std::string script = event_script(sending->event, sending->payload);
        for (auto& [label, window] : desktop.windows_) {
          if (window.view == nullptr) continue;
          if (window.coming_back) {
            if (sending->event == kExportDoneEvent) window.coming_back->missed_export_end = true;
            continue;
          }
          webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      new Sending{this, std::string(event), std::string(payload)},
      [](gpointer data) { delete static_cast<Sending*>(data); });
}

}  // namespace morva
