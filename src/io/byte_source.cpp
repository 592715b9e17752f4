/*
 * Reads either an open regular file or a borrowed span of memory, depending on whether file_ is
 * set. Sequential file reads pass through the ahead_ buffer, while read_at always goes straight to
 * the file at file_base_ plus the position. start_at moves the origin for both paths, so every
 * later position counts from the new start.
 */
#include "io/byte_source.hpp"

#include <algorithm>
#include <cstring>

namespace morva::detail {

std::expected<ByteSource, std::string> ByteSource::open_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(open_failure_text(file.error()));
  ByteSource source;
  source.size_ = file->size();
  source.file_.emplace(std::move(*file));
  // Only a file source gets a read-ahead buffer; the memory branch of read never touches ahead_.
  source.ahead_.resize(kReadAheadBytes);
  return source;
}

std::optional<FileIdentity> ByteSource::identity() const {
  if (!file_) return std::nullopt;
  return file_->identity();
}

std::expected<std::optional<FileIdentity>, std::string> ByteSource::identity_now() const {
  if (!file_) return std::nullopt;
  return file_->identity_now();
}

ByteSource ByteSource::over_memory(std::span<const unsigned char> bytes) {
  ByteSource source;
  source.memory_ = bytes;
  source.size_ = bytes.size();
  return source;
}

std::expected<std::size_t, std::string> ByteSource::read_at(std::uint64_t position, void* into,
                                                            std::size_t count) const {
  auto* out = static_cast<unsigned char*>(into);
  if (!file_) {
    // A position at or past the end copies nothing and returns 0 rather than an error.
    const std::size_t n =
        position < size_ ? static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - position)) : 0;
    if (n > 0) std::memcpy(out, memory_.data() + position, n);
    return n;
  }
  return file_->read_at(file_base_ + position, std::span(out, count));
}

void ByteSource::start_at(std::uint64_t offset) {
  // Clamped so that an offset past the end leaves an empty source instead of wrapping size_; the
  // read-ahead is dropped because its offsets count from the old origin.
  const std::uint64_t skipped = std::min(offset, size_);
  if (!file_) {
    memory_ = memory_.subspan(static_cast<std::size_t>(skipped));
  } else {
    file_base_ += skipped;
  }
  size_ -= skipped;
  position_ = 0;
  ahead_offset_ = 0;
  ahead_length_ = 0;
}

std::expected<std::size_t, std::string> ByteSource::read(void* into, std::size_t count) {
  auto* out = static_cast<unsigned char*>(into);
  if (!file_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining()));
    if (n > 0) std::memcpy(out, memory_.data() + position_, n);
    position_ += n;
    return n;
  }
  if (position_ > static_cast<std::uint64_t>(INT64_MAX)) return 0;  // beyond any file
  std::size_t done = 0;
  while (done < count) {
    // Served from the buffer when the position lies inside the bytes it last received.
    if (position_ >= ahead_offset_ && position_ < ahead_offset_ + ahead_length_) {
      const std::size_t at = static_cast<std::size_t>(position_ - ahead_offset_);
      const std::size_t n = std::min(count - done, ahead_length_ - at);
      std::memcpy(out + done, ahead_.data() + at, n);
      done += n;
      position_ += n;
      continue;
    }
    // Large requests go straight into the caller's memory; small ones refill the read-ahead.
    if (count - done >= kReadAheadBytes) {
      auto got = read_at(position_, out + done, count - done);
      if (!got) return std::unexpected(got.error());
      done += *got;
      position_ += *got;
      break;
    }
    // A refill that returns 0 bytes means the end of the file and ends the loop with what was
    // copied so far; otherwise the loop comes round and copies from the new buffer.
    auto got = read_at(position_, ahead_.data(), ahead_.size());
    if (!got) return std::unexpected(got.error());
    ahead_offset_ = position_;
    ahead_length_ = *got;
    if (*got == 0) break;
  }
  return done;
}

}  // namespace morva::detail
