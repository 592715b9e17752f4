// The window snapshot's file: the state word, the text's checks, where it is written and what is answered;
// the command's self-test switch and the picture that follows it.
#include "app/selftest/snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/commands.hpp"
#include "support/app_run.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::ScopedVariable;
using test::TempDir;

// A minimal page that passes both text checks: it is not blank and it carries the viewport mark.
// Most cases reuse it so that only the state word or the switch varies.
constexpr std::string_view kPage = "<!doctype html>\n<html data-mv-i=\"0\" data-mv-viewport=\"1100 760\"></html>";

// Reads a written file back so that a case can compare it byte for byte with the text that was
// sent.
std::string read_file(const fs::path& path) { return test::file_text(path); }

// A taken word becomes snapshots/<word>.html holding the page unchanged, and a refused word comes
// back quoted inside the refusal sentence. The cases pin the rule: lower-case letters, digits and
// hyphens, at most 40, no leading or trailing hyphen, while an inner double hyphen is allowed.
TEST(WriteUiSnapshot, StateWords) {
  // One character past the limit, so it must be refused even though the 40-character case is
  // taken.
  const std::string word41(41, 'a');
  struct Case {
    std::string state;
    std::optional<std::string> refusal;  // none: taken
  };
  // Takes the word as it is already shown, quoted and escaped, because the sentence never prints
  // the raw word.
  const auto refused = [](std::string_view shown) {
    return std::string(shown) + " is not a state name (lower-case letters, digits and hyphens, at most 40)";
  };
  const std::vector<Case> cases = {
      {"a", std::nullopt},
      {"tracks-idle-1100x760", std::nullopt},
      {"a--b", std::nullopt},
      {std::string(40, 'z'), std::nullopt},
      {"log-open-1400x900", std::nullopt},
      {"Tracks-idle", refused("\"Tracks-idle\"")},
      {"-idle", refused("\"-idle\"")},
      {"idle-", refused("\"idle-\"")},
      {"-", refused("\"-\"")},
      {word41, refused("\"" + word41 + "\"")},
      {"", refused("\"\"")},
      {"a b", refused("\"a b\"")},
      {"a_b", refused("\"a_b\"")},
      {"../x", refused("\"../x\"")},
      {"say\"\\\n\t\x01", refused(R"("say\"\\\n\t\u{1}")")},
      {"caf\xC3\xA9", refused("\"caf\xC3\xA9\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // Each case gets a fresh folder, so the check that a refusal creates no snapshots folder
    // cannot be masked by an earlier case.
    TempDir folder;
    const auto written = write_ui_snapshot(folder.path(), c.state, kPage);
    if (c.refusal) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), *c.refusal);
      EXPECT_FALSE(fs::exists(folder / "snapshots")) << "a refusal writes nothing";
    } else {
      ASSERT_TRUE(written) << written.error();
      // For "a" this is <folder>/snapshots/a.html, compared as a string.
      EXPECT_EQ(written->path, (folder.path() / "snapshots" / (c.state + ".html")).string());
      EXPECT_EQ(read_file(written->path), kPage);
    }
  }
}

// The text checks run before anything is written. Whitespace-only text and empty text give the
// same "is empty" sentence, and text without the viewport mark is refused as not a snapshot.
TEST(WriteUiSnapshot, TextChecks) {
  TempDir folder;
  const auto blank = write_ui_snapshot(folder.path(), "idle", " \n\t\r\n  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "the snapshot for idle is empty");
  const auto empty = write_ui_snapshot(folder.path(), "idle", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the snapshot for idle is empty");
  const auto unmarked = write_ui_snapshot(folder.path(), "idle", "<!doctype html>\n<html data-mv-i=\"0\"></html>");
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error(), "the text for idle is not a snapshot: no data-mv-viewport= on its root");
  // All three refusals used this folder, so the folder's absence shows that none of them wrote
  // anything.
  EXPECT_FALSE(fs::exists(folder / "snapshots"));

  // The root check is a search of the text: the mark inside an element's text is enough.
  const std::string in_text = "  <html><p>data-mv-viewport=</p></html>\n";
  const auto taken = write_ui_snapshot(folder.path(), "idle", in_text);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(read_file(taken->path), in_text) << "written as sent, not trimmed";
}

// Element count worked through: there are three data-mv-i= attributes on html, body and p, plus
// two more inside the paragraph's text, giving 5. The count is therefore a plain search for the
// substring, not a parse of elements.
TEST(WriteUiSnapshot, CountsAndReplaces) {
  TempDir folder;
  const std::string first =
      "<!doctype html>\n<html data-mv-i=\"0\" data-mv-viewport=\"1 1\"><body data-mv-i=\"1\">"
      "<p data-mv-i=\"2\">data-mv-i=data-mv-i=\xC3\xA9</p></body></html>";
  const auto one = write_ui_snapshot(folder.path(), "sound-made-1100x760", first);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->state, "sound-made-1100x760");
  // The size is counted in bytes, so each of the two non-ASCII bytes at the end counts as one.
  EXPECT_EQ(one->bytes, first.size());
  EXPECT_EQ(one->elements, 5u);
  // The info JSON parses to exactly these four fields, and path is the file that was actually
  // written.
  EXPECT_EQ(nlohmann::json::parse(snapshot_info_json(*one)),
            (nlohmann::json{
                {"state", "sound-made-1100x760"}, {"path", one->path}, {"bytes", first.size()}, {"elements", 5}}));
  // JSON object equality ignores key order, so this separate check pins the text to start with the
  // state field.
  EXPECT_EQ(snapshot_info_json(*one).rfind("{\"state\":", 0), 0u) << "the fields in their order";

  // Writing the same state again overwrites the file in place. The folder still holds a single
  // entry, and that entry has the new text.
  const auto two = write_ui_snapshot(folder.path(), "sound-made-1100x760", kPage);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->path, one->path);
  EXPECT_EQ(read_file(two->path), kPage);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "snapshots"), fs::directory_iterator{}), 1);
}

// A failure to create the folder or the file comes back as an error that starts with the failing
// path and ": ". A file named snapshots blocks the folder, and a directory named idle.html blocks
// the file.
TEST(WriteUiSnapshot, FolderAndFileFailuresNameThePath) {
  TempDir folder;
  // The temporary stream closes at the end of the statement, so the file exists before the write
  // is tried.
  std::ofstream(folder / "snapshots") << "a file where the folder goes";
  const auto blocked = write_ui_snapshot(folder.path(), "idle", kPage);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with((folder.path() / "snapshots").string() + ": ")) << blocked.error();

  TempDir other;
  // Here the folder exists but the target name is a directory, so the failure comes from the file
  // step and not from the folder step.
  fs::create_directories(other / "snapshots" / "idle.html");
  const auto busy = write_ui_snapshot(other.path(), "idle", kPage);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().starts_with((other.path() / "snapshots" / "idle.html").string() + ": ")) << busy.error();
}

// The command as the page calls it, through the dispatcher.
Answer snapshot_call(const AppHandle& app, nlohmann::json args) {
  // A new dispatcher is made for each call, and the arguments are passed by command name just as
  // the page sends them.
  return make_command_dispatcher().answer(app, "autotest_snapshot", CallPayload{std::move(args)});
}
// A JSON answer maps to a fixed marker, so an unexpected success shows up readably in the failure
// message.
std::string refusal_of(const Answer& answer) {
  return std::holds_alternative<CommandError>(answer) ? std::get<CommandError>(answer).sentence : "(answered)";
}

// The switch is read at each call, not when the app starts. Unset, empty and non-text values are
// all refused, and only a value naming a folder lets the snapshot be written under it.
TEST(AutotestSnapshot, OnlyTheSelfTestWithAFolderWritesOne) {
  const test::DesktopApp run = test::desktop_app();
  const nlohmann::json args = {{"state", "idle"}, {"html", kPage}};
  {
    // nullptr unsets the variable for this block only.
    ScopedVariable off("MORVA_AUTOTEST", nullptr);
    EXPECT_EQ(refusal_of(snapshot_call(run.app, args)), "only the self-test writes a snapshot");
  }
  {
    ScopedVariable empty("MORVA_AUTOTEST", "");
    EXPECT_EQ(refusal_of(snapshot_call(run.app, args)), "only the self-test writes a snapshot");
  }
  {
    // Bytes that are not text are refused in the same way as an unset switch.
    ScopedVariable not_text("MORVA_AUTOTEST", "/tmp/\xFF\xFE");
    EXPECT_EQ(refusal_of(snapshot_call(run.app, args)), "only the self-test writes a snapshot");
  }
  TempDir folder;
  ScopedVariable on("MORVA_AUTOTEST", folder.path().c_str());
  // With the shots variable unset, no window picture may be asked for.
  ScopedVariable no_shots("MORVA_AUTOTEST_SHOTS", nullptr);
  const Answer answer = snapshot_call(run.app, args);
  ASSERT_TRUE(std::holds_alternative<JsonText>(answer)) << refusal_of(answer);
  const nlohmann::json info = nlohmann::json::parse(std::get<JsonText>(answer).text);
  EXPECT_EQ(info["path"], (folder.path() / "snapshots" / "idle.html").string());
  // kPage carries a single data-mv-i=, hence one element.
  EXPECT_EQ(info["elements"], 1);
  for (const std::string& call : run.desktop->calls()) EXPECT_FALSE(call.starts_with("capture_window")) << call;
  // A refusal of the page's text is the command's answer.
  EXPECT_EQ(refusal_of(snapshot_call(run.app, {{"state", "Idle"}, {"html", kPage}})),
            "\"Idle\" is not a state name (lower-case letters, digits and hyphens, at most 40)");
}

// Keeps only the picture step's log lines, so output from elsewhere cannot disturb the exact
// comparison below.
std::vector<std::string> shots_lines(const test::LogCapture& log) {
  std::vector<std::string> lines = log.lines();
  std::erase_if(lines, [](const std::string& line) { return !line.starts_with("[shots] "); });
  return lines;
}

// When both variables are set, each taken snapshot also captures the main window into the shots
// folder as <state>-<theme>.png, with the theme defaulting to dark when it is absent or null. The
// nested folder is created on demand, each attempt logs one [shots] line, and the answer stays
// JSON whether or not the capture worked.
TEST(AutotestSnapshot, PictureOfTheWindowWhenShotsArePresent) {
  TempDir folder;
  ScopedVariable on("MORVA_AUTOTEST", folder.path().c_str());
  const fs::path shots = folder / "pictures" / "deep";
  ScopedVariable pictures("MORVA_AUTOTEST_SHOTS", shots.c_str());
  const test::DesktopApp run = test::desktop_app();
  const fs::path light = shots / "tracks-idle-1100x760-light.png";
  const fs::path dark = shots / "idle-dark.png";

  test::LogCapture log;
  ASSERT_TRUE(std::holds_alternative<JsonText>(
      snapshot_call(run.app, {{"state", "tracks-idle-1100x760"}, {"html", kPage}, {"theme", "light"}})));
  ASSERT_TRUE(std::holds_alternative<JsonText>(snapshot_call(run.app, {{"state", "idle"}, {"html", kPage}})));
  // The theme names the file: held to the state word's rule, a refused one is not captured.
  const Answer odd = snapshot_call(run.app, {{"state", "idle"}, {"html", kPage}, {"theme", "../../x"}});
  ASSERT_TRUE(std::holds_alternative<JsonText>(odd)) << "the snapshot still answers";
  ASSERT_TRUE(std::holds_alternative<JsonText>(
      snapshot_call(run.app, {{"state", "idle"}, {"html", kPage}, {"theme", nullptr}})));
  // From here on the desktop fails window captures with this reason, and the log repeats it after
  // "not captured:".
  run.desktop->fail("capture_window", "the view gave no picture");
  const Answer failed = snapshot_call(run.app, {{"state", "idle"}, {"html", kPage}, {"theme", "light"}});
  ASSERT_TRUE(std::holds_alternative<JsonText>(failed));
  // A failed picture leaves the snapshot's answer untouched.
  EXPECT_EQ(nlohmann::json::parse(std::get<JsonText>(failed).text)["state"], "idle");
  const std::vector<std::string> lines = shots_lines(log);

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[shots] " + light.string(),
                       "[shots] " + dark.string(),
                       R"([shots] idle-"../../x": not captured: "../../x" is not a state name (lower-case letters, )"
                       "digits and hyphens, at most 40)",
                       "[shots] " + dark.string(),
                       "[shots] idle-light: not captured: the view gave no picture",
                   }));
  // The picture comes from the window named main.
  EXPECT_EQ(read_file(light), "picture of main");
  // The call without a theme and the call with a null theme both resolve to idle-dark.png.
  EXPECT_EQ(run.desktop->count_calls("capture_window main " + dark.string()), 2u);
  // No capture ever targets the refused theme's file name.
  for (const std::string& call : run.desktop->calls()) EXPECT_EQ(call.find("x.png"), std::string::npos) << call;
}

// Here the picture step is called directly, and each failure logs exactly one line. The shots
// folder never appears, so the window check comes before the folder is made.
TEST(AutotestSnapshot, PictureWithoutAWindowOrAFolderIsOnlyLogged) {
  TempDir folder;
  std::ofstream(folder / "taken") << "a file where the pictures' folder goes";
  test::LogCapture log;
  // A default handle has no window.
  capture_snapshot_picture(AppHandle{}, folder / "shots", "idle", "dark");
  const test::DesktopApp run = test::desktop_app();
  // The file in the folder's place makes the folder step fail, and the log names that path.
  capture_snapshot_picture(run.app, folder / "taken", "idle", "dark");
  ASSERT_TRUE(run.desktop->close_window("main"));
  // A closed main window is reported the same way as a missing handle.
  capture_snapshot_picture(run.app, folder / "shots", "idle", "dark");
  const std::vector<std::string> lines = shots_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[shots] idle-dark: not captured: no main window");
  EXPECT_TRUE(lines[1].starts_with("[shots] idle-dark: not captured: " + (folder / "taken").string() + ": "))
      << lines[1];
  EXPECT_EQ(lines[2], "[shots] idle-dark: not captured: no main window");
  EXPECT_FALSE(fs::exists(folder / "shots"));
}

}  // namespace
}  // namespace morva
