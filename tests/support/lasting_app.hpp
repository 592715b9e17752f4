#pragma once
// An application handle whose state and sink live until the process ends, as the real program's do.
// Workers are detached and may still send their last snapshot after a test has seen what it waited
// for; with a lasting state they never reach freed memory.
#include <memory>

#include "app/state/app_state.hpp"
#include "support/recording_sink.hpp"

namespace morva::test {

struct LastingApp {
  AppState& state;
  RecordingSink& sink;
  AppHandle handle;
};

// A fresh state (holding `model`) and sink, kept alive for the rest of the process.
LastingApp lasting_app(Model model = Model{});

}  // namespace morva::test
