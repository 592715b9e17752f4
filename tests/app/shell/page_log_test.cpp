#include "app/shell/page_log.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/commands.hpp"
#include "support/lasting_app.hpp"

namespace morva {
namespace {

// Through the command table: the line is written as it comes, an empty one too, and each call refreshes the
// page's last sign of life.
TEST(JsLog, WritesThePagesLineAndRefreshesItsSignOfLife) {
  const Dispatcher dispatcher = make_command_dispatcher();
  test::LastingApp app = test::lasting_app();
  for (const std::string line : {"12 ready: the snapshot drew", ""}) {
    const std::uint64_t before = sign_of_life_seconds();
    testing::internal::CaptureStderr();
    const Answer answer = dispatcher.answer(app.handle, "js_log", nlohmann::json{{"line", line}});
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<JsonText>(answer));
    EXPECT_EQ(std::get<JsonText>(answer).text, "null");
    EXPECT_TRUE(written.starts_with("[page ")) << written;
    EXPECT_TRUE(written.ends_with("] " + line + "\n")) << written;
    EXPECT_GE(page_sign_of_life(), before);
    EXPECT_LE(page_sign_of_life(), sign_of_life_seconds());
  }
}

}  // namespace
}  // namespace morva
