/*
 * Drives the shell commands through the dispatcher the application builds, calling each by name
 * with JSON arguments against a fake desktop and comparing the JSON text it answers, or its
 * refusal sentence, with expected strings. Each test builds a fresh fake desktop app, so its
 * recorded calls, clipboard and exits start empty. MORVA_AUTOTEST is set or cleared per test
 * because under it open_link opens nothing.
 */
#include "app/shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/commands.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

using test::LogCapture;

// The desktop is also where the events go, as in the application.
test::DesktopApp shell() { return test::desktop_app(); }

const Dispatcher& dispatcher() {
  // Built on first use and never freed, so every test goes through one dispatcher while each call
  // passes its own AppHandle.
  static const Dispatcher& made = *new Dispatcher(make_command_dispatcher());
  return made;
}

// The JSON answered, or "refused: {sentence}".
std::string call(const AppHandle& app, std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
  const Answer answer = dispatcher().answer(app, name, args);
  // A refusal becomes "refused: " plus its sentence, so either outcome compares as one string; any
  // other answer must hold JsonText, or std::get throws.
  if (const auto* refused = std::get_if<CommandError>(&answer)) return "refused: " + refused->sentence;
  return std::get<JsonText>(answer).text;
}

TEST(ShellCommands, AboutInfo) {
  test::DesktopApp s = shell();
  EXPECT_EQ(call(s.app, "about_info"), R"({"version":"1.0.0","build":"dev","platform":"linux"})");
}

TEST(ShellCommands, OpenSettingsOpensTheSettingsWindow) {
  const test::ScopedVariable no_self_test("MORVA_AUTOTEST", nullptr);
  test::DesktopApp s = shell();
  LogCapture log;
  EXPECT_EQ(call(s.app, "open_settings"), "null");
  EXPECT_EQ(s.desktop->window("settings")->made.page, "settings.html");
  // With focus failing, the second request is refused with the desktop's reason, so it goes to
  // focusing the existing window.
  s.desktop->fail("focus_window", "no focus");
  EXPECT_EQ(call(s.app, "open_settings"), "refused: no focus");
}

TEST(ShellCommands, OpenLink) {
  const test::ScopedVariable no_self_test("MORVA_AUTOTEST", nullptr);
  test::DesktopApp s = shell();
  EXPECT_EQ(call(s.app, "open_link", {{"which", "site"}}), R"("https://brindlow.app")");
  EXPECT_EQ(call(s.app, "open_link", {{"which", "mail"}}), R"("mailto:hello@brindlow.app")");
  // Each opened link reaches the desktop as one open_uri call, in request order.
  EXPECT_EQ(s.desktop->calls(),
            (std::vector<std::string>{"open_uri https://brindlow.app", "open_uri mailto:hello@brindlow.app"}));
  // Names match exactly: a capital or a trailing space is refused, and the refusal repeats the
  // name as given.
  EXPECT_EQ(call(s.app, "open_link", {{"which", "Site "}}), "refused: no link named Site ");
  s.desktop->fail("open_uri", "no browser");
  EXPECT_EQ(call(s.app, "open_link", {{"which", "site"}}),
            "refused: https://brindlow.app could not be opened: no browser");
}

TEST(ShellCommands, OpenLinkUnderTheSelfTestOpensNothing) {
  const test::ScopedVariable self_test("MORVA_AUTOTEST", "/tmp/self-test");
  test::DesktopApp s = shell();
  LogCapture log;
  // Under the self-test the link is answered as if opened but only logged, and the desktop gets no
  // call.
  EXPECT_EQ(call(s.app, "open_link", {{"which", "mail"}}), R"("mailto:hello@brindlow.app")");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[menu] link: mailto:hello@brindlow.app (not opened: the self-test)"}));
  EXPECT_TRUE(s.desktop->calls().empty());
}

TEST(ShellCommands, CountTextLines) {
  // The count is the newlines plus one when the text does not end in a newline: "a\n\n" gives 2,
  // "\n" gives 1, and empty text gives 0.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 0},   {"word", 1},   {"a\nb\n", 2}, {"a\nb", 2},
      {"\n", 1}, {"a\n\nb", 3}, {"a\n\n", 2},  {"\xC3\xA9\n\xF0\x9F\x98\x80", 2},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(count_text_lines(text), lines) << text;
}

TEST(ShellCommands, CopyText) {
  test::DesktopApp s = shell();
  const std::string text = "\xC3\xA9\n\xF0\x9F\x98\x80";
  // The answer is the copied text's line count, and the clipboard holds the same bytes.
  EXPECT_EQ(call(s.app, "copy_text", {{"text", text}}), "2");
  EXPECT_EQ(s.desktop->clipboard(), text);
  EXPECT_EQ(call(s.app, "copy_text", {{"text", ""}}), "0");
  s.desktop->fail("copy_to_clipboard", "no display");
  EXPECT_EQ(call(s.app, "copy_text", {{"text", "a"}}), "refused: the clipboard did not take the text: no display");
}

TEST(ShellCommands, QuitWithAndWithoutACode) {
  test::DesktopApp s = shell();
  EXPECT_EQ(call(s.app, "quit"), "null");
  EXPECT_EQ(call(s.app, "quit", {{"code", 2}}), "null");
  // Without a code the exit code is 0.
  EXPECT_EQ(s.desktop->exits(), (std::vector<int>{0, 2}));
}

TEST(ShellCommands, PageSize) {
  test::DesktopApp s = shell();
  LogCapture log;
  // The answer is the frame around a 1100 × 760 page as a JSON array.
  EXPECT_EQ(call(s.app, "page_size", {{"width", 1100}, {"height", 760}}), "[16,39]");
}

TEST(ShellCommands, WithoutAWindow) {
  const test::ScopedVariable no_self_test("MORVA_AUTOTEST", nullptr);
  // A handle with the state but null elsewhere: every window command is refused with "no main
  // window", wrapped as usual for links and the clipboard, while about_info needs no window and
  // still answers.
  const AppHandle app{test::desktop_app().state, nullptr, nullptr};
  EXPECT_EQ(call(app, "open_settings"), "refused: no main window");
  EXPECT_EQ(call(app, "page_size", {{"width", 1100}, {"height", 760}}), "refused: no main window");
  EXPECT_EQ(call(app, "open_link", {{"which", "site"}}),
            "refused: https://brindlow.app could not be opened: no main window");
  EXPECT_EQ(call(app, "copy_text", {{"text", "a"}}), "refused: the clipboard did not take the text: no main window");
  EXPECT_EQ(call(app, "quit"), "refused: no main window");
  EXPECT_EQ(call(app, "about_info"), R"({"version":"1.0.0","build":"dev","platform":"linux"})");
}

}  // namespace
}  // namespace morva
