#include "app/shell/dropped_files.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

namespace morva {
namespace {

// The one host name a local file URI may carry besides none.
constexpr std::string_view kLocalHost = "localhost";

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && g_ascii_isspace(line.back())) line.remove_suffix(1);
  while (!line.empty() && g_ascii_isspace(line.front())) line.remove_prefix(1);
  return line;
}

}  // namespace

std::vector<std::string> dropped_paths(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    const std::size_t end = uri_list.find('\n');
    const std::string_view line = trimmed(uri_list.substr(0, end));
    uri_list.remove_prefix(end == std::string_view::npos ? uri_list.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::string uri(line);
    // GLib takes only "file:" URIs, refuses malformed escapes and decodes the rest.
    char* host = nullptr;
    char* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = host == nullptr || std::string_view(host) == kLocalHost;
    if (path && local && g_path_is_absolute(path)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

std::string drag_payload(const std::vector<std::string>& paths) {
  // A file name that is not UTF-8 reaches the page with replacement characters and is refused by name there.
  return nlohmann::json{{"paths", paths}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace morva
