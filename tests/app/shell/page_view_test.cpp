/*
 * Tests the page helpers. A theme choice becomes the shown theme and GTK's dark preference. The
 * start frame gets its colours and log lines. PageReloads limits page reloads per window. Each
 * page-lost case gets its question and log lines. ExportEventsSent decides which export events a
 * returning page must be sent again. The start-frame colours are compared with the pages' own CSS
 * token file, which a small helper reads and parses, so the native frame and the first painted
 * page agree. The reload tests drive PageReloads with time points from its own clock, starting at
 * the clock's epoch, so no real time passes.
 */
#include "app/shell/page_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/app_run.hpp"

namespace morva {
namespace {

using namespace std::chrono_literals;
using ReloadClock = PageReloads::Clock;

TEST(PageTheme, ChoiceShownAsThePagesShowIt) {
  struct Case {
    std::string_view choice;
    bool computer_dark;
    ShownTheme shown;
  };
  // Only "light" and "system" are not always dark. "system" is the only choice that follows the
  // computer, and any other value, unknown or empty, is shown dark.
  const std::vector<Case> cases = {
      {"dark", false, ShownTheme::dark},   {"dark", true, ShownTheme::dark},     {"light", true, ShownTheme::light},
      {"light", false, ShownTheme::light}, {"system", false, ShownTheme::light}, {"system", true, ShownTheme::dark},
      {"sepia", false, ShownTheme::dark},  {"", false, ShownTheme::dark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + (c.computer_dark ? " on a dark computer" : " on a light computer"));
    EXPECT_EQ(shown_theme(c.choice, c.computer_dark), c.shown);
  }
}

TEST(PageTheme, GtkDarkPreferenceSetWithDarkClearedWithLightTheComputersWithSystem) {
  // The result is optional. nullopt for "system" means the preference is left to the computer
  // rather than forced either way.
  EXPECT_EQ(gtk_dark_preference("dark"), true);
  EXPECT_EQ(gtk_dark_preference("light"), false);
  EXPECT_EQ(gtk_dark_preference("system"), std::nullopt);
  // What the pages show dark, the window's own parts show dark too.
  EXPECT_EQ(gtk_dark_preference("sepia"), true);
  EXPECT_EQ(theme_followed_text("dark", true),
            "the window's own parts follow the theme “dark”: GTK's dark preference on");
  EXPECT_EQ(theme_followed_text("light", false),
            "the window's own parts follow the theme “light”: GTK's dark preference off");
}

// The custom properties each theme's rules set in the pages' token sheet: the light ones on ":root", the
// dark ones on ":root[data-theme="dark"]".
std::map<std::string, std::map<std::string, std::string>> page_colour_tokens() {
  // The token file is found from MORVA_TEST_SOURCE_DIR's parent at ui/tokens.css. Each rule's
  // selector is the text between the previous '}' and the next '{'.
  const std::string css =
      test::file_text(std::filesystem::path(MORVA_TEST_SOURCE_DIR).parent_path() / "ui" / "tokens.css");
  std::map<std::string, std::map<std::string, std::string>> tokens;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = css.find('{', at);
    if (open == std::string::npos) break;
    const std::size_t close = css.find('}', open);
    std::string selector = css.substr(at, open - at);
    if (const std::size_t comment = selector.rfind("*/"); comment != std::string::npos) selector.erase(0, comment + 2);
    selector.erase(0, selector.find_first_not_of(" \n"));
    selector.erase(selector.find_last_not_of(" \n") + 1);
    const std::string body = css.substr(open + 1, close - open - 1);
    std::size_t line = 0;
    while (line < body.size()) {
      // Declarations are split at ';'. The last piece, with no ';', runs to the end of the body.
      const std::size_t end = std::min(body.find(';', line), body.size());
      const std::string declaration = body.substr(line, end - line);
      const std::size_t name = declaration.find("--");
      const std::size_t colon = declaration.find(':');
      // Only custom properties are recorded. The name runs from "--" to the colon, and the value
      // loses its leading spaces. For example, " --bg: X" is stored as "--bg" → "X".
      if (name != std::string::npos && colon != std::string::npos) {
        std::string value = declaration.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        tokens[selector][declaration.substr(name, colon - name)] = value;
      }
      line = end + 1;
    }
    at = close + 1;
  }
  return tokens;
}

// Two upper-case hex digits per channel, so the CSS must spell these colours as "#RRGGBB" in
// capitals. For example, red 255, green 0, blue 16 gives "#FF0010".
std::string token_hex(Rgb colour) { return fmt::format("#{:02X}{:02X}{:02X}", colour.red, colour.green, colour.blue); }

TEST(StartFrame, ThePagesBackgroundAndSecondaryTextInEachTheme) {
  auto tokens = page_colour_tokens();
  const auto& light = tokens[":root"];
  const auto& dark = tokens[":root[data-theme=\"dark\"]"];
  ASSERT_TRUE(light.contains("--bg") && light.contains("--fg-2"));
  ASSERT_TRUE(dark.contains("--bg") && dark.contains("--fg-2"));
  // The frame's background must equal the page's --bg and its text must equal --fg-2, in each
  // theme.
  EXPECT_EQ(token_hex(start_frame_look(ShownTheme::light).background), light.at("--bg"));
  EXPECT_EQ(token_hex(start_frame_look(ShownTheme::light).text), light.at("--fg-2"));
  EXPECT_EQ(token_hex(start_frame_look(ShownTheme::dark).background), dark.at("--bg"));
  EXPECT_EQ(token_hex(start_frame_look(ShownTheme::dark).text), dark.at("--fg-2"));
  EXPECT_EQ(kStartFrameText, "starting…");
}

TEST(StartFrame, LogLines) {
  // The seconds are printed with three decimals.
  EXPECT_EQ(start_frame_drawn_text(0.4125), "the start frame drawn 0.412 s after the program started");
  EXPECT_EQ(page_painted_text("main", 2.5), "the main window's page painted 2.500 s after the program started");
  EXPECT_EQ(page_painted_again_text("about", 1.25), "the about window's page painted again 1.250 s after its reload");
  EXPECT_EQ(start_frame_taken_away_text("main"),
            "the main window's page said nothing of its first paint 10 s after it loaded: the start frame is taken "
            "away");
}

TEST(PageReloads, ThreeAMinuteThenRefusedUntilTheFirstIsAMinuteOld) {
  PageReloads reloads;
  const ReloadClock::time_point start{};
  // The limit is three granted reloads within the last minute. At 21 s and at 59.999 s, the
  // reloads at 0, 10 and 20 s all still count, so both requests are refused.
  EXPECT_TRUE(reloads.take(start));
  EXPECT_TRUE(reloads.take(start + 10s));
  EXPECT_TRUE(reloads.take(start + 20s));
  EXPECT_EQ(reloads.recent(start + 20s), 3u);
  // A refusal is not counted: it does not push the next allowed reload further away.
  EXPECT_FALSE(reloads.take(start + 21s));
  EXPECT_FALSE(reloads.take(start + 59s + 999ms));
  EXPECT_EQ(reloads.recent(start + 59s + 999ms), 3u);
  // The first reload is a minute old: one more may go, and the second's minute still holds the next.
  EXPECT_TRUE(reloads.take(start + 60s));
  EXPECT_FALSE(reloads.take(start + 65s));
  EXPECT_TRUE(reloads.take(start + 70s));
  EXPECT_EQ(reloads.recent(start + 70s), 3u);
  EXPECT_EQ(reloads.recent(start + 200s), 0u);
}

TEST(PageReloads, SpreadOutReloadsAreNeverRefused) {
  PageReloads reloads;
  const ReloadClock::time_point start{};
  // Reloads 21 s apart never put four within a minute. At 63 s, the one at 0 s is already 63 s
  // old. At 399 s, only the reloads at 357, 378 and 399 s count.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(reloads.take(start + i * 21s));
  }
  EXPECT_EQ(reloads.recent(start + 19 * 21s), 3u);
}

TEST(PageReloads, EachWindowCountsItsOwn) {
  PageReloads main;
  PageReloads settings;
  const ReloadClock::time_point start{};
  // Separate instances share no count: main's third reload does not block the settings window.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(main.take(start + i * 1s));
  EXPECT_FALSE(main.take(start + 4s));
  EXPECT_TRUE(settings.take(start + 4s));
}

TEST(PageReloads, LogLinesAndTheQuestion) {
  // The PageEnd value picks the wording of the reason, and the two numbers appear as given.
  EXPECT_EQ(page_reloaded_text("main", PageEnd::crashed, 1, 3),
            "the main window's page ended (its web process crashed): reloaded, 1 of 3 reloads within a minute");
  EXPECT_EQ(page_reloaded_text("settings", PageEnd::out_of_memory, 2, 3),
            "the settings window's page ended (its web process ran out of memory): reloaded, 2 of 3 reloads within a "
            "minute");
  EXPECT_EQ(page_not_reloaded_text("main", PageEnd::ended_by_program, 3),
            "the main window's page ended (its web process was ended): not reloaded, it had 3 reloads within a minute; "
            "the person is asked");

  const PageLostQuestion main = page_lost_question("main", 3);
  EXPECT_EQ(main.title, "The page cannot be shown");
  EXPECT_EQ(main.text,
            "The main window's page stopped more than 3 times within a minute and cannot be shown. Try again, or quit "
            "Brindlow?");
  EXPECT_EQ(main.try_again, "Try again");
  EXPECT_EQ(main.give_up, "Quit");
  // Only the main window's question quits. For any other window, giving up closes that window.
  EXPECT_TRUE(main.quits);
  const PageLostQuestion about = page_lost_question("about", 3);
  EXPECT_EQ(about.text,
            "The about window's page stopped more than 3 times within a minute and cannot be shown. Try again, or "
            "close the window?");
  EXPECT_EQ(about.give_up, "Close");
  EXPECT_FALSE(about.quits);

  // The second argument says whether the person gave up, and the third whether giving up quits.
  EXPECT_EQ(page_lost_answer_text("main", false, true), "the main window's page: the person tries again");
  EXPECT_EQ(page_lost_answer_text("main", true, true), "the main window's page: the person quits");
  EXPECT_EQ(page_lost_answer_text("about", true, false), "the about window's page: the person closes the window");
}

TEST(ExportEventsSent, APageThatComesBackIsOwedTheRunningExportAndAnEndItMissed) {
  const PageEvent p1{"export-progress", "1"}, p2{"export-progress", "2"}, end{"export-done", "A"};
  struct Case {
    std::string_view what;
    std::vector<PageEvent> sent;
    std::vector<PageEvent> owed;         // the page heard the end, or none came
    std::vector<PageEvent> owed_missed;  // the end came while the page was gone
  };
  // Only export-progress sent since the last export-done is owed. An export-done is owed only when
  // the page missed it, and then only the latest one: in the fifth case, end A and the progress
  // before it are dropped, and only B remains. Other event kinds are never owed.
  const std::vector<Case> cases = {
      {"no export", {}, {}, {}},
      {"an export running", {p1, p2}, {p1, p2}, {p1, p2}},
      {"an export ended", {p1, p2, end}, {}, {p1, p2, end}},
      {"the next export running", {p1, end, p2}, {p2}, {p2}},
      {"an export ended before any progress", {p1, end, {"export-done", "B"}}, {}, {{"export-done", "B"}}},
      {"other events", {{"readout", "{}"}, p1, {"waveforms", "{}"}}, {p1}, {p1}},
  };
  for (const Case& c : cases) {
    ExportEventsSent sent;
    for (const PageEvent& event : c.sent) sent.sent(event.event, event.payload);
    EXPECT_EQ(sent.owed(false), c.owed) << c.what;
    EXPECT_EQ(sent.owed(true), c.owed_missed) << c.what;
  }
}

TEST(ExportEventsSent, TheLineSaysWhatWasSentAgainByKind) {
  // Kinds sent more than once are collapsed into a count, and kinds are listed in the order they
  // first appear.
  EXPECT_EQ(page_sent_again_text("main", {}), "the main window's page is back: sent again nothing");
  EXPECT_EQ(page_sent_again_text("main", {"track_peaks", "track_peaks", "waveforms", "export-progress"}),
            "the main window's page is back: sent again 2 track_peaks, waveforms, export-progress");
}

}  // namespace
}  // namespace morva
