#include "support/lasting_app.hpp"

#include <mutex>
#include <vector>

namespace morva::test {

LastingApp lasting_app(Model model) {
  struct Kept {
    AppState state;
    RecordingSink sink;
    explicit Kept(Model m) : state(std::move(m)) {}
  };
  // Never destroyed, not even at exit: a detached worker may still be sending its last event while the
  // process ends, and a sink destroyed under it is a use after free (ThreadSanitizer reports it).
  static std::mutex& mutex = *new std::mutex;
  static std::vector<std::unique_ptr<Kept>>& kept = *new std::vector<std::unique_ptr<Kept>>;
  std::lock_guard lock(mutex);
  kept.push_back(std::make_unique<Kept>(std::move(model)));
  Kept& made = *kept.back();
  return {made.state, made.sink, AppHandle{&made.state, &made.sink}};
}

}  // namespace morva::test
