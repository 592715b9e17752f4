#pragma once
// A source file changed under a run the ways a person's tools change one: written over in place, replaced
// by another file moved over its name, or only touched; and the ways they leave its sound as it was.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/executor.hpp"

namespace morva::test {

enum class SourceChange {
  RewrittenInPlace,  // same file, same length, a stretch of its second quarter zeroed
  ReplacedByRename,  // a copy of its bytes renamed over it: another file under the same name
  Touched,           // its modification time set to now, nothing else
};

std::string_view source_change_name(SourceChange change);

// Changes `path` as `change` says. A change in place first waits until the file system's clock has moved past
// the file's times, so that the change shows in them however soon it follows the file's last write.
void change_source(const std::filesystem::path& path, SourceChange change);

// What a person's tools do to a file without changing its sound: each moves only the inode's change time.
enum class KeptSource {
  MadeReadOnly,   // chmod a-w
  LinkedAgain,    // a new hard link beside it, as backup tools make
  AccessTouched,  // touch -a: its access time set to now
};

std::string_view kept_source_name(KeptSource change);

// Does to `path` what `change` says, once the file system's clock has moved past the file's times, and checks
// that its change time moved and its modification time did not.
void keep_source(const std::filesystem::path& path, KeptSource change);

// One thing done to a source after its analysis, by name, and whether the file keeps its sound.
struct SourceCase {
  std::string name;
  std::function<void(const std::filesystem::path&)> apply;
  bool sound_kept;
};

// Every way of leaving a source's sound as it was, then each of `changes`.
std::vector<SourceCase> source_cases(std::initializer_list<SourceChange> changes = {
                                         SourceChange::RewrittenInPlace, SourceChange::ReplacedByRename,
                                         SourceChange::Touched});

// Runs every task in order on the calling thread, and `between` once, after the first task of the
// `pause_at`-th call of parallel_for (from 0): a reader that reads in pieces on an executor is then in the middle
// of its read.
class PausingExecutor final : public Executor {
 public:
  PausingExecutor(std::size_t pause_at, std::function<void()> between)
      : pause_at_(pause_at), between_(std::move(between)) {}
  std::size_t threads() const override { return 1; }
  void parallel_for(std::size_t count, FunctionRef<void(std::size_t)> task) override {
    const bool pause = calls_++ == pause_at_;
    for (std::size_t i = 0; i < count; ++i) {
      task(i);
      if (pause && i == 0) {
        between_();
        ++paused_;
      }
    }
  }
  // How many times `between` ran.
  std::size_t paused() const { return paused_; }

 private:
  std::size_t pause_at_;
  std::function<void()> between_;
  std::size_t calls_ = 0;
  std::size_t paused_ = 0;
};

}  // namespace morva::test
