/*
 * Chooses the reader for an input file from its lower-cased extension and from the bytes at its
 * head, and opens, reads and writes files through POSIX descriptors that must hold a regular file.
 * An extension picks an InputReader, content_kind names what the head bytes show, and
 * reader_accepts says whether the two agree. RegularFile reads by offset and keeps the
 * FileIdentity taken at open, so identity_now or identity_at can later show whether the file
 * changed. OutputFile does the writing, and replace_file fills a new file beside the old one and
 * renames it over it, so the old file is untouched until the rename.
 */
#include "io/formats.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <utility>

namespace morva {

// Exact match against the table, so "WAV" finds nothing and the text must already be lower-cased,
// as lowercase_extension does.
std::optional<InputReader> reader_for_extension(std::string_view lowercase_extension) {
  for (const InputExtension& entry : kInputExtensions)
    if (entry.extension == lowercase_extension) return entry.reader;
  return std::nullopt;
}

bool reader_accepts(InputReader reader, ContentKind kind) {
  // Any reader other than Wav is the content-recognising decoder: it takes AIFF and FLAC but not
  // WAV or MP3, and both readers refuse NotAudio.
  if (reader == InputReader::Wav) return kind == ContentKind::Wav;
  return kind == ContentKind::Aiff || kind == ContentKind::Flac;
}

bool has_tag(std::span<const unsigned char> bytes, std::size_t offset, std::string_view tag) {
  // The offset is compared with the size before the subtraction, so the subtraction cannot wrap,
  // and an offset past the end gives false without touching memory.
  return offset <= bytes.size() && bytes.size() - offset >= tag.size() &&
         std::memcmp(bytes.data() + offset, tag.data(), tag.size()) == 0;
}

bool is_mpeg_frame_header(std::span<const unsigned char> head) {
  // Example: FF FB 90 passes, since FB is at least E0, FB & 18 is 18, FB & 06 is 02, 90 >> 4 is 9
  // and 90 & 0C is 0.
  return head.size() >= 3 && head[0] == 0xFF && head[1] >= 0xE0 && (head[1] & 0x18) != 0x08 &&
         (head[1] & 0x06) != 0x00 && (head[2] >> 4) != 0x0F && (head[2] & 0x0C) != 0x0C;
}

ContentKind content_kind(std::span<const unsigned char> head) {
  const std::size_t n = head.size();
  // RIFF and FORM are judged only with all twelve bytes, since the form type is at bytes 8 to 11.
  // A FORM whose type is neither AIFF nor AIFC is NotAudio and is not tried as FLAC or MP3. A head
  // shorter than twelve bytes that starts with RIFF falls through and ends as NotAudio, because
  // its first byte is not 0xFF.
  if (n >= kHeadBytes && has_tag(head, 0, kFormTag))
    return has_tag(head, 8, kAiffTag) || has_tag(head, 8, kAifcTag) ? ContentKind::Aiff : ContentKind::NotAudio;
  if (n >= kHeadBytes && has_tag(head, 0, kRiffTag))
    return has_tag(head, 8, kWaveTag) ? ContentKind::Wav : ContentKind::NotAudio;
  if (n < 4) return ContentKind::NotAudio;
  if (has_tag(head, 0, kFlacMarker)) return ContentKind::Flac;
  if (is_mpeg_frame_header(head)) return ContentKind::Mp3;
  return ContentKind::NotAudio;
}

std::optional<std::uint64_t> id3v2_audio_offset(std::span<const unsigned char> head) {
  constexpr std::size_t kId3HeaderBytes = 10;
  constexpr std::uint64_t kId3FooterBytes = 10;
  constexpr unsigned char kFooterFlag = 0x10;
  // The full 10-byte header is needed: "ID3", the flags byte at index 5 and the four size bytes at
  // 6 to 9.
  if (head.size() < kId3HeaderBytes || head[0] != 'I' || head[1] != 'D' || head[2] != '3') return std::nullopt;
  // Each syncsafe byte carries seven bits with its top bit clear, so a set top bit means this is
  // not such a tag.
  if (head[6] >= 0x80 || head[7] >= 0x80 || head[8] >= 0x80 || head[9] >= 0x80) return std::nullopt;
  // Example: size bytes 00 00 02 01 give 2 << 7 | 1 = 257, so the audio starts at 267, or at 277
  // when the footer flag is set.
  const std::uint64_t size =
      std::uint64_t{head[6]} << 21 | std::uint64_t{head[7]} << 14 | std::uint64_t{head[8]} << 7 | head[9];
  return kId3HeaderBytes + size + ((head[5] & kFooterFlag) != 0 ? kId3FooterBytes : 0);
}

namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 are left out because every two-byte form they begin is overlong, and leads
    // from 0xF5 up would give values past U+10FFFF; a stray continuation byte as lead is refused
    // too.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else
      return false;
    if (i + length > text.size()) return false;
    // Each continuation byte must be 10xxxxxx and adds six bits. E0 80 80 builds 0, refused below
    // as overlong, and ED A0 80 builds 0xD800, a surrogate.
    for (std::size_t k = 1; k < length; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = code << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // Only the file name is searched, and the last dot wins: "take.final.WAV" gives "WAV", "song."
  // gives the empty text rather than none, and ".hidden" gives "hidden".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

std::string to_lower_ascii(std::string_view text) {
  std::string lower(text);
  // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so it is never changed, and no
  // locale is consulted.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string lowercase_extension(const std::filesystem::path& path) {
  // A name with no dot and an extension that is not UTF-8 both become the empty text, which
  // reader_for_extension maps to none.
  return to_lower_ascii(file_extension(path).value_or(""));
}

// The source's descriptor becomes -1, so its destructor closes nothing and the descriptor has one
// owner.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> RegularFile::read_at(std::uint64_t offset,
                                                             std::span<unsigned char> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    // pread leaves the descriptor's own position alone, which lets this method be const. A short
    // read carries on from offset + done, EINTR is retried, and a zero return (end of file) ends
    // the loop with a count below into.size().
    const ssize_t got = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::expected<std::string, std::string> RegularFile::read_all() const {
  // Sized from the identity taken at open: bytes appended since are not read, and after a shrink
  // the string is cut to what pread returned.
  std::string bytes(identity_.size, '\0');
  auto read = read_at(0, std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
  if (!read) return std::unexpected(std::move(read.error()));
  bytes.resize(*read);
  return bytes;
}

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::int64_t nanoseconds_of(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * kNanosecondsPerSecond + static_cast<std::int64_t>(time.tv_nsec);
}

FileIdentity file_identity(const struct stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size), nanoseconds_of(info.st_mtim)};
}

}  // namespace

std::expected<FileIdentity, std::string> RegularFile::identity_now() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return file_identity(info);
}

std::expected<FileIdentity, std::string> identity_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return file_identity(info);
}

std::expected<RegularFile, OpenFailure> open_regular_file(const std::filesystem::path& path) {
  // Look before opening: opening some device files has effects of its own.
  struct stat before {};
  // A failed stat is not reported here; the open below fails with its own errno instead.
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode))
    return std::unexpected(OpenFailure{OpenFailure::Step::NotRegular, 0, S_ISDIR(before.st_mode)});
  // O_NONBLOCK stops a FIFO from waiting for a writer, and O_CLOEXEC keeps the descriptor out of
  // programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpenFailure{OpenFailure::Step::Open, errno, false});
  struct stat info {};
  // Checked again through the descriptor, because the path may name another file than the one stat
  // saw. errno is saved before close can change it.
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(OpenFailure{OpenFailure::Step::Stat, error, false});
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(OpenFailure{OpenFailure::Step::NotRegular, 0, S_ISDIR(info.st_mode)});
  }
  return RegularFile(fd, file_identity(info));
}

std::string open_failure_text(const OpenFailure& failure) {
  // NotRegular carries error 0, so its text comes from the directory flag instead.
  if (failure.step != OpenFailure::Step::NotRegular) return std::strerror(failure.error);
  if (failure.directory) return std::strerror(EISDIR);
  return "not a regular file";
}

namespace {

std::string system_text() { return std::strerror(errno); }

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> OutputFile::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A partial write carries on with the rest, and EINTR is retried; write_at below does the same
    // by offset through pwrite.
    const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text());
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

std::expected<void, std::string> OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text());
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

std::expected<void, std::string> OutputFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(system_text());
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  // The descriptor is gone whatever close says; it is never closed twice.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(system_text());
  return {};
}

std::expected<OutputFile, std::string> create_regular_file(const std::filesystem::path& path, FileCreation creation) {
  // O_EXCL with O_CREAT fails on any name that exists, a dangling link included, so nothing
  // existing is opened and no stat is needed first.
  if (creation == FileCreation::NewOnly) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(system_text());
    return OutputFile(fd);
  }
  struct stat before {};
  // Looked at before the open because O_TRUNC would empty whatever is opened. A missing path
  // passes and is created.
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode))
    return std::unexpected(S_ISDIR(before.st_mode) ? std::string(std::strerror(EISDIR)) : "not a regular file");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_text());
  OutputFile file(fd);
  struct stat info {};
  // The file owns the descriptor from here, so these returns close it. This recheck catches a path
  // that changed between the stat and the open.
  if (::fstat(fd, &info) != 0) return std::unexpected(system_text());
  if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
  return file;
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes, FileCreation creation) {
  auto file = create_regular_file(path, creation);
  if (!file) return std::unexpected(std::move(file.error()));
  // A failed write returns at once, and the destructor closes the file. On success close is called
  // directly, so a delayed write error is still reported.
  if (auto written = file->write(bytes); !written) return written;
  return file->close();
}

std::expected<void, std::string> replace_file(
    const std::filesystem::path& path, const std::function<std::expected<void, std::string>(OutputFile&)>& fill) {
  struct stat old {};
  // stat follows links, so the mode checked and later copied is that of the final file. A missing
  // path is an error: nothing is created.
  if (::stat(path.c_str(), &old) != 0) return std::unexpected(system_text());
  if (!S_ISREG(old.st_mode)) return std::unexpected("not a regular file");
  // A symbolic link stays a link: the file it names is the one replaced, as a write through it would.
  std::error_code link_error;
  // canonical resolves every link in a chain, so the rename lands on the final file and the link
  // keeps naming it.
  const std::filesystem::path target =
      std::filesystem::is_symlink(path, link_error) ? std::filesystem::canonical(path, link_error) : path;
  if (link_error) return std::unexpected(link_error.message());
  // A hidden sibling in the same folder, so that the rename stays within one file system.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // Example: /music/take.wav gives /music/.take.wav.XXXXXX. mkostemp replaces the six X's to
  // create a new file that did not exist before.
  std::string sibling = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(sibling.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text());
  OutputFile file(fd);
  auto replaced = [&]() -> std::expected<void, std::string> {
    // Copies the permission, set-id and sticky bits. Without this the file keeps the owner-only
    // permissions that mkostemp gives it.
    if (::fchmod(fd, old.st_mode & 07777) != 0) return std::unexpected(system_text());
    // The sync and the close run and are checked before the rename, so the name is moved only onto
    // a file whose writes have all succeeded.
    if (auto filled = fill(file); !filled) return filled;
    if (auto synced = file.sync(); !synced) return synced;
    if (auto closed = file.close(); !closed) return closed;
    if (::rename(sibling.c_str(), target.c_str()) != 0) return std::unexpected(system_text());
    return {};
  }();
  // The new file is removed after any failure, and the old one is left as it was. If fill failed,
  // the destructor closes the descriptor after the unlink.
  if (!replaced) ::unlink(sibling.c_str());
  return replaced;
}

}  // namespace morva
