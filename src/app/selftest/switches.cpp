/*
 * Reads the self-test's environment switches afresh at every call, through `variable_present`,
 * `variable_given` and `variable_not_empty`, at three strengths. Present turns the mode on, given
 * supplies the self-test folder, and not empty is what `self_test_running` asks.
 * `self_test_switches` hands lower layers the functions themselves, so those layers reread the
 * environment each time they call. `fill_self_test_keys` copies every switch into a `Readout` as
 * it stands at that moment.
 */
#include "app/selftest/switches.hpp"

#include <system_error>

#include "app/engine/text.hpp"
#include "app/jobs/worker.hpp"
#include "app/state/readout.hpp"

namespace morva {
namespace {

// Only whether the flag is given matters; its value is never looked at.
bool given_flag(const char* name) { return variable_given(name).has_value(); }

// The size in bytes of the file a switch names; none when the switch is not given or the size cannot be read.
std::optional<std::uint64_t> file_bytes(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(*path, error);
  // A missing or unreadable file yields none rather than an error.
  if (error) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace

// If MORVA_AUTOTEST is set but empty, `self_test_mode` is true while this is false.
bool self_test_running() { return variable_not_empty(kSelfTestVariable); }

bool self_test_mode() { return variable_present(kSelfTestVariable); }

// Both conditions are read at the moment of the call.
bool self_test_skips_probe_now() { return self_test_running() && variable_given(kSelfTestUnflagVariable).has_value(); }

SelfTestSwitches self_test_switches() {
  // These are function references, not stored results, so every later call reads the environment
  // again.
  return SelfTestSwitches{
      .mode = self_test_mode, .probe_skipped = self_test_skips_probe_now, .fill_readout_keys = fill_self_test_keys};
}

std::optional<std::filesystem::path> self_test_folder() {
  if (auto folder = variable_given(kSelfTestVariable)) return std::filesystem::path(*folder);
  return std::nullopt;
}

std::vector<std::string> switch_list(std::string_view value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    // When no comma remains, `comma - start` is huge and `substr` stops at the end. For example, "
    // a, ,b ," gives {"a", "b"}: the blank middle piece and the empty tail are dropped.
    const std::string_view piece = trim_white_space(value.substr(start, comma - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

void fill_self_test_keys(Readout& r) {
  r.autotest = self_test_mode();
  r.autotest_dir = variable_given(kSelfTestVariable);
  r.autotest_reference = variable_given("MORVA_AUTOTEST_REFERENCE");
  r.autotest_reference_loud = variable_given("MORVA_AUTOTEST_REFERENCE_LOUD");
  r.autotest_album = variable_given("MORVA_AUTOTEST_ALBUM");
  r.autotest_album_out = variable_given(kSelfTestAlbumOutVariable);
  r.autotest_album_flac = variable_given("MORVA_AUTOTEST_ALBUM_FLAC");
  r.autotest_album_long = variable_given("MORVA_AUTOTEST_ALBUM_LONG");
  r.autotest_clips = variable_given("MORVA_AUTOTEST_CLIPS");
  r.autotest_short = variable_given("MORVA_AUTOTEST_SHORT");
  r.autotest_folder = variable_given("MORVA_AUTOTEST_FOLDER");
  r.autotest_bad = variable_given("MORVA_AUTOTEST_BAD");
  r.autotest_cover = variable_given("MORVA_AUTOTEST_COVER");
  // This is derived from the cover path just read, and is none when no cover is given or its size
  // cannot be read.
  r.autotest_cover_bytes = file_bytes(r.autotest_cover);
  r.autotest_cover_wide = variable_given("MORVA_AUTOTEST_COVER_WIDE");
  r.autotest_16bit = variable_given("MORVA_AUTOTEST_16BIT");
  r.autotest_force_fail = given_flag("MORVA_AUTOTEST_FORCE_FAIL");
  r.autotest_match_only = given_flag("MORVA_AUTOTEST_MATCH_ONLY");
  r.autotest_panic = variable_given(kPanicThreadVariable);
  r.autotest_close_main = given_flag(kSelfTestCloseMainVariable);
  r.autotest_sound_only = given_flag("MORVA_AUTOTEST_SOUND_ONLY");
  r.autotest_release_only = given_flag("MORVA_AUTOTEST_RELEASE_ONLY");
  r.autotest_list = variable_given("MORVA_AUTOTEST_LIST");
  const std::optional<std::string> skip = variable_given("MORVA_AUTOTEST_SKIP");
  // An absent skip switch gives an empty list.
  r.autotest_skip = skip ? switch_list(*skip) : std::vector<std::string>{};
  r.autotest_force_invalid = given_flag("MORVA_AUTOTEST_FORCE_INVALID");
  r.autotest_probe = variable_given("MORVA_AUTOTEST_PROBE");
  r.autotest_probe_only = given_flag("MORVA_AUTOTEST_PROBE_ONLY");
  r.autotest_broken = variable_given("MORVA_AUTOTEST_BROKEN");
  // The unflag switch counts only with a self-test folder named too, as the add reads it.
  r.autotest_unflag = variable_not_empty(kSelfTestVariable) && given_flag(kSelfTestUnflagVariable);
}

}  // namespace morva
