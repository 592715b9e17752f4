#pragma once
// A source file changed under a run the ways a person's tools change one: written over in place, replaced
// by another file moved over its name, or only touched.
#include <filesystem>
#include <string_view>

namespace morva::test {

enum class SourceChange {
  RewrittenInPlace,  // same file, same length, a stretch of its second quarter zeroed
  ReplacedByRename,  // a copy of its bytes renamed over it: another file under the same name
  Touched,           // its modification time set to now, nothing else
};

std::string_view source_change_name(SourceChange change);

// Changes `path` as `change` says. A change in place first waits until the file system's clock has moved past
// the file's times, so that the change shows in them however soon it follows the file's last write.
void change_source(const std::filesystem::path& path, SourceChange change);

}  // namespace morva::test
