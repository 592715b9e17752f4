#include "app/engine/names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "app/engine/text.hpp"
#include "io/formats.hpp"

namespace morva {
namespace {

// Characters no common file system takes in a name.
constexpr std::string_view kForbiddenChars = "\"*/:<>?\\|";
constexpr char kForbiddenReplacement = '-';

// C0 controls, DEL and the C1 controls.
constexpr char32_t kFirstPrintable = 0x20;
constexpr char32_t kFirstHighControl = 0x7F;
constexpr char32_t kLastHighControl = 0x9F;

struct ScalarRange {
  char32_t first;
  char32_t last;
};
// Zero-width characters and the bidirectional embeddings, overrides, isolates and invisible operators:
// they make the name on screen differ from the name on disk.
constexpr std::array<ScalarRange, 5> kInvisibleRanges = {{
    {0x200B, 0x200F},
    {0x202A, 0x202E},
    {0x2060, 0x2064},
    {0x2066, 0x2069},
    {0xFEFF, 0xFEFF},
}};

constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

// Tried in this order: each longer phrase before the shorter ones it contains.
constexpr std::array<std::string_view, 8> kProductionPhrases = {
    "un-mastered copy", "unmastered copy", "premaster copy", "pre-master copy",
    "un-mastered",      "unmastered",      "pre-master",     "premaster",
};

struct Replacement {
  std::string_view find;
  std::string_view with;
};
// Empty brackets and doubled separators left behind by the removed phrases.
constexpr std::array<Replacement, 8> kTitleTidying = {{
    {"[]", ""},
    {"()", ""},
    {"[ ]", ""},
    {"( )", ""},
    {"__", "_"},
    {"--", "-"},
    {" - -", " -"},
    {"  ", " "},
}};
constexpr int kTidyingRounds = 3;

// Blank, '-' and '_' separate the words of a title.
constexpr std::string_view kWordSeparators = " -_";
// The word a master's file stem ends in.
constexpr std::string_view kMasterWord = "master";
// What may stand between a track number and its title; the en dash U+2013 as well.
constexpr std::string_view kTrackNumberSeparators = " -._";
constexpr char32_t kEnDash = 0x2013;
constexpr std::size_t kMaxTrackNumberDigits = 2;

bool is_one_of(char32_t c, std::string_view ascii_chars) {
  return c < 0x80 && ascii_chars.find(static_cast<char>(c)) != ascii_chars.npos;
}

bool is_forbidden_char(char32_t c) { return is_one_of(c, kForbiddenChars); }

bool is_track_number_separator(char32_t c) { return c == kEnDash || is_one_of(c, kTrackNumberSeparators); }

bool is_control_char(char32_t c) { return c < kFirstPrintable || (c >= kFirstHighControl && c <= kLastHighControl); }

bool is_invisible_char(char32_t c) {
  return std::any_of(kInvisibleRanges.begin(), kInvisibleRanges.end(),
                     [c](const ScalarRange& range) { return c >= range.first && c <= range.last; });
}

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string replace_every(std::string_view text, std::string_view find, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found = text.find(find); found != text.npos; found = text.find(find, at)) {
    out.append(text.substr(at, found - at));
    out.append(with);
    at = found + find.size();
  }
  out.append(text.substr(at));
  return out;
}

std::string_view strip_chars(std::string_view text, std::string_view chars) {
  const std::size_t begin = text.find_first_not_of(chars);
  if (begin == text.npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

// The longest prefix of at most `limit` bytes that ends on a whole character (a malformed byte counts as one).
std::string_view cut_to_bytes(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length = decode_scalar(text, end).length;
    if (end + length > limit) break;
    end += length;
  }
  return text.substr(0, end);
}

// The name before its first '.'.
std::string_view name_before_dot(std::string_view name) { return name.substr(0, name.find('.')); }

std::string unicode_label(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

// Trims white space, strips trailing dots and trims again: names ending in a dot or a blank are not usable
// on Windows.
std::string_view trim_trailing_dots(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return trim_white_space(text);
}

// Appends '_' to the reserved name before the first dot: "con" gives "con_", "aux.mix" gives "aux_.mix".
std::string unreserve(std::string_view text) {
  // A cut stem can be kMaxStemBytes long already, and the '_' would take it one byte past the limit. Whole
  // characters come off its end first: the reserved part before the dot is at most four bytes, so only the
  // text after the dot gets shorter, and the next round trims any white space or dot this leaves at the end.
  if (text.size() + 1 > kMaxStemBytes) text = cut_to_bytes(text, kMaxStemBytes - 1);
  const std::size_t dot = text.find('.');
  if (dot == text.npos) return fmt::format("{}_", text);
  return fmt::format("{}_.{}", text.substr(0, dot), text.substr(dot + 1));
}

// One round of the repairs at the end of a stem.
std::string stem_round(std::string_view stem) {
  std::string text(trim_trailing_dots(stem));
  if (text.empty()) text = kFallbackName;
  if (is_reserved_name(text)) text = unreserve(text);
  return text;
}

}  // namespace

std::string clean_title(std::string_view raw) {
  // Matching runs on an ASCII-lowered copy, so byte positions agree with the raw text.
  const std::string lower = to_lower_ascii(raw);
  std::string kept;
  kept.reserve(raw.size());
  std::size_t at = 0;
  while (at < raw.size()) {
    const bool word_start = at == 0 || !is_ascii_letter_or_digit(raw[at - 1]);
    const auto taken = std::find_if(kProductionPhrases.begin(), kProductionPhrases.end(), [&](std::string_view p) {
      const std::size_t end = at + p.size();
      return word_start && lower.compare(at, p.size(), p) == 0 &&
             (end >= raw.size() || !is_ascii_letter_or_digit(raw[end]));
    });
    if (taken != kProductionPhrases.end()) {
      at += taken->size();
      continue;
    }
    const std::size_t length = decode_scalar(raw, at).length;
    kept.append(raw.substr(at, length));
    at += length;
  }
  for (int round = 0; round < kTidyingRounds; ++round)
    for (const Replacement& r : kTitleTidying) kept = replace_every(kept, r.find, r.with);
  const std::string_view title = trim_white_space(strip_chars(trim_white_space(kept), kWordSeparators));
  return title.empty() ? std::string(kFallbackName) : std::string(title);
}

std::string master_file_stem(std::string_view raw) {
  std::string title = clean_title(raw);
  const std::size_t last_separator = title.find_last_of(kWordSeparators);
  const std::string_view last_word =
      last_separator == title.npos ? std::string_view(title) : std::string_view(title).substr(last_separator + 1);
  if (to_lower_ascii(last_word) != kMasterWord) title = fmt::format("{} {}", title, kMasterWord);
  return sanitise_stem(title);
}

std::string sanitise_stem(std::string_view stem) {
  const std::string replaced = replace_illegal_chars(stem);
  std::string text(cut_to_bytes(trim_white_space(replaced), kMaxStemBytes));
  // Three rounds settle every ordinary name, but dots and blanks alternating at the end (".. . . .") still
  // leave a dot after them, and the name can even come out as "." or "..", which would name the folder
  // itself or its parent. So the rounds go on until one changes nothing. That ends: a round only shortens
  // the text, except for the one "master" of an empty text and the one '_', after which the part before the
  // first dot ends in '_' and is never reserved again.
  for (std::string next = stem_round(text); next != text; next = stem_round(text)) text = std::move(next);
  return text;
}

std::string replace_illegal_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Scalar scalar = decode_scalar(text, at);
    if (is_forbidden_char(scalar.value)) {
      out.push_back(kForbiddenReplacement);
    } else if (!is_control_char(scalar.value) && !is_invisible_char(scalar.value)) {
      out.append(text.substr(at, scalar.length));
    }
    at += scalar.length;
  }
  return out;
}

bool is_reserved_name(std::string_view name) {
  const std::string device = to_lower_ascii(name_before_dot(name));
  return std::find(kReservedNames.begin(), kReservedNames.end(), device) != kReservedNames.end();
}

std::optional<char32_t> find_invisible_char(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Scalar scalar = decode_scalar(text, at);
    if (is_invisible_char(scalar.value)) return scalar.value;
    at += scalar.length;
  }
  return std::nullopt;
}

std::expected<void, std::string> check_file_name(std::string_view name) {
  if (name.empty()) return std::unexpected("the name is empty");
  if (trim_white_space(name) != name) return std::unexpected("the name begins or ends with a space");
  // Every forbidden character is looked for before any control character.
  if (const std::size_t at = name.find_first_of(kForbiddenChars); at != name.npos)
    return std::unexpected(fmt::format("`{}` cannot be in a file name", name[at]));
  for (std::size_t at = 0; at < name.size();) {
    const Utf8Scalar scalar = decode_scalar(name, at);
    if (is_control_char(scalar.value))
      return std::unexpected(
          fmt::format("a control character ({}) cannot be in a file name", unicode_label(scalar.value)));
    at += scalar.length;
  }
  if (name.back() == '.') return std::unexpected("a name cannot end with a dot");
  if (const auto invisible = find_invisible_char(name))
    return std::unexpected(
        fmt::format("an invisible character ({}) cannot be in a file name: the name you read would not be the name "
                    "on disk",
                    unicode_label(*invisible)));
  if (is_reserved_name(name))
    return std::unexpected(fmt::format("`{}` is a name Windows reserves", name_before_dot(name)));
  if (name.size() + kLongestSuffixBytes > kMaxFileNameBytes)
    return std::unexpected(fmt::format("too long: the longest file this writes would be {} bytes, the limit is {}",
                                       name.size() + kLongestSuffixBytes, kMaxFileNameBytes));
  return {};
}

std::string clean_release_name(std::string_view name) { return sanitise_stem(clean_title(name)); }

std::optional<std::string> strip_track_number(std::string_view title) {
  std::size_t digits = 0;
  while (digits < title.size() && is_ascii_digit(title[digits])) ++digits;
  if (digits == 0 || digits > kMaxTrackNumberDigits || digits == title.size()) return std::nullopt;
  const auto separator_at = [&](std::size_t at) -> std::size_t {  // its length, 0 when none starts here
    const Utf8Scalar scalar = decode_scalar(title, at);
    return is_track_number_separator(scalar.value) ? scalar.length : 0;
  };
  std::size_t at = digits;
  if (separator_at(at) == 0) return std::nullopt;
  while (at < title.size()) {
    const std::size_t length = separator_at(at);
    if (length == 0) break;
    at += length;
  }
  if (at == title.size()) return std::nullopt;
  return std::string(title.substr(at));
}

std::vector<std::string> suggest_titles(std::span<const std::string> titles) {
  std::vector<std::string> original(titles.begin(), titles.end());
  if (titles.size() < 2) return original;
  std::vector<std::string> stripped;
  stripped.reserve(titles.size());
  for (const std::string& title : titles) {
    auto rest = strip_track_number(title);
    if (!rest) return original;
    stripped.push_back(std::move(*rest));
  }
  return stripped;
}

}  // namespace morva
