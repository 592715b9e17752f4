#pragma once
// The self-test's environment switches, read at every call through the program's one environment reader:
// nothing caches them, so a test (or the self-test itself) may change one between two reads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/environment.hpp"
#include "app/state/self_test_switches.hpp"

namespace morva {

struct Readout;

// The mode itself: present turns it on; given, its value is the self-test folder.
inline constexpr const char* kSelfTestVariable = "MORVA_AUTOTEST";
inline constexpr const char* kSelfTestUnflagVariable = "MORVA_AUTOTEST_UNFLAG";
inline constexpr const char* kSelfTestCloseMainVariable = "MORVA_AUTOTEST_CLOSE_MAIN";
inline constexpr const char* kSelfTestAlbumOutVariable = "MORVA_AUTOTEST_ALBUM_OUT";
inline constexpr const char* kSelfTestShotsVariable = "MORVA_AUTOTEST_SHOTS";

// MORVA_AUTOTEST set and not empty: what the add's probe switch tests.
bool self_test_running();
// MORVA_AUTOTEST present: the self-test mode is on (the small windows placed over the main one, no outside
// program started for a folder or a link, the self-test commands answering).
bool self_test_mode();
// MORVA_AUTOTEST given: the self-test folder.
std::optional<std::filesystem::path> self_test_folder();

// A list switch's value cut at every comma, each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> switch_list(std::string_view value);

// Every self-test key of the snapshot, from the environment as it is now.
void fill_self_test_keys(Readout& readout);

// MORVA_AUTOTEST set and not empty and MORVA_AUTOTEST_UNFLAG given: an add keeps every file without probing.
bool self_test_skips_probe_now();

// The switches as the layers below the self-test ask for them, for the program to hand in at its start.
SelfTestSwitches self_test_switches();

}  // namespace morva
