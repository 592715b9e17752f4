#include "app/shell/gtk/gtk_shared.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace morva::gtk_shell {

GdkRGBA gdk_colour(Rgb colour) {
  constexpr double kFull = 255.0;
  return GdkRGBA{colour.red / kFull, colour.green / kFull, colour.blue / kFull, 1.0};
}

std::string_view view_text(const char* text) { return text ? std::string_view(text) : std::string_view(); }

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

}  // namespace morva::gtk_shell
