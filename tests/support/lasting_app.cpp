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
  static std::mutex mutex;
  static std::vector<std::unique_ptr<Kept>> kept;
  std::lock_guard lock(mutex);
  kept.push_back(std::make_unique<Kept>(std::move(model)));
  Kept& made = *kept.back();
  return {made.state, made.sink, AppHandle{&made.state, &made.sink}};
}

}  // namespace morva::test
