/*
 * Decides from a file's first bytes whether it may join the list, and turns read errors into short
 * phrases for the user. probe_file opens the file, reads a fixed-size head (past one leading ID3v2
 * tag), and classifies the content. It accepts only WAV, AIFF or FLAC content whose extension's
 * reader takes that container; anything else gets a ProbeRefusal holding the user's words and a
 * log detail. read_error_words and changed_since_analysis classify error text by phrase search.
 * kCouldNotRead and kChangedFile are the shared phrases that probe_refusal_text and
 * is_changed_file_words compare against.
 */
#include "app/engine/probe.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "io/decode.hpp"
#include "io/formats.hpp"

namespace morva {
namespace {

// probe_refusal_text compares refusal words against this by value, and only these words get the
// detail appended.
constexpr std::string_view kCouldNotRead = "the file could not be read";
// A file that still reads but is no longer the one mastered: its master and analysis belong to another file, so
// the way out is a fresh entry in the list.
constexpr std::string_view kChangedFile = "the file changed since it was analysed: remove it and add it again";
// Error text is searched for this substring rather than the whole sentence, so any error
// containing it counts as a changed file.
constexpr std::string_view kChangedPhrase = "since it was analysed";

struct KindWords {
  std::string_view article_and_name;
  std::string_view extension;
};

// Anything other than Wav, Aiff or Flac gets the MP3 words. probe_file calls this only after
// refusing Mp3 and NotAudio.
KindWords words_of(ContentKind kind) {
  switch (kind) {
    case ContentKind::Wav:
      return {"a WAV", "wav"};
    case ContentKind::Aiff:
      return {"an AIFF", "aiff"};
    case ContentKind::Flac:
      return {"a FLAC", "flac"};
    default:
      return {"an MP3", "mp3"};
  }
}

ProbeRefusal unreadable(std::string detail) { return ProbeRefusal{std::string(kCouldNotRead), std::move(detail)}; }

// Reads up to kHeadBytes from offset, and the vector shrinks to what was read, so a short file
// gives a shorter head.
std::expected<std::vector<unsigned char>, std::string> read_head(const RegularFile& file, std::uint64_t offset) {
  std::vector<unsigned char> head(kHeadBytes);
  const auto got = file.read_at(offset, head);
  if (!got) return std::unexpected(got.error());
  head.resize(*got);
  return head;
}

std::string shown_as_text(const std::vector<unsigned char>& head) {
  std::string text;
  // Bytes 32–126 are kept and every other byte shows as '.', so the log detail stays one printable
  // line.
  for (unsigned char b : head) text.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
  return text;
}

// Anything that is neither Wav nor Aiff maps to Flac. The callers here pass only the three audio
// kinds.
Container container_of(ContentKind kind) {
  return kind == ContentKind::Wav ? Container::Wav : kind == ContentKind::Aiff ? Container::Aiff : Container::Flac;
}

}  // namespace

const std::array<std::string_view, 5>& audio_extensions() {
  // Built once from the extension field of kInputExtensions. The return type fixes five entries,
  // so a table of another size would not compile.
  static constexpr std::array<std::string_view, 5> kExtensions = [] {
    std::array<std::string_view, kInputExtensions.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kInputExtensions[i].extension;
    return names;
  }();
  return kExtensions;
}

std::optional<std::vector<Container>> container_for_extension(const std::filesystem::path& path) {
  const std::optional<std::string> extension = file_extension(path);
  if (!extension) return std::nullopt;
  // The extension is lowercased first, so ".WAV" and ".wav" find the same reader.
  const std::optional<InputReader> reader = reader_for_extension(to_lower_ascii(*extension));
  if (!reader) return std::nullopt;
  std::vector<Container> accepted;
  // The list may be empty, and has_audio_extension still treats that as a known extension.
  for (ContentKind kind : {ContentKind::Wav, ContentKind::Aiff, ContentKind::Flac})
    if (reader_accepts(*reader, kind)) accepted.push_back(container_of(kind));
  return accepted;
}

bool has_audio_extension(const std::filesystem::path& path) { return container_for_extension(path).has_value(); }

std::expected<Container, ProbeRefusal> probe_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) {
    const OpenFailure& failure = file.error();
    if (failure.step == OpenFailure::Step::Open)
      return std::unexpected(unreadable(fmt::format("cannot open: {}", std::strerror(failure.error))));
    if (failure.step == OpenFailure::Step::Stat)
      return std::unexpected(unreadable(fmt::format("cannot stat: {}", std::strerror(failure.error))));
    // Any failing step other than Open or Stat is reported as not a file.
    return std::unexpected(unreadable("not a file"));
  }
  const std::uint64_t size = file->size();
  // An empty file is refused before any read, with its own words rather than kCouldNotRead.
  if (size == 0) return std::unexpected(ProbeRefusal{"the file is empty", "0 bytes"});

  auto head = read_head(*file, 0);
  if (!head) return std::unexpected(unreadable(fmt::format("cannot read the head: {}", head.error())));
  std::uint64_t offset = 0;
  // When the head starts with an ID3v2 tag, it is read again from the offset the tag gives; a
  // second tag after it is not skipped.
  if (const auto tagged = id3v2_audio_offset(*head)) {  // only one tag is skipped
    offset = *tagged;
    head = read_head(*file, offset);
    if (!head) return std::unexpected(unreadable(fmt::format("cannot read the head: {}", head.error())));
  }
  std::string detail = fmt::format("{} bytes; at byte {}: «{}»", size, offset, shown_as_text(*head));

  const ContentKind kind = content_kind(*head);
  // MP3 content is refused whatever its extension.
  if (kind == ContentKind::Mp3)
    return std::unexpected(ProbeRefusal{"an MP3 file: Brindlow reads WAV, AIFF and FLAC", std::move(detail)});
  if (kind == ContentKind::NotAudio) return std::unexpected(ProbeRefusal{"not an audio file", std::move(detail)});

  const Container container = container_of(kind);
  const auto accepted = container_for_extension(path);
  // The file is accepted only when its extension's reader takes the detected container. An unknown
  // extension gives no list and falls through to the rename advice.
  if (accepted && std::find(accepted->begin(), accepted->end(), container) != accepted->end()) return container;

  const std::optional<std::string> extension = file_extension(path);
  // A WAV named song.flac gets "a WAV file with a .flac name — rename it .wav".
  const std::string named = extension && !extension->empty() ? fmt::format("with a .{} name", *extension)
                                                             : std::string("with no ending to its name");
  const KindWords words = words_of(kind);
  return std::unexpected(ProbeRefusal{
      fmt::format("{} file {} — rename it .{}", words.article_and_name, named, words.extension), std::move(detail)});
}

std::string probe_refusal_text(const ProbeRefusal& refusal) {
  // Only the could-not-read words get the detail, since they alone cover several different causes.
  if (refusal.words != kCouldNotRead) return refusal.words;
  return fmt::format("{} ({})", refusal.words, refusal.detail);
}

std::expected<Container, std::string> probe_named_file(const std::filesystem::path& path, std::string_view name) {
  auto probed = probe_file(path);
  if (!probed) return std::unexpected(fmt::format("cannot read {}: {}", name, probe_refusal_text(probed.error())));
  return *probed;
}

std::string read_error_words(std::string_view error, const std::filesystem::path& path) {
  std::string text(error);
  const std::string shown = path.string();
  // Every occurrence of the path is cut out, so words inside a file name cannot match a phrase. An
  // empty path would make find return the same position forever, hence the guard.
  if (!shown.empty())
    for (auto at = text.find(shown); at != std::string::npos; at = text.find(shown, at)) text.erase(at, shown.size());
  // The text is lowercased so that the lowercase phrases match whatever capitalisation the reader
  // used.
  text = to_lower_ascii(text);
  const auto contains_any = [&](std::initializer_list<std::string_view> phrases) {
    for (std::string_view phrase : phrases)
      if (text.find(phrase) != std::string::npos) return true;
    return false;
  };
  // The checks run in order: truncation phrases win over format phrases, which win over the two
  // changed-file phrases. Text that matches none falls back to kCouldNotRead.
  if (contains_any({"(truncated?)", "not all there", "failed to read enough bytes", "failed to fill whole buffer",
                    "unexpected end", "end of stream", "unexpected end of file", "buffer underrun", "out of bounds"}))
    return "the file is damaged or cut short";
  if (contains_any({"no riff tag", "no wave tag", "ill-formed", "is not a format morva reads",
                    "no suitable format reader", "unsupported", "not a wave file", "malformed stream"}))
    return "not an audio file";
  // The engine's refusals of a file read again after its analysis, whether its shape or only its identity
  // changed: the file is readable, it is just no longer the one that was mastered.
  if (contains_any({kChangedPhrase})) return std::string(kChangedFile);
  // The reader's refusal of a file written to while it read it: readable, and worth reading again once the
  // writing is done.
  if (contains_any({kChangedWhileRead})) return std::string(kChangedWhileRead);
  return std::string(kCouldNotRead);
}

bool changed_since_analysis(std::string_view error) {
  // The match ignores case, as in read_error_words.
  return to_lower_ascii(std::string(error)).find(kChangedPhrase) != std::string::npos;
}

// An exact comparison with the row words that read_error_words returns for a changed file.
bool is_changed_file_words(std::string_view words) { return words == kChangedFile; }

}  // namespace morva
