#include "app/shell/gtk/gtk_shared.hpp"

#include <string>
#include <utility>

// The warning question, the clipboard and links.
namespace morva {
using namespace gtk_shell;

namespace {

// How often a standing question asks for its text again: a count that moves is seen to move, at the cost of one
// copy of a few figures.
constexpr guint kFollowQuestionMs = 250;

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

void GtkDesktop::ask(std::string_view title, std::string_view text, std::function<void(bool quit)> answer,
                     std::function<std::optional<std::string>()> follow) {
  // Return keeps the work going: quitting, which loses it, is the button to choose on purpose.
  question(kMainWindowLabel, std::string(title), std::string(text), "_Keep going", "_Quit", std::move(answer),
           std::move(follow));
}

void GtkDesktop::question(std::string_view parent, std::string title, std::string text, std::string keep,
                          std::string act, std::function<void(bool act)> answer,
                          std::function<std::optional<std::string>()> follow) {
  struct Question {
    GtkDesktop* desktop;
    std::string parent;
    std::string title;
    std::string text;
    std::string keep;
    std::string act;
    std::function<void(bool)> answer;
    std::function<std::optional<std::string>()> follow;
    bool answered = false;
    guint following = 0;  // the timer that asks `follow`, while the dialog stands
    GtkWidget* dialog = nullptr;
  };
  auto* asked = new Question{this,           std::string(parent), std::move(title), std::move(text), std::move(keep),
                             std::move(act), std::move(answer),   std::move(follow)};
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
                       if (q->following != 0) g_source_remove(q->following);
                       if (!q->answered) {
                         q->answered = true;
                         q->answer(false);
                       }
                       delete q;
                     }),
                     asked);
    if (asked->follow) {
      asked->dialog = dialog;
      asked->following = g_timeout_add(kFollowQuestionMs, G_SOURCE_FUNC(+[](gpointer data) -> gboolean {
                                         auto* q = static_cast<Question*>(data);
                                         std::optional<std::string> now = q->follow();
                                         if (now && *now != q->text) {
                                           q->text = std::move(*now);
                                           g_object_set(q->dialog, "text", q->text.c_str(), nullptr);
                                         }
                                         return G_SOURCE_CONTINUE;
                                       }),
                                       asked);
    }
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

}  // namespace morva
