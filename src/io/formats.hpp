#pragma once
// The one table of input formats: which extensions are read and by which reader, the leading bytes that
// tell the containers apart, and the opens that refuse anything but a regular file, for reading and for
// writing. The readers, the writers and the probe all decide from here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morva {

// What a file's leading bytes say it is.
enum class ContentKind : std::uint8_t { Wav, Aiff, Flac, Mp3, NotAudio };

// The WAV reader, or the general decoder that recognises AIFF, AIFF-C and FLAC by their content.
enum class InputReader : std::uint8_t { Wav, ByContent };

struct InputExtension {
  std::string_view extension;  // lower-case, without the dot
  InputReader reader;
};

// The readable extensions, in the order they are shown to the user.
inline constexpr std::array<InputExtension, 5> kInputExtensions = {{
    {"wav", InputReader::Wav},
    {"aif", InputReader::ByContent},
    {"aiff", InputReader::ByContent},
    {"aifc", InputReader::ByContent},
    {"flac", InputReader::ByContent},
}};

// The reader for an extension already lower-cased; none for any other text, the empty one included.
std::optional<InputReader> reader_for_extension(std::string_view lowercase_extension);
// Whether a reader takes content of this kind: the WAV reader only WAV, the general decoder AIFF and FLAC.
bool reader_accepts(InputReader reader, ContentKind kind);

// Leading bytes of the containers.
inline constexpr std::string_view kRiffTag = "RIFF";
inline constexpr std::string_view kWaveTag = "WAVE";
inline constexpr std::string_view kFormTag = "FORM";
inline constexpr std::string_view kAiffTag = "AIFF";
inline constexpr std::string_view kAifcTag = "AIFC";
inline constexpr std::string_view kFlacMarker = "fLaC";
// Enough leading bytes to tell every container apart: a 4-byte tag, a 4-byte size, a 4-byte form type.
inline constexpr std::size_t kHeadBytes = 12;

// Whether the four bytes at `offset` of `bytes` are `tag`; false when they are not all there.
bool has_tag(std::span<const unsigned char> bytes, std::size_t offset, std::string_view tag);
// Eleven sync bits, then version, layer, bit-rate and sampling-rate fields that are not reserved.
bool is_mpeg_frame_header(std::span<const unsigned char> head);
// The kind of content a head of up to kHeadBytes bytes begins: RIFF and FORM need all twelve bytes, fLaC and
// an MPEG frame header four.
ContentKind content_kind(std::span<const unsigned char> head);

// Where the audio starts behind an ID3v2 tag at the head of a file: after the 10-byte header, the syncsafe
// size and, when flagged, the 10-byte footer. None when the head does not begin with such a tag.
std::optional<std::uint64_t> id3v2_audio_offset(std::span<const unsigned char> head);

// The text after the last dot of the file name as written; none when the name has no dot or that text
// is not valid UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);
// file_extension with ASCII letters lower-cased; the empty text when there is none.
std::string lowercase_extension(const std::filesystem::path& path);
// Lower-cases the ASCII letters A to Z only.
std::string to_lower_ascii(std::string_view text);

// Why a file could not be opened for reading, and at which step.
struct OpenFailure {
  enum class Step : std::uint8_t { Open, Stat, NotRegular };
  Step step = Step::Open;
  int error = 0;           // the system's error number for Open and Stat
  bool directory = false;  // NotRegular: the path is a folder
};

// What tells a file from another, and from itself once written to: where it lives (device and inode), its
// size, and when its contents were last modified (nanoseconds since 1970). A
// file rewritten in place, touched, or replaced by another under the same name differs in at least one of
// them. The inode's change time is left out: a change of permissions, a new hard link or a read's access time
// moves it while the sound stays the same. Not seen: a rewrite of the same size whose modification time is
// put back.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A regular file open for reading; closed when the object goes.
class RegularFile {
 public:
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  std::uint64_t size() const { return identity_.size; }
  // The identity of the file this descriptor holds open, as it was when it was opened.
  const FileIdentity& identity() const { return identity_; }
  // The identity of the same file as it is now, through the same descriptor; the error is the system's text.
  std::expected<FileIdentity, std::string> identity_now() const;
  // Up to `into.size()` bytes from `offset`; fewer only at the end of the file. The error is the system's text.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<unsigned char> into) const;
  // The whole file as bytes: its size when opened, fewer when it shrank since. The error is the system's text.
  std::expected<std::string, std::string> read_all() const;

 private:
  friend std::expected<RegularFile, OpenFailure> open_regular_file(const std::filesystem::path& path);
  RegularFile(int fd, const FileIdentity& identity) : fd_(fd), identity_(identity) {}
  int fd_ = -1;
  FileIdentity identity_;
};

// The identity of the file the path names now, followed through links as an open would, by a look alone: no
// byte of it is read. The error is the system's text.
std::expected<FileIdentity, std::string> identity_at(const std::filesystem::path& path);

// Opens a file for reading only when it is a regular file. The path is looked at before it is opened, and
// the open never blocks: opening a FIFO for reading would otherwise wait for a writer forever.
std::expected<RegularFile, OpenFailure> open_regular_file(const std::filesystem::path& path);
// The system's text for a failed open: its error text, that of EISDIR for a folder, or "not a regular file".
std::string open_failure_text(const OpenFailure& failure);

// How a file is made for writing: in place of what is there (a regular file is emptied), or only as a new
// file (nothing of that name may exist, a link there included), as a folder the writer made itself wants.
enum class FileCreation : std::uint8_t { ReplaceOrCreate, NewOnly };

// A regular file open for writing; closed when the object goes.
class OutputFile {
 public:
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // All of `bytes` at the current position, or the system's text.
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  // All of `bytes` at `offset`, leaving the current position where it was.
  std::expected<void, std::string> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Forces the bytes to the disk: a failure that would otherwise only show at write-back shows here.
  std::expected<void, std::string> sync();
  // Closes the file; a delayed write error comes back as the system's text.
  std::expected<void, std::string> close();

 private:
  friend std::expected<OutputFile, std::string> create_regular_file(const std::filesystem::path& path,
                                                                    FileCreation creation);
  friend std::expected<void, std::string> replace_file(
      const std::filesystem::path& path, const std::function<std::expected<void, std::string>(OutputFile&)>& fill);
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates a file for writing, or empties the regular file already there. A path that names a folder or
// anything else that is not a regular file is refused, and the open never blocks: a FIFO is an error, not
// a wait for a reader. The error is the system's text, or "not a regular file". With NewOnly anything
// already at the path, a link too, is refused (the system's EEXIST text).
std::expected<OutputFile, std::string> create_regular_file(const std::filesystem::path& path,
                                                           FileCreation creation = FileCreation::ReplaceOrCreate);
// The whole of `bytes` as the file at `path`, created (or emptied first) as create_regular_file does; the
// error is the system's text.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes,
                                                  FileCreation creation = FileCreation::ReplaceOrCreate);
// Replaces an existing regular file with what `fill` writes into a new file beside it, which is synced
// and then renamed over the old one: a failure on the way leaves the old file whole and removes the new
// one. The new file keeps the old one's permissions; a symbolic link stays a link to the new file. The
// error is `fill`'s, or the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              const std::function<std::expected<void, std::string>(OutputFile&)>& fill);

}  // namespace morva
