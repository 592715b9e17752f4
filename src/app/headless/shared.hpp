#pragma once
// What the two headless runs (export and release) share: the flags both read, how they read numbers and
// lists, the target mode their reference flags give, and how they print. Every progress line goes to
// standard output whole and is flushed at once, so a pipe or a file sees each line as the step ends and
// in order with the one error line on standard error.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/deliveries.hpp"
#include "app/engine/rows.hpp"
#include "app/engine/targets.hpp"
#include "app/jobs/export_folder.hpp"
#include "core/analysis/analysis.hpp"
#include "io/decode.hpp"

namespace morva {

inline constexpr std::string_view kReferenceModeNeedsReference = "--reference-mode needs --reference";
inline constexpr std::string_view kAmountNeedsReference =
    "--amount needs --reference: it scales the match toward the reference's spectrum";

// The reference track once read: its path as given and its measurement.
struct HeadlessReference {
  std::filesystem::path path;
  Analysis analysis;
};

// The choices both runs read from their flags, at their values before any flag.
struct SharedChoices {
  Profile profile = Profile::Streaming;
  // As given: read only once every flag and every input has been checked.
  std::optional<std::filesystem::path> reference;
  bool reference_mode = false;
  std::optional<double> amount;  // a fraction: the percentage given, over 100
  std::vector<Row> rows = default_rows();
  std::vector<Container> containers = default_containers();
  bool mp3 = false;
};

// The arguments of a run, read left to right.
struct FlagCursor {
  std::span<const std::string> args;
  std::size_t next = 0;

  bool done() const { return next >= args.size(); }
  const std::string& take() { return args[next++]; }
  // The argument after `flag`, whatever it looks like; "{flag} needs a value" when there is none.
  std::expected<std::string, std::string> value_of(std::string_view flag);
};

// Reads `flag` (already taken from the cursor) when it is one of the flags both runs share, with its value,
// into `choices`. Answers false, having read nothing more, for any other flag; the flag's refusal otherwise.
// "--reference" only names its file: a mistyped flag or an unreadable input after it is told at once, not
// after the reference's audio has been read.
std::expected<bool, std::string> read_shared_flag(std::string_view flag, FlagCursor& cursor, SharedChoices& choices);

// The reference read and measured, once the run's checks have passed, holding no more than `allowance` lets
// it: analyse_reference's sentence, or "{name}: out of memory: …" when the system gives less than it said.
std::expected<Analysis, std::string> measure_reference(const std::filesystem::path& reference, std::string_view name,
                                                       const FrameAllowance& allowance);

// A decimal floating-point number, the whole text ("1", "-0.5", "+2", ".5", "1e-3"). An empty text is
// "cannot parse float from empty string"; anything else that is not a finite number (blanks, hexadecimal,
// "inf", "nan", a value beyond the double range) is "invalid float literal".
std::expected<double, std::string> parse_float_value(std::string_view text);
// "--amount"'s percentage as a fraction: from 0 to 100, else "--amount expects 0 to 100, got {}".
std::expected<double, std::string> parse_amount_percent(std::string_view text);
// Comma-separated words, each read whole (an empty piece too): the first refusal is the answer.
std::expected<std::vector<Row>, std::string> parse_row_list(std::string_view text);
std::expected<std::vector<Container>, std::string> parse_container_list(std::string_view text);

// The target mode the reference flags give: with a reference, "reference" with "--reference-mode", else
// "profile+reference"; without one, "profile", and "--reference-mode" alone is refused.
std::expected<TargetMode, std::string> headless_target_choice(bool has_reference, bool reference_mode);

// The files a run reads: its inputs, then the reference when there is one.
std::vector<ReadFile> read_files(std::span<const std::string> inputs, const SharedChoices& choices);

// Seconds on the monotonic clock since `began`.
double seconds_since(std::chrono::steady_clock::time_point began);

// The usage text of the headless command line, without a final line feed.
std::string_view headless_usage();
// "unknown flag {}\n{usage}".
std::string unknown_flag_error(std::string_view flag);

// A run, or a track of a release, that writes no file has failed: "{name}: no file was written", with the
// first note on what was not made.
std::expected<void, std::string> check_files_written(std::string_view name, const DeliveryReport& report);

// `text` and a line feed on standard output in one write, flushed.
void print_line(std::string_view text);
// Each line with its line feed, all in one write, flushed: a track's lines stay together.
void print_lines(std::span<const std::string> lines);
// `text` and a line feed on standard error in one write, flushed.
void print_error_line(std::string_view text);
// The delivery writer's progress as the runs print it: "  wrote {}" when a file or the cover has been
// written, nothing for the other messages.
void print_headless_written(const DeliveryProgress& progress);

}  // namespace morva
