/*
 * Changes a test's source file on disk in ways that do or do not alter its bytes, and checks which
 * file times each way moves. change_source and keep_source both first call
 * wait_for_later_file_time, which rewrites a probe file beside the target until the file system
 * stamps it later than the target's own times, so the change that follows cannot share them.
 * source_cases lists the ways that keep the bytes first, then the chosen ways that change them,
 * each as a named callback.
 */
#include "support/changed_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace morva::test {
namespace {

namespace fs = std::filesystem;

// A loaded machine may take a while; the wait ends on its condition, the bound only catches a clock that
// never moves.
constexpr auto kClockBound = std::chrono::seconds(30);
// The pause between probe writes while the probe's stamp has not yet passed the target's.
constexpr auto kClockStep = std::chrono::milliseconds(1);

// Strictly later: equal seconds fall back to the nanoseconds, and equal times are not later.
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Until a file written now in the same folder gets a time later than both of `path`'s: the kernel stamps
// files from a coarse clock, so two writes close together may carry the same time.
void wait_for_later_file_time(const fs::path& path) {
  struct stat target {};
  ASSERT_EQ(::stat(path.c_str(), &target), 0) << path;
  // The later of the change and modification times, since the probe must pass both.
  const struct timespec newest = later(target.st_ctim, target.st_mtim) ? target.st_ctim : target.st_mtim;
  const fs::path probe = path.parent_path() / (path.filename().string() + ".clock");
  const auto bound = std::chrono::steady_clock::now() + kClockBound;
  bool moved = false;
  while (!moved && std::chrono::steady_clock::now() < bound) {
    // O_TRUNC and a one-byte write make each pass a fresh write, so the probe's modification time
    // is stamped again.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << probe;
    struct stat stamped {};
    ASSERT_EQ(::write(fd, "t", 1), 1);
    ASSERT_EQ(::fstat(fd, &stamped), 0);
    ::close(fd);
    moved = later(stamped.st_mtim, newest);
    if (!moved) std::this_thread::sleep_for(kClockStep);
  }
  // The probe goes whether or not the clock moved, before the result is checked.
  fs::remove(probe);
  ASSERT_TRUE(moved) << "the file system's clock did not move past " << path;
}

void zero_second_quarter(const fs::path& path) {
  const auto size = static_cast<off_t>(fs::file_size(path));
  ASSERT_GT(size, 1024) << path;
  // A quarter of the file's length, written from a quarter in: a 4000-byte file gets bytes 1000 to
  // 1999 zeroed. The size check above keeps that stretch from being empty.
  const std::vector<char> zeros(static_cast<std::size_t>(size / 4), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  const ssize_t written = ::pwrite(fd, zeros.data(), zeros.size(), size / 4);
  ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(zeros.size()));
  // pwrite inside the file leaves its length as it was, so only the bytes differ.
  ASSERT_EQ(static_cast<off_t>(fs::file_size(path)), size);
}

}  // namespace

std::string_view source_change_name(SourceChange change) {
  switch (change) {
    case SourceChange::RewrittenInPlace:
      return "rewritten in place";
    case SourceChange::ReplacedByRename:
      return "replaced by a rename";
    case SourceChange::Touched:
      return "touched";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

void change_source(const fs::path& path, SourceChange change) {
  switch (change) {
    case SourceChange::RewrittenInPlace:
      wait_for_later_file_time(path);
      zero_second_quarter(path);
      return;
    case SourceChange::ReplacedByRename: {
      // The copy is renamed over the original, so the name ends up on another file with the same
      // bytes.
      const fs::path copy = path.parent_path() / (path.filename().string() + ".copy");
      fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
      ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0) << path;
      return;
    }
    case SourceChange::Touched:
      wait_for_later_file_time(path);
      // Null times set both the access and modification times to now.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << path;
      return;
  }
}

std::string_view kept_source_name(KeptSource change) {
  switch (change) {
    case KeptSource::MadeReadOnly:
      return "made read-only";
    case KeptSource::LinkedAgain:
      return "linked again";
    case KeptSource::AccessTouched:
      return "access time touched";
  }
  return "";
}

void keep_source(const fs::path& path, KeptSource change) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
  wait_for_later_file_time(path);
  switch (change) {
    case KeptSource::MadeReadOnly:
      // Clears the write bits for owner, group and others and keeps every other permission bit,
      // the set-id and sticky bits included.
      ASSERT_EQ(::chmod(path.c_str(), before.st_mode & 07777 & ~(S_IWUSR | S_IWGRP | S_IWOTH)), 0) << path;
      break;
    case KeptSource::LinkedAgain: {
      const fs::path link = path.parent_path() / (path.filename().string() + ".backup");
      ASSERT_EQ(::link(path.c_str(), link.c_str()), 0) << path;
      break;
    }
    case KeptSource::AccessTouched: {
      // Access time to now, modification time left as it was.
      const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
      break;
    }
  }
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0) << path;
  // Each way must move the change time but leave the modification time and size exactly as they
  // were.
  ASSERT_TRUE(later(after.st_ctim, before.st_ctim)) << "the change time of " << path << " did not move";
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << path;
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << path;
  ASSERT_EQ(after.st_size, before.st_size) << path;
}

std::vector<SourceCase> source_cases(std::initializer_list<SourceChange> changes) {
  std::vector<SourceCase> cases;
  // The three ways that keep the sound come first, each marked as keeping it; the changing ways
  // follow in the order given.
  for (const KeptSource kept : {KeptSource::MadeReadOnly, KeptSource::LinkedAgain, KeptSource::AccessTouched})
    cases.push_back({std::string(kept_source_name(kept)), [kept](const fs::path& path) { keep_source(path, kept); },
                     true});
  for (const SourceChange changed : changes)
    cases.push_back({std::string(source_change_name(changed)),
                     [changed](const fs::path& path) { change_source(path, changed); }, false});
  return cases;
}

}  // namespace morva::test
