#pragma once
// What a drop of files over a window hands the page: the local file paths of a text/uri-list (RFC 2483).
// Nothing else in a drop is trusted.
#include <string>
#include <string_view>
#include <vector>

namespace morva {

// The absolute paths named by the list's file URIs, in the list's order and percent-decoded. Comment
// lines ("#"), blank lines, other schemes and files on another host are skipped.
std::vector<std::string> dropped_paths(std::string_view uri_list);

// The JSON payload of a drag event: {"paths": [...]}.
std::string drag_payload(const std::vector<std::string>& paths);

}  // namespace morva
