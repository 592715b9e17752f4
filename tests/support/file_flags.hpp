#pragma once
// A file made immutable or append-only (what chattr +i and +a set) for as long as the object lives. Only
// root may set these flags, and only on a file system that keeps them (ext4, xfs, btrfs, ...).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morva::test {

struct FileFlag {
  std::string_view name;  // as chattr writes it: "immutable", "append-only"
  int bit = 0;
};

inline constexpr FileFlag kImmutable{"immutable", FS_IMMUTABLE_FL};
inline constexpr FileFlag kAppendOnly{"append-only", FS_APPEND_FL};

class ScopedFileFlag {
 public:
  ScopedFileFlag(const std::filesystem::path& path, const FileFlag& flag) : path_(path), bit_(flag.bit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      refusal_ = std::strerror(errno);
      return;
    }
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
      refusal_ = std::strerror(errno);
    } else {
      flags |= bit_;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) refusal_ = std::strerror(errno);
    }
    ::close(fd);
  }
  ~ScopedFileFlag() {
    if (refusal_) return;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~bit_;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  ScopedFileFlag(const ScopedFileFlag&) = delete;
  ScopedFileFlag& operator=(const ScopedFileFlag&) = delete;

  // Why the flag could not be set (the system's text), or none when it is set.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  std::filesystem::path path_;
  int bit_ = 0;
  std::optional<std::string> refusal_;
};

}  // namespace morva::test
