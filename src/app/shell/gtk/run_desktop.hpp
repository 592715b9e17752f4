#pragma once
// The desktop application from start to exit.
#include <functional>

#include "app/commands/dispatcher.hpp"

namespace morva {

class GtkDesktop;

// What the shell's own tests add to a run: commands of their own, and work once the main window is up.
struct DesktopTestHooks {
  std::function<void(Dispatcher&)> add_commands;
  std::function<void(GtkDesktop&)> on_started;
};

// Builds the state, the dispatcher, the pages and the main window, runs the event loop and returns the
// exit status: 0 after a normal quit, the code given to `quit`, 101 when the window cannot be built.
int run_desktop(int argc, char** argv, const DesktopTestHooks& hooks = {});

// The exit status when the application cannot be put together.
inline constexpr int kExitNoWindow = 101;

}  // namespace morva
