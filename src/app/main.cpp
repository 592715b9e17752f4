// morva-app: the desktop application, or with "--headless" first the command line that masters files
// without a window. The choice is made before anything touches a display.
#include <cstdio>
#include <cstdlib>

#include "app/headless/entry.hpp"
#include "app/engine/process_heap.hpp"
#include "app/selftest/switches.hpp"
#include "app/shell/gtk/run_desktop.hpp"

int main(int argc, char** argv) {
  morva::prepare_process_heap();
  morva::hand_in_self_test_switches(morva::self_test_switches());
  if (morva::wants_headless(argc, argv)) return morva::run_headless(argc, argv);
  const int status = morva::run_desktop(argc, argv);
  // Workers of an abandoned make or export may still be running: the process ends here without running
  // the destructors of what they use.
  std::fflush(nullptr);
  std::_Exit(status);
}
