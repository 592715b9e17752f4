#pragma once
// The bytes of one input file, read through a 64 KiB read-ahead buffer, or of a block of memory.
// Every reader takes its bytes from here, so tests and fuzzers can hand in memory instead of a file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/formats.hpp"

namespace morva::detail {

class ByteSource {
 public:
  static constexpr std::size_t kReadAheadBytes = 65536;

  // Opens a regular file (open_regular_file). The error is the system's text, or "not a regular file".
  static std::expected<ByteSource, std::string> open_file(const std::filesystem::path& path);
  static ByteSource over_memory(std::span<const unsigned char> bytes);

  std::uint64_t size() const { return size_; }
  // The opened file's identity as it was when opened; none when reading memory.
  std::optional<FileIdentity> identity() const;
  // The opened file's identity as it is now (RegularFile::identity_now); none when reading memory.
  std::expected<std::optional<FileIdentity>, std::string> identity_now() const;
  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }
  // Moves the read position; positions beyond the end are allowed and read nothing.
  void seek(std::uint64_t position) { position_ = position; }
  void skip(std::uint64_t count) { position_ = count > UINT64_MAX - position_ ? UINT64_MAX : position_ + count; }

  // From now on the byte at `offset` is position 0 and the bytes before it are out of reach: a stream that
  // follows a tag is read as if it began the file.
  void start_at(std::uint64_t offset);

  // Copies up to `count` bytes from the position and advances; fewer only at the end of the file.
  std::expected<std::size_t, std::string> read(void* into, std::size_t count);
  // Copies up to `count` bytes from `position` on, past the read-ahead and leaving the read position where it
  // is; fewer only at the end of the file. Several threads may read at once.
  std::expected<std::size_t, std::string> read_at(std::uint64_t position, void* into, std::size_t count) const;

 private:
  ByteSource() = default;

  std::optional<RegularFile> file_;  // none when reading memory
  std::uint64_t file_base_ = 0;      // file offset of position 0
  std::span<const unsigned char> memory_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::vector<unsigned char> ahead_;  // file bytes [ahead_offset_, ahead_offset_ + ahead_length_)
  std::uint64_t ahead_offset_ = 0;
  std::size_t ahead_length_ = 0;
};

}  // namespace morva::detail
