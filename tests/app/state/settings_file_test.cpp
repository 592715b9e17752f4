/*
 * Tests the settings store from the file on disk up to the commands that go through the shared
 * state. Writing goes through a sibling file that replaces the target, reading turns every failure
 * into defaults plus one sentence, and the path rule picks where the file lives. The pure
 * functions load_settings, set_jobs and set_theme are checked against a plain Model and return a
 * SettingsOutcome with a refusal, a theme event and log lines. The AppHandle overloads are then
 * checked with the lock and an event sink. Each file test works in its own TempDir, so they share
 * no files.
 */
#include "app/state/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/engine/tracks_at_a_time.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Reads the whole file as raw bytes so the tests can compare exact output; a file that cannot be
// opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary mode writes the text unchanged, which the malformed-file cases rely on for their bytes.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  // directory_iterator gives no fixed order, so the names are sorted to make the comparisons
  // stable.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps every emitted event with its payload in call order, so a test can tell which commands
// emitted events and which stayed silent.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

// --- the file -------------------------------------------------------------------------------------

TEST(SettingsFile, WritesCompactlyAndReadsBackByteForByte) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  // The write result converts to true on success and carries an error string otherwise. Null jobs
  // is written as JSON null, and the key order comes out jobs then theme with no spaces.
  ASSERT_TRUE(write_settings_file(path, std::nullopt, std::string("light")));
  EXPECT_EQ(read_text(path), R"({"jobs":null,"theme":"light"})");
  const SettingsFileContent read = read_settings_file(path);
  EXPECT_EQ(read.theme, "light");
  EXPECT_EQ(read.jobs, std::nullopt);
  EXPECT_EQ(read.message, std::nullopt);
  // Written again from what was read: the same bytes.
  ASSERT_TRUE(write_settings_file(path, read.jobs, read.theme));
  EXPECT_EQ(read_text(path), R"({"jobs":null,"theme":"light"})");

  ASSERT_TRUE(write_settings_file(path, 2, std::string("dark")));
  EXPECT_EQ(read_text(path), R"({"jobs":2,"theme":"dark"})");
  EXPECT_EQ(read_settings_file(path).jobs, 2u);
  // Only the target remains after two writes, so the sibling used for writing is not left behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFile, WriteCreatesTheMissingFolders) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_settings_file(path, 3, std::string("system")));
  EXPECT_EQ(read_text(path), R"({"jobs":3,"theme":"system"})");
}

TEST(SettingsFile, WriteRefusesWhatTheFileCannotHold) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  // Both checks run before anything touches the disk, and each gives the same sentence as
  // check_theme_setting or check_jobs_setting.
  EXPECT_EQ(write_settings_file(path, std::nullopt, std::string("Dark")).error(),
            "\u00abDark\u00bb is not a theme (dark, light or system)");
  EXPECT_EQ(write_settings_file(path, 0, std::string("dark")).error(), "zero tracks at a time would make nothing");
  // A refused value leaves no file at all, not even an empty one.
  EXPECT_FALSE(fs::exists(path));
}

// Each way a write can fail leaves the previous file whole and nothing half-written beside it.
TEST(SettingsFile, AFailedWriteLeavesThePreviousFileAndNoHalfFile) {
  const std::string before = R"({"jobs":2,"theme":"dark"})";
  {  // the sibling's name is taken by a folder
    TempDir dir;
    const fs::path path = dir / "settings.json";
    write_text(path, before);
    // A folder at the sibling's name makes opening the sibling fail with EISDIR. The error names
    // the sibling, and the folder is neither removed nor replaced.
    fs::create_directory(dir / "settings.json.new");
    const auto written = write_settings_file(path, std::nullopt, std::string("light"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), (dir / "settings.json.new").string() + ": " + std::strerror(EISDIR));
    EXPECT_EQ(read_text(path), before);
    EXPECT_TRUE(fs::is_directory(dir / "settings.json.new"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"settings.json", "settings.json.new"}));
  }
  {  // the file's own name is taken by a folder that is not empty: the rename fails
    TempDir dir;
    const fs::path path = dir / "settings.json";
    // A non-empty folder at the target name lets the sibling be written but makes the replacing
    // rename fail. The error is prefixed with the target path, and the sibling is gone afterwards.
    fs::create_directories(path / "inside");
    const auto written = write_settings_file(path, std::nullopt, std::string("light"));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(path.string() + ": ")) << written.error();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
    EXPECT_TRUE(fs::is_directory(path / "inside"));
  }
  {  // the folder cannot be created: a file stands where it should be
    TempDir dir;
    // The regular file "plain" stands where a parent folder must be created, so folder creation
    // fails. The error names that blocking path and the file keeps its byte "x".
    write_text(dir / "plain", "x");
    const auto written = write_settings_file(dir.path() / "plain" / "settings.json", 1, std::string("dark"));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with((dir.path() / "plain").string() + ": ")) << written.error();
    EXPECT_EQ(read_text(dir / "plain"), "x");
  }
}

TEST(SettingsFile, AFolderThatCannotBeWrittenLeavesThePreviousFile) {
  // The superuser ignores permission bits, so EACCES could never be seen and the test would fail
  // for the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into any folder";
  TempDir dir;
  const fs::path folder = dir.path() / "locked";
  fs::create_directory(folder);
  const fs::path path = folder / "settings.json";
  write_text(path, R"({"jobs":null,"theme":"dark"})");
  // Read and execute without write: the existing file stays readable, but no new entry such as the
  // sibling can be created in the folder.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const auto written = write_settings_file(path, 1, std::string("light"));
  // Write permission comes back before any assertion can return early, so the folder can be
  // written again whatever the assertions find.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (folder / "settings.json.new").string() + ": " + std::strerror(EACCES));
  EXPECT_EQ(read_text(path), R"({"jobs":null,"theme":"dark"})");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFile, ALinkAtTheSiblingsNameIsNotWrittenThrough) {
  TempDir dir;
  write_text(dir / "elsewhere", "keep");
  // A symlink sits at the sibling's name. The write must replace it rather than write through it,
  // so "elsewhere" keeps its content.
  fs::create_symlink(dir / "elsewhere", dir / "settings.json.new");
  ASSERT_TRUE(write_settings_file(dir / "settings.json", std::nullopt, std::string("dark")));
  EXPECT_EQ(read_text(dir / "elsewhere"), "keep");
  EXPECT_EQ(read_text(dir / "settings.json"), R"({"jobs":null,"theme":"dark"})");
}

TEST(SettingsFile, APathWithoutAFileNameIsRefusedAndNothingIsWritten) {
  TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  // A trailing slash leaves the path with no file name. The error keeps the path as given and adds
  // EISDIR, and nothing is created inside the folder.
  const auto written = write_settings_file(folder.string() + "/", 1, std::string("dark"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), folder.string() + "/: " + std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_empty(folder));
  // An empty path fails with ENOENT, and the error starts with the empty path followed by ": ".
  EXPECT_EQ(write_settings_file(fs::path(), 1, std::string("dark")).error(), std::string(": ") + std::strerror(ENOENT));
}

TEST(SettingsFile, TheSiblingReplacesTheExtension) {
  TempDir dir;
  // The sibling is the target with its extension replaced by ".json.new", so custom.conf maps to
  // custom.json.new. Blocking that name proves the rule through the error.
  fs::create_directory(dir / "custom.json.new");  // blocks the sibling of custom.conf
  const auto written = write_settings_file(dir / "custom.conf", 1, std::string("dark"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with((dir / "custom.json.new").string() + ": ")) << written.error();
}

TEST(SettingsFile, AMissingFileIsTheQuietFirstRun) {
  TempDir dir;
  // A missing file is not an error: theme, jobs and message are all empty.
  const SettingsFileContent read = read_settings_file(dir / "settings.json");
  EXPECT_EQ(read.theme, std::nullopt);
  EXPECT_EQ(read.jobs, std::nullopt);
  EXPECT_EQ(read.message, std::nullopt);
}

TEST(SettingsFile, AnUnreadableFileGivesTheDefaultsAndSaysWhy) {
  TempDir dir;
  const fs::path folder = dir / "settings.json";
  fs::create_directory(folder);
  // A folder at the file's path is reported with EISDIR and the defaults.
  const SettingsFileContent read = read_settings_file(folder);
  EXPECT_EQ(read.theme, std::nullopt);
  EXPECT_EQ(read.jobs, std::nullopt);
  EXPECT_EQ(read.message, folder.string() + ": not read (" + std::strerror(EISDIR) + "); the defaults are used");

  const fs::path fifo = dir / "fifo.json";
  // A FIFO is refused as not a regular file instead of being read, which could block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_settings_file(fifo).message, fifo.string() + ": not read (not a regular file); the defaults are used");

  const fs::path huge = dir / "huge.json";
  // 2 << 20 is 2097152 bytes of 'a', twice the 1048576-byte limit named in the message.
  write_text(huge, R"({"theme":"dark","x":")" + std::string(2 << 20, 'a') + "\"}");
  EXPECT_EQ(read_settings_file(huge).message,
            huge.string() + ": not read (larger than 1048576 bytes); the defaults are used");
  // The size check comes before parsing, so even the valid theme at the start of the oversized
  // file is not used.
  EXPECT_EQ(read_settings_file(huge).theme, std::nullopt);
}

TEST(SettingsFile, MalformedOrNonObjectFilesGiveTheDefaults) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  // Each text here fails the JSON parse itself. The message embeds the parser's exception text
  // between "not read (" and "); the defaults are used".
  for (const std::string_view text :
       {"", "{\"theme\":\"dark\"", "{theme: dark}", "\xff\xfe{}", "{\"theme\":\"\xc3\"}", "{\"jobs\":1e999}"}) {
    write_text(path, text);
    const SettingsFileContent read = read_settings_file(path);
    EXPECT_EQ(read.theme, std::nullopt) << text;
    ASSERT_TRUE(read.message) << text;
    EXPECT_TRUE(read.message->starts_with(path.string() + ": not read ([json.exception.")) << *read.message;
    EXPECT_TRUE(read.message->ends_with("); the defaults are used")) << *read.message;
  }
  // These texts parse as JSON but are not objects, so they get the shorter "not an object"
  // sentence and no parser text.
  for (const std::string_view text : {"[1,2]", "\"dark\"", "4", "null"}) {
    write_text(path, text);
    const SettingsFileContent read = read_settings_file(path);
    EXPECT_EQ(read.theme, std::nullopt) << text;
    EXPECT_EQ(read.jobs, std::nullopt) << text;
    EXPECT_EQ(read.message, path.string() + ": not an object; the defaults are used") << text;
  }
  // Nesting that deep is refused before it is parsed, even under a key that is ignored.
  write_text(path, "{\"theme\":\"dark\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_EQ(read_settings_file(path).message,
            path.string() + ": not read (nested deeper than 128 levels); the defaults are used");
  // Brackets inside strings do not count.
  write_text(path, "{\"theme\":\"dark\",\"x\":\"" + std::string(1000, '[') + "\\\"\"}");
  EXPECT_EQ(read_settings_file(path).theme, "dark");
}

// One row of the odd-values table: the input text, the theme and jobs expected to survive, and the
// middle of the warning sentence, or none when nothing is dropped.
struct OddFile {
  std::string_view text;
  std::optional<std::string> theme;
  std::optional<std::uint64_t> jobs;
  // Each dropped value appears as its key and its JSON form, joined by ", ", in a single sentence.
  std::optional<std::string> warnings;  // what "{path}: {} not understood and not used" names
};

TEST(SettingsFile, OddValuesAreDroppedWithOneSentenceAndTheRestIsUsed) {
  // Examples follow. Jobs 0 and -1 are dropped. 2.0 and 1e3 are floats, printed as "2.0" and
  // "1000.0", and dropped. 99999999999999999999 does not fit 64 bits, so it parses as the float
  // 1e+20 and is dropped. 18446744073709551615, the 64-bit maximum, is kept. Theme matching is
  // case-sensitive. Null values, unknown keys and whitespace produce no sentence.
  const std::vector<OddFile> table = {
      {R"({"theme":"blue","jobs":0})", std::nullopt, std::nullopt, R"(theme "blue", jobs 0)"},
      {R"({"jobs":4})", std::nullopt, 4, std::nullopt},
      {R"({"jobs":-1,"theme":"dark"})", "dark", std::nullopt, "jobs -1"},
      {R"({"jobs":2.0,"theme":"light"})", "light", std::nullopt, "jobs 2.0"},
      {R"({"jobs":1e3})", std::nullopt, std::nullopt, "jobs 1000.0"},
      {R"({"jobs":"2"})", std::nullopt, std::nullopt, R"(jobs "2")"},
      {R"({"jobs":true})", std::nullopt, std::nullopt, "jobs true"},
      {R"({"jobs":99999999999999999999})", std::nullopt, std::nullopt, "jobs 1e+20"},
      {R"({"jobs":18446744073709551615})", std::nullopt, 18446744073709551615u, std::nullopt},
      {R"({"theme":"Dark","jobs":3})", std::nullopt, 3, R"(theme "Dark")"},
      {R"({"theme":["dark"]})", std::nullopt, std::nullopt, R"(theme ["dark"])"},
      {R"({"theme":{"a":1}})", std::nullopt, std::nullopt, R"(theme {"a":1})"},
      {"{\"theme\":\"syst\xc3\xa8me\"}", std::nullopt, std::nullopt, "theme \"syst\xc3\xa8me\""},
      {R"({"theme":7})", std::nullopt, std::nullopt, "theme 7"},
      {R"({"theme":null,"jobs":null,"extra":[1,2],"more":{}})", std::nullopt, std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt, std::nullopt},
      {" {\n  \"theme\" : \"system\" ,\n\t\"jobs\" : 3 ,\"other\":\"x\"\n}\n", "system", 3, std::nullopt},
  };
  // parse_settings_text never opens this path; it only uses it to start the messages.
  const fs::path path = "/somewhere/settings.json";
  for (const OddFile& row : table) {
    const SettingsFileContent read = parse_settings_text(path, row.text);
    EXPECT_EQ(read.theme, row.theme) << row.text;
    EXPECT_EQ(read.jobs, row.jobs) << row.text;
    const std::optional<std::string> message =
        row.warnings ? std::optional<std::string>(path.string() + ": " + *row.warnings + " not understood and not used")
                     : std::nullopt;
    EXPECT_EQ(read.message, message) << row.text;
  }
}

// --- the path rule --------------------------------------------------------------------------------

TEST(SettingsPath, TheVariableThenTheSelfTestFolderThenTheDataFolder) {
  // The variable path has a space and a non-JSON extension to show it is used exactly as given.
  const fs::path variable = "/custom/my settings.conf";
  const fs::path self_test = "/tmp/autotest";
  const fs::path data = "/home/u/.local/share";
  struct Row {
    SettingsPlaces places;
    std::optional<fs::path> path;
  };
  // The order is the variable, then the self-test folder plus settings.json, then the data folder
  // plus the application folder plus settings.json. The fourth field marks a self-test with no
  // folder, which yields no path even when a data folder is known.
  const std::vector<Row> table = {
      {{variable, self_test, data}, variable},
      {{variable, std::nullopt, std::nullopt}, variable},
      {{std::nullopt, self_test, data}, self_test / "settings.json"},
      {{std::nullopt, std::nullopt, data}, data / "com.brindlow.app" / "settings.json"},
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      // A self-test that names no folder falls back to no file, never to the person's own.
      {{std::nullopt, std::nullopt, data, true}, std::nullopt},
      {{variable, std::nullopt, data, true}, variable},
  };
  for (const Row& row : table) EXPECT_EQ(settings_path(row.places), row.path);
  // Settings are held in memory only for a self-test with no folder and no variable. A variable
  // still wins and gives a real file.
  EXPECT_TRUE(settings_held_in_memory({std::nullopt, std::nullopt, data, true}));
  EXPECT_FALSE(settings_held_in_memory({variable, std::nullopt, data, true}));
  EXPECT_FALSE(settings_held_in_memory({std::nullopt, std::nullopt, data, false}));
}

TEST(SettingsPath, PlacesComeFromTheEnvironmentAndGlib) {
  {
    test::ScopedVariable settings("MORVA_SETTINGS", "/x/y.json");
    // The self-test folder comes from the argument, while the variable path comes from
    // MORVA_SETTINGS.
    const SettingsPlaces places = settings_places(fs::path("/st"));
    EXPECT_EQ(places.settings_variable, fs::path("/x/y.json"));
    EXPECT_EQ(places.self_test_folder, fs::path("/st"));
    // The data folder is taken from the environment through GLib, so only its presence is checked,
    // not its value.
    ASSERT_TRUE(places.user_data_folder);
    EXPECT_FALSE(places.user_data_folder->empty());
  }
  {
    // A null value unsets the variable for this block, so both places come back empty.
    test::ScopedVariable settings("MORVA_SETTINGS", nullptr);
    test::ScopedVariable self_test("MORVA_AUTOTEST", nullptr);
    const SettingsPlaces places = settings_places(std::nullopt);
    EXPECT_EQ(places.settings_variable, std::nullopt);
    EXPECT_EQ(places.self_test_folder, std::nullopt);
    EXPECT_FALSE(places.self_test_without_folder);
  }
  // An empty MORVA_AUTOTEST with no folder argument sets self_test_without_folder. The named
  // folder "/st", passed as the argument, does not.
  for (const char* value : {"", "/st"}) {
    test::ScopedVariable self_test("MORVA_AUTOTEST", value);
    const bool named = *value != '\0';
    const SettingsPlaces places = settings_places(named ? std::optional<fs::path>(value) : std::nullopt);
    EXPECT_EQ(places.self_test_without_folder, !named) << value;
  }
}

// --- checks ---------------------------------------------------------------------------------------

TEST(SettingsChecks, JobsThemeAndTheirSentences) {
  // Arguments are the value and the core count. Null always passes, and a value equal to the cores
  // passes. A core count of 0 is treated as 1: 1 passes with 0 cores, while 2 is refused and the
  // sentence says 1 core.
  EXPECT_TRUE(check_jobs_setting(std::nullopt, 4));
  EXPECT_TRUE(check_jobs_setting(4, 4));
  EXPECT_TRUE(check_jobs_setting(1, 0));
  EXPECT_EQ(check_jobs_setting(0, 4).error(), "zero tracks at a time would make nothing");
  EXPECT_EQ(check_jobs_setting(8, 4).error(), "8 is more than this computer's 4 cores");
  EXPECT_EQ(check_jobs_setting(2, 0).error(), "2 is more than this computer's 1 cores");

  // Themes must match one of the three names exactly, with no case folding or trimming, as the
  // refused " dark" shows.
  for (const std::string_view theme : {"dark", "light", "system"}) EXPECT_TRUE(check_theme_setting(theme));
  for (const std::string_view theme : {"Dark", "", "LIGHT", " dark"})
    EXPECT_EQ(check_theme_setting(theme).error(),
              "\u00ab" + std::string(theme) + "\u00bb is not a theme (dark, light or system)");

  // An unknown or missing theme falls back to "system" rather than failing.
  EXPECT_EQ(theme_or_default(std::string("dark")), "dark");
  EXPECT_EQ(theme_or_default(std::string("Dark")), "system");
  EXPECT_EQ(theme_or_default(std::nullopt), "system");
}

// --- the bodies -----------------------------------------------------------------------------------

Model settings_model(std::optional<fs::path> path) {
  // Builds a default Model with only the settings path set. The later tests rely on its default
  // theme being "system" and its jobs being empty.
  Model model;
  model.settings_path = std::move(path);
  return model;
}

TEST(LoadSettings, OddFileGivesTheDefaultsAndItsSentence) {
  const fs::path path = "/s/settings.json";
  Model model = settings_model(std::nullopt);
  const SettingsFileContent file = parse_settings_text(path, R"({"theme":"blue","jobs":0})");
  // Arguments are the model, the path found, the parsed file, the MORVA_JOBS value and the core
  // count. The summary line comes first, then the file's own sentence.
  const SettingsOutcome outcome = load_settings(model, path, file, std::nullopt, 8);
  EXPECT_EQ(model.theme, "system");
  EXPECT_EQ(model.jobs_setting, std::nullopt);
  EXPECT_EQ(model.jobs, std::nullopt);
  // load_settings stores the given path in the model even when the file's values were dropped.
  EXPECT_EQ(model.settings_path, path);
  EXPECT_EQ(outcome.refusal, std::nullopt);
  EXPECT_EQ(outcome.theme_event, std::nullopt);
  EXPECT_EQ(outcome.log_texts,
            (std::vector<std::string>{"/s/settings.json: theme system, tracks at a time the default",
                                      R"(/s/settings.json: theme "blue", jobs 0 not understood and not used)"}));
}

TEST(LoadSettings, TheVariableWinsOverTheFileAndIsNamed) {
  const fs::path path = "/s/settings.json";
  Model model = settings_model(std::nullopt);
  const SettingsFileContent file = parse_settings_text(path, R"({"jobs":4,"theme":"dark"})");
  SettingsOutcome outcome = load_settings(model, path, file, std::nullopt, 8);
  EXPECT_EQ(model.theme, "dark");
  EXPECT_EQ(model.jobs_setting, 4u);
  EXPECT_EQ(model.jobs, 4u);
  EXPECT_EQ(outcome.log_texts, std::vector<std::string>{"/s/settings.json: theme dark, tracks at a time 4"});

  // MORVA_JOBS=3 puts 3 in force but leaves the stored setting at the file's 4. The summary line
  // names the variable as the winner.
  outcome = load_settings(model, path, file, 3, 8);
  EXPECT_EQ(model.jobs_setting, 4u);
  EXPECT_EQ(model.jobs, 3u);
  EXPECT_EQ(outcome.log_texts,
            std::vector<std::string>{"/s/settings.json: theme dark, tracks at a time 4 (MORVA_JOBS=3 wins)"});

  // Zero from the variable stays zero: the rule for tracks at a time then takes one.
  load_settings(model, path, file, 0, 8);
  // Zero from the variable is not raised or refused here, so jobs in force becomes 0.
  EXPECT_EQ(model.jobs, 0u);
}

TEST(LoadSettings, WithoutAPlaceForTheFileTheDashStandsForThePath) {
  Model model = settings_model(fs::path("/old"));
  // With no path, the model's old path "/old" is cleared, and the summary line uses an em dash in
  // place of the path.
  const SettingsOutcome outcome = load_settings(model, std::nullopt, SettingsFileContent{}, std::nullopt, 4);
  EXPECT_EQ(model.settings_path, std::nullopt);
  EXPECT_EQ(outcome.log_texts, std::vector<std::string>{"\u2014: theme system, tracks at a time the default"});
}

// Each track in flight holds about a gigabyte: a figure from the file or MORVA_JOBS above the cores is
// held to them, as set_jobs would have refused it.
TEST(LoadSettings, FiguresAboveTheCoresAreHeldToThem) {
  const fs::path path = "/s/settings.json";
  Model model = settings_model(std::nullopt);
  // With 64 from the file and 8 cores, both the stored setting and the figure in force become 8. A
  // second log line names the original figure and the bound.
  SettingsOutcome outcome = load_settings(model, path, parse_settings_text(path, R"({"jobs":64})"), std::nullopt, 8);
  EXPECT_EQ(model.jobs_setting, 8u);
  EXPECT_EQ(model.jobs, 8u);
  EXPECT_EQ(outcome.log_texts,
            (std::vector<std::string>{"/s/settings.json: theme system, tracks at a time 64",
                                      "tracks at a time 64 is more than this computer's 8 cores: held to 8"}));

  // With 1000 from MORVA_JOBS and 4 cores, the file's 2 stays as the setting, and only the figure
  // in force is held to 4.
  outcome = load_settings(model, path, parse_settings_text(path, R"({"jobs":2})"), 1000, 4);
  EXPECT_EQ(model.jobs_setting, 2u);
  EXPECT_EQ(model.jobs, 4u);
  EXPECT_EQ(outcome.log_texts.back(), "tracks at a time 1000 is more than this computer's 4 cores: held to 4");

  // A computer that cannot tell its cores is given one track at a time.
  load_settings(model, path, parse_settings_text(path, R"({"jobs":18446744073709551615})"), std::nullopt, 0);
  EXPECT_EQ(model.jobs_setting, 1u);
  EXPECT_EQ(model.jobs, 1u);

  // clamp_jobs passes null through and leaves 0 alone; only figures above the bound are lowered.
  EXPECT_EQ(clamp_jobs(std::nullopt, 4), std::nullopt);
  EXPECT_EQ(clamp_jobs(3, 4), 3u);
  EXPECT_EQ(clamp_jobs(0, 4), 0u);
  EXPECT_EQ(jobs_bound(0), 1u);
  EXPECT_EQ(jobs_bound(12), 12u);
}

TEST(GetJobs, AnswersTheRuleForThisComputer) {
  Model model;
  // get_jobs takes the model, the core count and the MORVA_JOBS value, and reports the pieces of
  // the rule for tracks at a time alongside the setting and the variable.
  JobsInfo info = get_jobs(model, 8, std::nullopt);
  EXPECT_EQ(info.setting, std::nullopt);
  EXPECT_EQ(info.default_jobs, 1u);
  EXPECT_EQ(info.cores, 8u);
  EXPECT_EQ(info.by_cores, 2u);
  EXPECT_EQ(info.memory, 1u);
  EXPECT_EQ(info.share, 30u);
  EXPECT_EQ(info.env, std::nullopt);
  // jobs_info_json keeps the field order shown here rather than sorting the keys, and writes empty
  // fields as null.
  EXPECT_EQ(jobs_info_json(info),
            R"({"setting":null,"default":1,"cores":8,"by_cores":2,"memory":1,"share":30,"env":null})");

  model.jobs_setting = 3;
  // With 0 cores, cores is reported as 0 while by_cores is still 1. The stored setting 3 and env 5
  // pass through unchanged.
  info = get_jobs(model, 0, 5);
  EXPECT_EQ(jobs_info_json(info), R"({"setting":3,"default":1,"cores":0,"by_cores":1,"memory":1,"share":30,"env":5})");
}

TEST(SetJobs, StoresWritesAndPutsTheFigureInForce) {
  TempDir dir;
  Model model = settings_model(dir / "settings.json");
  model.theme = "dark";
  // Arguments are the model, the new value, the core count and MORVA_JOBS. The file is rewritten
  // with the model's current theme next to the new figure.
  SettingsOutcome outcome = set_jobs(model, 2, 4, std::nullopt);
  EXPECT_EQ(outcome.refusal, std::nullopt);
  EXPECT_EQ(outcome.theme_event, std::nullopt);
  EXPECT_EQ(outcome.log_texts, std::vector<std::string>{"tracks at a time: 2"});
  EXPECT_EQ(model.jobs_setting, 2u);
  EXPECT_EQ(model.jobs, 2u);
  EXPECT_EQ(read_text(dir / "settings.json"), R"({"jobs":2,"theme":"dark"})");

  // Null goes back to the machine's rule.
  outcome = set_jobs(model, std::nullopt, 4, std::nullopt);
  EXPECT_EQ(outcome.log_texts, std::vector<std::string>{"tracks at a time: the default"});
  EXPECT_EQ(model.jobs_setting, std::nullopt);
  EXPECT_EQ(model.jobs, std::nullopt);
  EXPECT_EQ(read_text(dir / "settings.json"), R"({"jobs":null,"theme":"dark"})");

  // MORVA_JOBS stays in force over the new setting, held to the cores, and is never written.
  outcome = set_jobs(model, 3, 4, 16);
  EXPECT_EQ(model.jobs_setting, 3u);
  EXPECT_EQ(model.jobs, 4u);
  EXPECT_EQ(read_text(dir / "settings.json"), R"({"jobs":3,"theme":"dark"})");
  EXPECT_EQ(outcome.log_texts,
            (std::vector<std::string>{"tracks at a time: 3",
                                      "tracks at a time 16 is more than this computer's 4 cores: held to 4"}));
}

TEST(SetJobs, RefusalsAndFailedWritesChangeNothing) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  write_text(path, R"({"jobs":1,"theme":"light"})");
  Model model = settings_model(path);
  model.theme = "light";
  model.jobs_setting = 1;
  model.jobs = 1;
  // Values refused by check_jobs_setting leave the model and the file untouched.
  EXPECT_EQ(set_jobs(model, 8, 4, std::nullopt).refusal, "8 is more than this computer's 4 cores");
  EXPECT_EQ(set_jobs(model, 0, 4, std::nullopt).refusal, "zero tracks at a time would make nothing");
  EXPECT_EQ(model.jobs_setting, 1u);
  EXPECT_EQ(read_text(path), R"({"jobs":1,"theme":"light"})");

  // Blocking the sibling makes the write fail. The refusal is the write error, no log lines are
  // produced, and the model keeps its old figures, so the model changes only after a successful
  // write.
  fs::create_directory(dir / "settings.json.new");
  const SettingsOutcome outcome = set_jobs(model, 2, 4, std::nullopt);
  EXPECT_EQ(outcome.refusal, (dir / "settings.json.new").string() + ": " + std::strerror(EISDIR));
  EXPECT_TRUE(outcome.log_texts.empty());
  EXPECT_EQ(model.jobs_setting, 1u);
  EXPECT_EQ(model.jobs, 1u);
  EXPECT_EQ(read_text(path), R"({"jobs":1,"theme":"light"})");

  Model no_file = settings_model(std::nullopt);
  // A model with no settings path refuses the change instead of holding it in memory.
  EXPECT_EQ(set_jobs(no_file, 2, 4, std::nullopt).refusal, "the settings have no file");
  EXPECT_EQ(no_file.jobs_setting, std::nullopt);
}

TEST(SetTheme, StoresWritesAndLeavesTheEvent) {
  TempDir dir;
  Model model = settings_model(dir / "settings.json");
  // The theme event payload is the theme as a JSON string, quotes included. Jobs, never set, is
  // written as null.
  const SettingsOutcome outcome = set_theme(model, "light");
  EXPECT_EQ(outcome.refusal, std::nullopt);
  EXPECT_EQ(outcome.theme_event, "\"light\"");
  EXPECT_EQ(outcome.log_texts, std::vector<std::string>{"theme: light"});
  EXPECT_EQ(model.theme, "light");
  EXPECT_EQ(get_theme(model), "light");
  EXPECT_EQ(read_text(dir / "settings.json"), R"({"jobs":null,"theme":"light"})");
}

TEST(SetTheme, RefusalsAndFailedWritesKeepTheOldTheme) {
  TempDir dir;
  Model model = settings_model(dir / "settings.json");
  model.theme = "dark";
  // A refused theme changes nothing, emits no event and creates no file.
  SettingsOutcome outcome = set_theme(model, "Dark");
  EXPECT_EQ(outcome.refusal, "\u00abDark\u00bb is not a theme (dark, light or system)");
  EXPECT_EQ(outcome.theme_event, std::nullopt);
  EXPECT_EQ(model.theme, "dark");
  EXPECT_FALSE(fs::exists(dir / "settings.json"));

  fs::create_directory(dir / "settings.json.new");
  // A failed write keeps the old theme and emits no event.
  outcome = set_theme(model, "light");
  EXPECT_EQ(outcome.refusal, (dir / "settings.json.new").string() + ": " + std::strerror(EISDIR));
  EXPECT_EQ(outcome.theme_event, std::nullopt);
  EXPECT_EQ(model.theme, "dark");

  Model no_file = settings_model(std::nullopt);
  EXPECT_EQ(set_theme(no_file, "dark").refusal, "the settings have no file");
  // The untouched model still has its default theme.
  EXPECT_EQ(no_file.theme, "system");
}

// --- with the lock and the windows ----------------------------------------------------------------

TEST(SettingsCommands, LoadThenChangeThroughTheHandle) {
  TempDir dir;
  const fs::path path = dir.path() / "conf" / "mine.json";
  fs::create_directory(dir.path() / "conf");
  write_text(path, R"({"theme":"dark","jobs":1})");
  // MORVA_SETTINGS points at a custom file, so it is used in place of the self-test folder passed
  // to load_settings.
  test::ScopedVariable settings("MORVA_SETTINGS", path.c_str());
  AppState state;
  RecordingSink sink;
  const AppHandle app{&state, &sink};

  // The AppHandle overload takes a self-test folder and a MORVA_JOBS value, and finds its path
  // through the environment.
  load_settings(app, fs::path(dir.path() / "ignored"), std::nullopt);
  {
    auto guard = state.lock();
    EXPECT_EQ(guard->theme, "dark");
    EXPECT_EQ(guard->jobs_setting, 1u);
    EXPECT_EQ(guard->jobs, 1u);
    EXPECT_EQ(guard->settings_path, path);
  }
  // Loading emits no theme event, even though the theme changed from its default.
  EXPECT_TRUE(sink.events.empty());

  // The handle overloads return only the refusal sentence, or nothing on success. A refused change
  // emits no event.
  EXPECT_EQ(set_theme(app, "Light"), "\u00abLight\u00bb is not a theme (dark, light or system)");
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(set_theme(app, "light"), std::nullopt);
  EXPECT_EQ(sink.events, (std::vector<std::pair<std::string, std::string>>{{"theme", "\"light\""}}));
  EXPECT_EQ(read_text(path), R"({"jobs":1,"theme":"light"})");

  // Arguments are the new value and the MORVA_JOBS value; null writes jobs as null.
  EXPECT_EQ(set_jobs(app, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(read_text(path), R"({"jobs":null,"theme":"light"})");
  // One more than the available cores is refused, and the sentence names the bound from
  // jobs_bound.
  EXPECT_EQ(
      set_jobs(app, available_cores() + 1, std::nullopt),
      fmt::format("{} is more than this computer's {} cores", available_cores() + 1, jobs_bound(available_cores())));
  // Jobs changes emit no event, so the only event is the earlier theme change.
  EXPECT_EQ(sink.events.size(), 1u);
  // Three writes in the folder leave only the target, with no sibling behind.
  EXPECT_EQ(names_in(dir.path() / "conf"), std::vector<std::string>{"mine.json"});
}

// An empty MORVA_AUTOTEST names no folder: the settings start from their defaults and changes stay in
// memory, whatever the person's own file holds.
TEST(SettingsCommands, ASelfTestWithoutAFolderHoldsTheSettingsInMemory) {
  test::ScopedVariable settings("MORVA_SETTINGS", nullptr);
  test::ScopedVariable self_test("MORVA_AUTOTEST", "");
  const SettingsPlaces places = settings_places(std::nullopt);
  ASSERT_TRUE(places.user_data_folder);
  // The person's real settings file is recorded before the test so it can be checked for changes
  // afterwards.
  const fs::path own_file = *places.user_data_folder / "com.brindlow.app" / "settings.json";
  const bool own_existed = fs::exists(own_file);
  const std::string own_text = own_existed ? read_text(own_file) : std::string();
  // The working folder is checked too, so that no write falls back to a relative settings.json.
  const fs::path working_file = fs::current_path() / "settings.json";
  const bool working_existed = fs::exists(working_file);

  AppState state;
  RecordingSink sink;
  const AppHandle app{&state, &sink};
  // With no folder and an empty MORVA_AUTOTEST, loading skips every file and starts from the
  // defaults.
  load_settings(app, std::nullopt, std::nullopt);
  {
    auto guard = state.lock();
    EXPECT_EQ(guard->theme, "system");
    EXPECT_EQ(guard->jobs_setting, std::nullopt);
    EXPECT_EQ(guard->settings_path, std::nullopt);
    EXPECT_TRUE(guard->settings_in_memory);
  }
  EXPECT_EQ(set_theme(app, "dark"), std::nullopt);
  // Both changes succeed in memory only, unlike a model with no path outside a self-test, which
  // refuses them.
  EXPECT_EQ(set_jobs(app, 1, std::nullopt), std::nullopt);
  {
    auto guard = state.lock();
    EXPECT_EQ(guard->theme, "dark");
    EXPECT_EQ(guard->jobs_setting, 1u);
    EXPECT_EQ(guard->jobs, 1u);
  }
  // Held in memory, the theme change still emits its event.
  EXPECT_EQ(sink.events, (std::vector<std::pair<std::string, std::string>>{{"theme", "\"dark\""}}));
  EXPECT_EQ(fs::exists(own_file), own_existed);
  if (own_existed) {
    EXPECT_EQ(read_text(own_file), own_text);
  }
  EXPECT_EQ(fs::exists(working_file), working_existed);
}

TEST(SettingsCommands, TheSelfTestFolderHoldsTheFileWhenTheVariableIsUnset) {
  TempDir dir;
  write_text(dir / "settings.json", R"({"theme":"light"})");
  test::ScopedVariable settings("MORVA_SETTINGS", nullptr);
  AppState state;
  // A null sink is accepted; this test checks only the state.
  const AppHandle app{&state, nullptr};
  // MORVA_JOBS=2 is held to the bound of this computer's cores, so the expected figure in force is
  // the smaller of the two.
  load_settings(app, dir.path(), 2);
  auto guard = state.lock();
  EXPECT_EQ(guard->theme, "light");
  EXPECT_EQ(guard->jobs_setting, std::nullopt);
  EXPECT_EQ(guard->jobs, std::min<std::uint64_t>(2, jobs_bound(available_cores())));
  EXPECT_EQ(guard->settings_path, dir / "settings.json");
}

}  // namespace
}  // namespace morva
