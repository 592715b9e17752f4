/*
 * Decides from a file's first bytes whether it is a WAV, AIFF or FLAC the decoder can take, and
 * turns failures into a short sentence plus a detail line. probe_file checks that the path is a
 * regular file, opens it without blocking and reads twelve bytes, again after one leading ID3v2
 * tag. It classifies them with kind_of, then checks that kind against what the extension accepts.
 * read_error_words maps a decoder's error text onto the same sentences.
 */
#include "app/probe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "io/decode.hpp"

namespace morva {
namespace {

enum class ContentKind { Wav, Aiff, Flac, Mp3, NotAudio };

constexpr std::size_t kHeadBytes = 12;
constexpr std::string_view kCouldNotRead = "the file could not be read";

struct KindWords {
  std::string_view article_and_name;
  std::string_view extension;
};

KindWords words_of(ContentKind kind) {
  switch (kind) {
    case ContentKind::Wav: return {"a WAV", "wav"};
    case ContentKind::Aiff: return {"an AIFF", "aiff"};
    case ContentKind::Flac: return {"a FLAC", "flac"};
    // The default covers Mp3 and NotAudio; probe_file refuses both before it calls this.
    default: return {"an MP3", "mp3"};
  }
}

ProbeRefusal unreadable(std::string detail) { return ProbeRefusal{std::string(kCouldNotRead), std::move(detail)}; }

// Owns the descriptor so that every path closes it.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::vector<unsigned char>, std::string> read_head(int fd, std::uint64_t offset) {
  // Twelve bytes are enough for kind_of: its longest check reads a four-byte tag at offset 8.
  std::vector<unsigned char> head(kHeadBytes);
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // A file shorter than the head ends the loop early; the head is shrunk to what was read, and
    // kind_of checks lengths before comparing.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// Eleven sync bits, then version, layer, bit-rate and sampling-rate fields that are not reserved.
bool is_mpeg_frame_header(const std::vector<unsigned char>& head) {
  return head[0] == 0xFF && head[1] >= 0xE0 && (head[1] & 0x18) != 0x08 && (head[1] & 0x06) != 0x00 &&
         (head[2] >> 4) != 0x0F && (head[2] & 0x0C) != 0x0C;
}

ContentKind kind_of(const std::vector<unsigned char>& head) {
  const std::size_t n = head.size();
  const auto is = [&](std::size_t at, const char* tag) { return std::memcmp(head.data() + at, tag, 4) == 0; };
  if (n >= 12 && is(0, "FORM")) return is(8, "AIFF") || is(8, "AIFC") ? ContentKind::Aiff : ContentKind::NotAudio;
  if (n >= 12 && is(0, "RIFF")) return is(8, "WAVE") ? ContentKind::Wav : ContentKind::NotAudio;
  // Below four bytes no tag can be compared, and is_mpeg_frame_header reads three bytes, so this
  // check guards it too.
  if (n < 4) return ContentKind::NotAudio;
  if (is(0, "fLaC")) return ContentKind::Flac;
  if (is_mpeg_frame_header(head)) return ContentKind::Mp3;
  return ContentKind::NotAudio;
}

std::string shown_as_text(const std::vector<unsigned char>& head) {
  std::string text;
  // Bytes outside printable ASCII show as dots, so the detail line stays readable text.
  for (unsigned char b : head) text.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
  return text;
}

Container container_of(ContentKind kind) {
  // Called only for Wav, Aiff or Flac, so anything else maps to Flac.
  return kind == ContentKind::Wav ? Container::Wav : kind == ContentKind::Aiff ? Container::Aiff : Container::Flac;
}

}  // namespace

const std::array<std::string_view, 5>& audio_extensions() {
  static constexpr std::array<std::string_view, 5> kExtensions = {"wav", "aif", "aiff", "aifc", "flac"};
  return kExtensions;
}

std::optional<std::vector<Container>> container_for_extension(const std::filesystem::path& path) {
  const std::optional<std::string> extension = file_extension(path);
  if (!extension) return std::nullopt;
  const std::string lower = to_lower_ascii(*extension);
  if (lower == "wav") return std::vector<Container>{Container::Wav};
  // These extensions accept either AIFF or FLAC content, so a FLAC named .aif passes, while wav
  // accepts only WAV.
  if (lower == "aif" || lower == "aiff" || lower == "aifc" || lower == "flac")
    return std::vector<Container>{Container::Aiff, Container::Flac};
  return std::nullopt;
}

bool has_audio_extension(const std::filesystem::path& path) { return container_for_extension(path).has_value(); }

std::expected<Container, ProbeRefusal> probe_file(const std::filesystem::path& path) {
  // Look before opening: opening a FIFO for reading would wait for a writer forever.
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) return std::unexpected(unreadable("not a file"));
  OpenFile file;
  // O_NONBLOCK keeps open from waiting on a special file that appeared between stat and open;
  // fstat then refuses it.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return std::unexpected(unreadable(fmt::format("cannot open: {}", std::strerror(errno))));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::unexpected(unreadable(fmt::format("cannot stat: {}", std::strerror(errno))));
  if (!S_ISREG(info.st_mode)) return std::unexpected(unreadable("not a file"));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0) return std::unexpected(ProbeRefusal{"the file is empty", "0 bytes"});

  auto head = read_head(file.fd, 0);
  if (!head) return std::unexpected(unreadable(fmt::format("cannot read the head: {}", head.error())));
  std::uint64_t offset = 0;
  // The head is read again at the offset the tag gives, so the kind is judged on the bytes after
  // the tag.
  if (const auto tagged = id3v2_audio_offset(*head)) {  // only one tag is skipped
    offset = *tagged;
    head = read_head(file.fd, offset);
    if (!head) return std::unexpected(unreadable(fmt::format("cannot read the head: {}", head.error())));
  }
  std::string detail = fmt::format("{} bytes; at byte {}: «{}»", size, offset, shown_as_text(*head));

  const ContentKind kind = kind_of(*head);
  if (kind == ContentKind::Mp3)
    return std::unexpected(ProbeRefusal{"an MP3 file: Brindlow reads WAV, AIFF and FLAC", std::move(detail)});
  if (kind == ContentKind::NotAudio) return std::unexpected(ProbeRefusal{"not an audio file", std::move(detail)});

  const Container container = container_of(kind);
  const auto accepted = container_for_extension(path);
  // The content matches what the extension accepts: for example, FLAC bytes in a .aiff file are
  // returned as Flac.
  if (accepted && std::find(accepted->begin(), accepted->end(), container) != accepted->end()) return container;

  const std::optional<std::string> extension = file_extension(path);
  const std::string named = extension && !extension->empty() ? fmt::format("with a .{} name", *extension)
                                                             : std::string("with no ending to its name");
  const KindWords words = words_of(kind);
  return std::unexpected(ProbeRefusal{
      fmt::format("{} file {} — rename it .{}", words.article_and_name, named, words.extension), std::move(detail)});
}

std::string read_error_words(std::string_view error, const std::filesystem::path& path) {
  std::string text(error);
  const std::string shown = path.string();
  // Every occurrence of the path is removed so that words in the file name cannot match the
  // phrases below; an empty path is skipped because find("") would match forever.
  if (!shown.empty())
    for (auto at = text.find(shown); at != std::string::npos; at = text.find(shown, at)) text.erase(at, shown.size());
  text = to_lower_ascii(text);
  const auto contains_any = [&](std::initializer_list<std::string_view> phrases) {
    for (std::string_view phrase : phrases)
      if (text.find(phrase) != std::string::npos) return true;
    return false;
  };
  // The truncation phrases are tested first, so an error that matches both lists reads as damaged.
  if (contains_any({"(truncated?)", "not all there", "failed to read enough bytes", "failed to fill whole buffer",
                    "unexpected end", "end of stream", "unexpected end of file", "buffer underrun", "out of bounds"}))
    return "the file is damaged or cut short";
  if (contains_any({"no riff tag", "no wave tag", "ill-formed", "is not a format morva reads",
                    "no suitable format reader", "unsupported", "not a wave file", "malformed stream"}))
    return "not an audio file";
  // Errors that match neither list fall back to the general could-not-read sentence.
  return std::string(kCouldNotRead);
}

}  // namespace morva
