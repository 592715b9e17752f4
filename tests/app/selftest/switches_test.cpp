/*
 * Checks how the self-test environment variables surface as keys of the state readout JSON. A
 * guard unsets every known variable so that all cases start from one baseline readout built from
 * an empty Model. Each case then sets its variables, builds a new readout and compares only the
 * keys whose values moved. A final readout after all cases matches the baseline, so the variables
 * are read afresh on each build. The second test pins the reading rules directly: the mode is on
 * when the variable is present, running and the folder need a named value, and lists are split on
 * commas.
 */
#include "app/selftest/switches.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/state/model.hpp"
#include "app/state/readout.hpp"
#include "app/state/snapshot.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

// Every variable the snapshot's self-test keys come from, and two that no key carries.
constexpr const char* kSwitchVariables[] = {
    "MORVA_AUTOTEST",
    "MORVA_AUTOTEST_REFERENCE",
    "MORVA_AUTOTEST_REFERENCE_LOUD",
    "MORVA_AUTOTEST_ALBUM",
    "MORVA_AUTOTEST_ALBUM_OUT",
    "MORVA_AUTOTEST_ALBUM_FLAC",
    "MORVA_AUTOTEST_ALBUM_LONG",
    "MORVA_AUTOTEST_CLIPS",
    "MORVA_AUTOTEST_SHORT",
    "MORVA_AUTOTEST_FOLDER",
    "MORVA_AUTOTEST_BAD",
    "MORVA_AUTOTEST_PROBE",
    "MORVA_AUTOTEST_PROBE_ONLY",
    "MORVA_AUTOTEST_BROKEN",
    "MORVA_AUTOTEST_COVER",
    "MORVA_AUTOTEST_COVER_WIDE",
    "MORVA_AUTOTEST_16BIT",
    "MORVA_AUTOTEST_FORCE_FAIL",
    "MORVA_AUTOTEST_FORCE_INVALID",
    "MORVA_AUTOTEST_MATCH_ONLY",
    "MORVA_AUTOTEST_SOUND_ONLY",
    "MORVA_AUTOTEST_RELEASE_ONLY",
    "MORVA_AUTOTEST_LIST",
    "MORVA_AUTOTEST_CLOSE_MAIN",
    "MORVA_AUTOTEST_SKIP",
    "MORVA_AUTOTEST_UNFLAG",
    "MORVA_AUTOTEST_SHOTS",
    "MORVA_PANIC_THREAD",
    "MORVA_PANIC_TRACK",
};

// Every switch unset for the life of the object, then each put back.
class NoSwitches {
 public:
  // The guards are held through pointers, so they stay in place while the vector grows and each is
  // restored when the object is destroyed.
  NoSwitches() {
    for (const char* name : kSwitchVariables) unset_.push_back(std::make_unique<test::ScopedVariable>(name, nullptr));
  }

 private:
  std::vector<std::unique_ptr<test::ScopedVariable>> unset_;
};

// The model is empty, so any key that changes comes from the environment and not from model state.
nlohmann::json snapshot_json() { return nlohmann::json::parse(readout_json(build_readout(Model{}))); }

// The snapshot's keys whose values differ from `before`, with their new values.
nlohmann::json changed_keys(const nlohmann::json& before, const nlohmann::json& after) {
  // An empty start means a case that changes nothing compares equal to json::object().
  nlohmann::json changed = nlohmann::json::object();
  for (const auto& [key, value] : after.items()) {
    // at() throws when the baseline lacks a key, so a new key fails loudly. Only the new readout's
    // keys are walked, so a removed key is not reported.
    if (before.at(key) != value) changed[key] = value;
  }
  return changed;
}

// Each case lists the variables to set and the exact keys expected to change. A five-byte cover
// adds its byte count, while a missing file or a folder only sets the path. Skip pieces are
// trimmed and blanks dropped, unflag needs a named self-test folder, and SHOTS and PANIC_TRACK
// change no key.
TEST(SelfTestSwitches, EachSwitchChangesItsOwnKeysAndNothingElse) {
  const test::TempDir dir;
  const std::string cover = (dir / "cover.png").string();
  // Five bytes, so autotest_cover_bytes is expected to be 5.
  test::write_bytes(cover, {1, 2, 3, 4, 5});
  const std::string missing = (dir / "missing.png").string();
  const std::string folder = dir.path().string();
  using Env = std::vector<std::pair<const char*, const char*>>;
  const struct {
    Env env;
    nlohmann::json changed;
  } cases[] = {
      {{{"MORVA_AUTOTEST", folder.c_str()}}, {{"autotest", true}, {"autotest_dir", folder}}},
      // Empty: the mode is on without a folder; text that is not UTF-8 counts as present, not given.
      {{{"MORVA_AUTOTEST", ""}}, {{"autotest", true}}},
      {{{"MORVA_AUTOTEST", "/tmp/\xff"}}, {{"autotest", true}}},
      {{{"MORVA_AUTOTEST_REFERENCE", "r.wav"}}, {{"autotest_reference", "r.wav"}}},
      {{{"MORVA_AUTOTEST_REFERENCE_LOUD", "l.wav"}}, {{"autotest_reference_loud", "l.wav"}}},
      {{{"MORVA_AUTOTEST_ALBUM", "al"}}, {{"autotest_album", "al"}}},
      {{{"MORVA_AUTOTEST_ALBUM_OUT", "out"}}, {{"autotest_album_out", "out"}}},
      {{{"MORVA_AUTOTEST_ALBUM_FLAC", "fl"}}, {{"autotest_album_flac", "fl"}}},
      {{{"MORVA_AUTOTEST_ALBUM_LONG", "lo"}}, {{"autotest_album_long", "lo"}}},
      {{{"MORVA_AUTOTEST_CLIPS", "c.wav"}}, {{"autotest_clips", "c.wav"}}},
      {{{"MORVA_AUTOTEST_SHORT", "s.wav"}}, {{"autotest_short", "s.wav"}}},
      {{{"MORVA_AUTOTEST_FOLDER", "f"}}, {{"autotest_folder", "f"}}},
      {{{"MORVA_AUTOTEST_BAD", "b.wav"}}, {{"autotest_bad", "b.wav"}}},
      {{{"MORVA_AUTOTEST_PROBE", "p"}}, {{"autotest_probe", "p"}}},
      {{{"MORVA_AUTOTEST_PROBE_ONLY", "1"}}, {{"autotest_probe_only", true}}},
      {{{"MORVA_AUTOTEST_BROKEN", "x.wav"}}, {{"autotest_broken", "x.wav"}}},
      {{{"MORVA_AUTOTEST_COVER", cover.c_str()}}, {{"autotest_cover", cover}, {"autotest_cover_bytes", 5}}},
      {{{"MORVA_AUTOTEST_COVER", missing.c_str()}}, {{"autotest_cover", missing}}},
      {{{"MORVA_AUTOTEST_COVER", folder.c_str()}}, {{"autotest_cover", folder}}},
      {{{"MORVA_AUTOTEST_COVER_WIDE", "w.png"}}, {{"autotest_cover_wide", "w.png"}}},
      {{{"MORVA_AUTOTEST_16BIT", "16.wav"}}, {{"autotest_16bit", "16.wav"}}},
      {{{"MORVA_AUTOTEST_FORCE_FAIL", "1"}}, {{"autotest_force_fail", true}}},
      {{{"MORVA_AUTOTEST_FORCE_INVALID", "yes"}}, {{"autotest_force_invalid", true}}},
      {{{"MORVA_AUTOTEST_MATCH_ONLY", "1"}}, {{"autotest_match_only", true}}},
      {{{"MORVA_AUTOTEST_SOUND_ONLY", "1"}}, {{"autotest_sound_only", true}}},
      {{{"MORVA_AUTOTEST_RELEASE_ONLY", "1"}}, {{"autotest_release_only", true}}},
      {{{"MORVA_AUTOTEST_LIST", "many"}}, {{"autotest_list", "many"}}},
      {{{"MORVA_AUTOTEST_CLOSE_MAIN", "1"}}, {{"autotest_close_main", true}}},
      {{{"MORVA_PANIC_THREAD", "load"}}, {{"autotest_panic", "load"}}},
      // A flag that is present but empty, or not UTF-8, is not given.
      {{{"MORVA_AUTOTEST_FORCE_FAIL", ""}}, nlohmann::json::object()},
      {{{"MORVA_AUTOTEST_MATCH_ONLY", "\xfe"}}, nlohmann::json::object()},
      // Three pieces, one blank: two texts.
      {{{"MORVA_AUTOTEST_SKIP", "flac, ,album"}}, {{"autotest_skip", {"flac", "album"}}}},
      {{{"MORVA_AUTOTEST_SKIP", " rest ,long,"}}, {{"autotest_skip", {"rest", "long"}}}},
      {{{"MORVA_AUTOTEST_SKIP", ""}}, nlohmann::json::object()},
      // The unflag switch counts only with a self-test folder too.
      {{{"MORVA_AUTOTEST_UNFLAG", "1"}}, nlohmann::json::object()},
      {{{"MORVA_AUTOTEST", ""}, {"MORVA_AUTOTEST_UNFLAG", "1"}}, {{"autotest", true}}},
      {{{"MORVA_AUTOTEST", folder.c_str()}, {"MORVA_AUTOTEST_UNFLAG", "1"}},
       {{"autotest", true}, {"autotest_dir", folder}, {"autotest_unflag", true}}},
      // Switches no key carries.
      {{{"MORVA_AUTOTEST_SHOTS", "shots"}}, nlohmann::json::object()},
      {{{"MORVA_PANIC_TRACK", "2"}}, nlohmann::json::object()},
  };

  // The guard is set before the baseline is taken, so no variable from the outer environment leaks
  // into it.
  const NoSwitches none;
  const nlohmann::json before = snapshot_json();
  // These are the baseline defaults, so a case that sets them shows up as a change.
  EXPECT_EQ(before["autotest"], false);
  EXPECT_EQ(before["autotest_skip"], nlohmann::json::array());
  EXPECT_TRUE(before["autotest_cover_bytes"].is_null());
  for (const auto& c : cases) {
    // These guards belong to this case only and are released at the end of the iteration, so the
    // next case starts from the baseline.
    std::vector<std::unique_ptr<test::ScopedVariable>> set;
    std::string shown;
    for (const auto& [name, value] : c.env) {
      set.push_back(std::make_unique<test::ScopedVariable>(name, value));
      shown += fmt::format("{}={} ", name, value);
    }
    SCOPED_TRACE(shown);
    // The whole changed set must match, so a switch that also moves some other key fails.
    EXPECT_EQ(changed_keys(before, snapshot_json()), c.changed);
  }
  // Nothing was cached: with every switch unset again the snapshot is as before.
  EXPECT_EQ(snapshot_json(), before);
}

// An empty value turns the mode on but gives neither running nor a folder. A named value, spaces
// included, gives all three.
TEST(SelfTestSwitches, PresentAndGivenReadings) {
  const NoSwitches none;
  EXPECT_FALSE(self_test_mode());
  EXPECT_FALSE(self_test_running());
  EXPECT_EQ(self_test_folder(), std::nullopt);
  {
    const test::ScopedVariable empty("MORVA_AUTOTEST", "");
    EXPECT_TRUE(self_test_mode());
    EXPECT_FALSE(self_test_running());
    EXPECT_EQ(self_test_folder(), std::nullopt);
  }
  {
    const test::ScopedVariable named("MORVA_AUTOTEST", "/tmp/self test");
    EXPECT_TRUE(self_test_mode());
    EXPECT_TRUE(self_test_running());
    EXPECT_EQ(self_test_folder(), std::filesystem::path("/tmp/self test"));
  }
  // Every piece is blank, so the list is empty.
  EXPECT_EQ(switch_list(",,"), std::vector<std::string>{});
  // The non-breaking space and the tab are trimmed as whitespace.
  EXPECT_EQ(switch_list("\u00a0flac\t"), std::vector<std::string>{"flac"});
}

}  // namespace
}  // namespace morva
