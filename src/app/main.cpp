// morva-app: the desktop application, or with "--headless" first the command line that masters files
// without a window. The choice is made before anything touches a display.
#include <cstdio>

#include "app/headless/entry.hpp"

int main(int argc, char** argv) {
  if (morva::wants_headless(argc, argv)) return morva::run_headless(argc, argv);
  std::fputs("morva-app: the window is not built yet; run morva-app --headless to master files from the command line\n",
             stderr);
  return morva::kExitFailure;
}
