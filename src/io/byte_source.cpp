#include "io/byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace morva::detail {

std::expected<ByteSource, std::string> ByteSource::open_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(error)));
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(std::strerror(EISDIR)));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  ByteSource source;
  source.fd_ = fd;
  source.size_ = static_cast<std::uint64_t>(info.st_size);
  source.ahead_.resize(kReadAheadBytes);
  return source;
}

ByteSource ByteSource::over_memory(std::span<const unsigned char> bytes) {
  ByteSource source;
  source.memory_ = bytes;
  source.size_ = bytes.size();
  return source;
}

ByteSource::ByteSource(ByteSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_base_(other.file_base_),
      memory_(other.memory_),
      size_(other.size_),
      position_(other.position_),
      ahead_(std::move(other.ahead_)),
      ahead_offset_(other.ahead_offset_),
      ahead_length_(std::exchange(other.ahead_length_, 0)) {}

ByteSource& ByteSource::operator=(ByteSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_base_ = other.file_base_;
    memory_ = other.memory_;
    size_ = other.size_;
    position_ = other.position_;
    ahead_ = std::move(other.ahead_);
    ahead_offset_ = other.ahead_offset_;
    ahead_length_ = std::exchange(other.ahead_length_, 0);
  }
  return *this;
}

ByteSource::~ByteSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> ByteSource::read_at(std::uint64_t offset, unsigned char* into,
                                                            std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd_, into + done, count - done, static_cast<off_t>(file_base_ + offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void ByteSource::start_at(std::uint64_t offset) {
  const std::uint64_t skipped = std::min(offset, size_);
  if (fd_ < 0) {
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
  if (fd_ < 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining()));
    if (n > 0) std::memcpy(out, memory_.data() + position_, n);
    position_ += n;
    return n;
  }
  if (position_ > static_cast<std::uint64_t>(INT64_MAX)) return 0;  // beyond any file
  std::size_t done = 0;
  while (done < count) {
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
    auto got = read_at(position_, ahead_.data(), ahead_.size());
    if (!got) return std::unexpected(got.error());
    ahead_offset_ = position_;
    ahead_length_ = *got;
    if (*got == 0) break;
  }
  return done;
}

}  // namespace morva::detail
