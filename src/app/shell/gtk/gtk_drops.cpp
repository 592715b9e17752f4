#include "app/shell/gtk/gtk_shared.hpp"

#include <string>
#include <vector>

#include "app/shell/dropped_files.hpp"

// Files dragged over the main window, told to its page.
namespace morva {
using namespace gtk_shell;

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

}  // namespace morva
