#include "app/shell/dropped_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva {
namespace {

TEST(DroppedPaths, KeepsOnlyLocalFilesDecoded) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"file:///music/a%20mix.wav\r\nfile:///music/b.wav\r\n", {"/music/a mix.wav", "/music/b.wav"}},
      // No line end after the last URI, a comment, blank lines.
      {"# dragged from a file manager\r\n\r\nfile:///x/%C3%A9t%C3%A9.flac", {"/x/été.flac"}},
      {"file://localhost/x/y.wav\n", {"/x/y.wav"}},
      // Other schemes, other hosts, relative or malformed URIs and bare paths are never files.
      {"https://example.com/a.wav\r\nfile://server/share/a.wav\r\nfile:x.wav\r\nfile:///bad%zzescape.wav\r\n"
       "/etc/passwd\r\napp://ui/index.html\r\n",
       {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(dropped_paths(c.list), c.paths);
  }
}

TEST(DragPayload, IsAJsonObjectOfPaths) {
  EXPECT_EQ(drag_payload({}), R"({"paths":[]})");
  EXPECT_EQ(drag_payload({"/a \"b\".wav", "/c\\d.wav"}), R"({"paths":["/a \"b\".wav","/c\\d.wav"]})");
  // Not UTF-8: the page still gets valid JSON.
  EXPECT_EQ(drag_payload({"/x\xff.wav"}), "{\"paths\":[\"/x\xEF\xBF\xBD.wav\"]}");
}

}  // namespace
}  // namespace morva
