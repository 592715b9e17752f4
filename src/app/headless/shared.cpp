/*
 * Reads and checks the flags the headless export and release runs share, parses numbers and comma
 * lists strictly, measures the reference under a memory allowance, and prints the runs' lines.
 * read_shared_flag takes a flag's value from the FlagCursor, hands it to the matching parser and
 * stores the result in SharedChoices. Every printed line goes through write_text, which does one
 * write and one flush per call. Once standard output's reader is gone, a shared atomic flag makes
 * later standard output writes skip, while standard error still gets its lines.
 */
#include "app/headless/shared.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <variant>

#include <fmt/format.h>

#include "app/engine/tracks.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/jobs/worker.hpp"
#include "app/state/state.hpp"
#include "core/chain/plan.hpp"

namespace morva {
namespace {

// The inclusive upper bound for --amount; kPercent then turns the percentage into a fraction, so
// 50 becomes 0.5.
constexpr double kAmountMaxPercent = 100.0;
constexpr double kPercent = 100.0;

// The only two refusals parse_float_value gives: the first for an empty text, the second for every
// other text it rejects.
constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
constexpr std::string_view kInvalidFloat = "invalid float literal";

// The lines with leading blanks begin with exactly ten of them.
constexpr std::string_view kUsage =
    "morva-app --headless export <input> <dir> [--profile <streaming|club|vinyl>]\n"
    "          [--reference <file> [--reference-mode]] [--amount <0-100>]\n"
    "          [--loudness <LUFS>] [--low <dB>] [--mid <dB>] [--high <dB>]\n"
    "          [--rows 16-44.1,24-44.1,24-48] [--containers wav,aiff,flac] [--mp3] [--verify]\n"
    "\n"
    "The same load \u2192 analyse \u2192 (replan \u2192 refine) \u2192 export the window runs, with\n"
    "its progress lines on stdout. --verify also runs the preview-equals-export\n"
    "check on the default selection and prints it.\n"
    "\n"
    "morva-app --headless release <dir> [--profile <p>] [--reference <file> [--reference-mode]]\n"
    "          [--amount <0-100>] [--rows ...] [--containers ...]\n"
    "          [--mp3] [--jobs <n>] -- <input> [<input> ...]\n"
    "\n"
    "The same add \u2192 analyse \u2192 scan \u2192 export a release runs, through the same\n"
    "`render_release_track` the export button calls. Prints the scan's sentence\n"
    "and each track's landing. A release of one writes no metadata at all; a\n"
    "release of more than one carries a track number.\n"
    "\n"
    "--reference alone is the profile + reference target; with\n"
    "--reference-mode it is the reference mode. --amount is the\n"
    "detailed match's amount, percent of the limited curve toward the\n"
    "reference's spectrum (the window's fifth control); it needs --reference.";

// Compares against the ASCII range directly, so no locale changes which characters count as
// digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from `at`; answers whether there was at least one.
bool skip_digits(std::string_view text, std::size_t& at) {
  // Kept so the caller learns whether `at` moved past at least one digit.
  const std::size_t from = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  return at > from;
}

// sign? (digits ('.' digits?)? | '.' digits) ([eE] sign? digits)?, the whole text.
bool is_decimal_literal(std::string_view text) {
  // Traced on "1e-3": there is no sign and one whole digit, so `at` is 1; 'e' moves it to 2, '-'
  // to 3 and the digit to 4, which equals the size.
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const bool whole = skip_digits(text, at);
  bool fraction = false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    fraction = skip_digits(text, at);
  }
  // The mantissa needs a digit on at least one side of the point: "", "+" and "." are refused,
  // while "1." and ".5" pass.
  if (!whole && !fraction) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    // An exponent marker needs digits after it, so "1e" and "1e+" are refused rather than read as
    // 1.
    if (!skip_digits(text, at)) return false;
  }
  // Anything left over, such as a blank, "x" or "0x1", refuses the whole text.
  return at == text.size();
}

template <typename T, typename Parse>
std::expected<std::vector<T>, std::string> parse_list(std::string_view text, Parse parse) {
  std::vector<T> list;
  for (std::size_t from = 0;;) {
    const std::size_t comma = text.find(',', from);
    // For "wav,flac" the first piece runs from 0 to the comma at 3, giving "wav"; the second has
    // no comma after it and runs to the end. "wav," ends with an empty piece, and that piece is
    // parsed too.
    const std::string_view piece = text.substr(from, comma == text.npos ? text.npos : comma - from);
    auto item = parse(piece);
    if (!item) return std::unexpected(std::move(item.error()));
    // Named twice, written once: a second naming would only write the same files over again.
    if (std::find(list.begin(), list.end(), *item) == list.end()) list.push_back(*item);
    if (comma == text.npos) return list;
    from = comma + 1;
  }
}

// Set once standard output's reader has gone (`| head -1`): the lines are only the run's report, so the run
// goes on without them, to the same files and exit code it would have had.
std::atomic<bool> g_stdout_closed{false};

// One write per call, flushed: lines printed from several threads never mix.
void write_text(std::FILE* stream, std::string_view text) {
  const bool to_stdout = stream == stdout;
  // Relaxed order is enough because the flag guards no other data.
  if (to_stdout && g_stdout_closed.load(std::memory_order_relaxed)) return;
  // A short write and a failed flush both count as not written; only EPIPE on standard output sets
  // the flag, and any other failure is left for the next call to meet again.
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
  if (!written && to_stdout && errno == EPIPE) g_stdout_closed.store(true, std::memory_order_relaxed);
}

void write_line(std::FILE* stream, std::string_view text) {
  std::string line;
  // The line feed is added to the same buffer so that write_text covers text and feed in one
  // write.
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_text(stream, line);
}

}  // namespace

std::expected<std::string, std::string> FlagCursor::value_of(std::string_view flag) {
  // Whatever comes next is taken, so "--profile --mp3" makes "--mp3" the profile and leaves its
  // refusal to parse_profile.
  if (done()) return std::unexpected(fmt::format("{} needs a value", flag));
  return take();
}

std::expected<bool, std::string> read_shared_flag(std::string_view flag, FlagCursor& cursor, SharedChoices& choices) {
  if (flag == "--reference-mode") {
    choices.reference_mode = true;
    return true;
  }
  if (flag == "--mp3") {
    choices.mp3 = true;
    return true;
  }
  // An unshared flag returns before value_of runs, so the cursor stays put for the caller's own
  // flags.
  if (flag != "--profile" && flag != "--reference" && flag != "--amount" && flag != "--rows" &&
      flag != "--containers") {
    return false;
  }
  // A repeated flag overwrites the earlier one: "--profile club --profile vinyl" ends as vinyl,
  // and a second --rows replaces the first list whole rather than merging with it.
  auto value = cursor.value_of(flag);
  if (!value) return std::unexpected(std::move(value.error()));
  if (flag == "--profile") {
    auto profile = parse_profile(*value);
    if (!profile) return std::unexpected(std::move(profile.error()));
    choices.profile = *profile;
  } else if (flag == "--reference") {
    choices.reference = std::filesystem::path(*value);
  } else if (flag == "--amount") {
    auto amount = parse_amount_percent(*value);
    if (!amount) return std::unexpected(std::move(amount.error()));
    choices.amount = *amount;
  } else if (flag == "--rows") {
    auto rows = parse_row_list(*value);
    if (!rows) return std::unexpected(std::move(rows.error()));
    choices.rows = std::move(*rows);
  } else {
    auto containers = parse_container_list(*value);
    if (!containers) return std::unexpected(std::move(containers.error()));
    choices.containers = std::move(*containers);
  }
  return true;
}

std::expected<Analysis, std::string> measure_reference(const std::filesystem::path& reference, std::string_view name,
                                                       const FrameAllowance& allowance) {
  try {
    return analyse_reference(reference, app_executor(), allowance);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("{}: {}", name, kOutOfMemory));
  }
}

std::expected<double, std::string> parse_float_value(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(kEmptyFloat));
  if (!is_decimal_literal(text)) return std::unexpected(std::string(kInvalidFloat));
  // The grammar above is a subset of strtod's, so the whole text is read; an overflow comes back infinite.
  const std::string copy(text);
  const double value = std::strtod(copy.c_str(), nullptr);
  // "1e999" overflows to infinity and is refused; "1e-999" underflows to a finite value and is
  // accepted.
  if (!std::isfinite(value)) return std::unexpected(std::string(kInvalidFloat));
  return value;
}

std::expected<double, std::string> parse_amount_percent(std::string_view text) {
  auto percent = parse_float_value(text);
  if (!percent) return percent;
  // The negated form also refuses NaN. Traced: "100" gives 1.0, "0" gives 0.0, and "100.5" is
  // refused with its value in the message.
  if (!(*percent >= 0.0 && *percent <= kAmountMaxPercent)) {
    return std::unexpected(fmt::format("--amount expects 0 to 100, got {}", shortest_decimal(*percent)));
  }
  return *percent / kPercent;
}

std::expected<std::vector<Row>, std::string> parse_row_list(std::string_view text) {
  return parse_list<Row>(text, parse_row);
}

std::expected<std::vector<Container>, std::string> parse_container_list(std::string_view text) {
  return parse_list<Container>(text, parse_container);
}

std::expected<TargetMode, std::string> headless_target_choice(bool has_reference, bool reference_mode) {
  // A reference decides the mode by itself; reference_mode only picks between its two modes.
  if (has_reference) return reference_mode ? TargetMode::Reference : TargetMode::ProfileAndReference;
  if (reference_mode) return std::unexpected(std::string(kReferenceModeNeedsReference));
  return TargetMode::Profile;
}

std::vector<ReadFile> read_files(std::span<const std::string> inputs, const SharedChoices& choices) {
  std::vector<ReadFile> files;
  // One slot more than the inputs covers the reference, which is appended after them.
  files.reserve(inputs.size() + 1);
  for (const std::string& input : inputs) files.push_back(ReadFile{input, kInputRole});
  if (choices.reference) files.push_back(ReadFile{*choices.reference, kReferenceRole});
  return files;
}

double seconds_since(std::chrono::steady_clock::time_point began) {
  return seconds_between(began, std::chrono::steady_clock::now());
}

std::string_view headless_usage() { return kUsage; }

std::string unknown_flag_error(std::string_view flag) { return fmt::format("unknown flag {}\n{}", flag, kUsage); }

std::expected<void, std::string> check_files_written(std::string_view name, const DeliveryReport& report) {
  // A report counts as written when it lists any file or when its mp3 field is set; a failure
  // quotes only the first note.
  if (!report.written.empty() || report.mp3) return {};
  return std::unexpected(fmt::format("{}: no file was written{}", name,
                                     report.notes.empty() ? std::string() : fmt::format(": {}", report.notes.front())));
}

void print_line(std::string_view text) { write_line(stdout, text); }

void print_lines(std::span<const std::string> lines) {
  // All the lines go into one buffer so that another thread's line cannot land between them; an
  // empty span writes nothing but still flushes.
  std::string text;
  for (const std::string& line : lines) {
    text.append(line);
    text.push_back('\n');
  }
  write_text(stdout, text);
}

void print_error_line(std::string_view text) { write_line(stderr, text); }

void print_headless_written(const DeliveryProgress& progress) {
  // File or cover messages that are not done, and every other progress kind, print nothing.
  if (const auto* file = std::get_if<DeliveryFile>(&progress)) {
    if (file->done) print_line(fmt::format("  wrote {}", file->name));
  } else if (const auto* cover = std::get_if<DeliveryCover>(&progress)) {
    if (cover->done) print_line(fmt::format("  wrote {}", cover->name));
  }
}

}  // namespace morva
