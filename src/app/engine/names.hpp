#pragma once
// Titles, file stems and folder names made from the names users give their files, and the judgement of
// names a user types. Names the program makes are repaired silently (sanitise_stem); names the user types
// are refused with a sentence (check_file_name). Both share the character classes and the length limit,
// so a name check_file_name accepts passes sanitise_stem unchanged.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

// A stem is at most this many bytes of UTF-8.
inline constexpr std::size_t kMaxStemBytes = 242;
// The longest suffix a master's file name adds to its stem: a blank, the row word "24-44.1", a dot and a
// four-letter extension.
inline constexpr std::size_t kLongestSuffixBytes = 13;
// The longest file name (in bytes) the common file systems take.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// What a title or stem becomes when nothing is left of it.
inline constexpr std::string_view kFallbackName = "master";

// The title without the production phrases ("premaster", "unmastered copy", ...); never empty.
std::string clean_title(std::string_view raw);
// The file stem of a master for a title: the clean title ending in the word "master"; never empty.
std::string master_file_stem(std::string_view raw);
// A safe file stem: no forbidden, control or invisible character, at most kMaxStemBytes, no trailing dot or
// white space, not a reserved device name; never empty.
std::string sanitise_stem(std::string_view stem);
// Forbidden characters become '-'; control and invisible characters are dropped.
std::string replace_illegal_chars(std::string_view text);
// The part before the first '.' is a device name Windows reserves (CON, PRN, AUX, NUL, COM1-9, LPT1-9).
bool is_reserved_name(std::string_view name);
// The first zero-width or direction-control character's code point.
std::optional<char32_t> find_invisible_char(std::string_view text);
// Accepts a typed file or folder name, or refuses it with the sentence that says why.
std::expected<void, std::string> check_file_name(std::string_view name);
// The release folder's name from the release name (which is not blank).
std::string clean_release_name(std::string_view name);
// The title after a leading one- or two-digit track number and its separators.
std::optional<std::string> strip_track_number(std::string_view title);
// The titles without their track numbers when two or more are given and every one has a number; otherwise
// the titles unchanged.
std::vector<std::string> suggest_titles(std::span<const std::string> titles);

}  // namespace morva
