// morva-app: the desktop application, or with "--headless" first the command line that masters files
// without a window. The choice is made before anything touches a display.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "app/headless/entry.hpp"
#include "app/selftest/switches.hpp"
#include "app/shell/gtk/run_desktop.hpp"

namespace {

// A track's channels, renders and codes are buffers of a hundred megabytes and more, made and dropped stage
// after stage. By default each comes fresh from the kernel (its own mapping, zeroed page by page on first
// touch, unmapped when freed), and that zeroing was a fifth of an export's work. One heap that keeps what is
// freed lets the next buffer take the same pages: every thread allocates from it (another arena would map
// its large buffers anyway), no buffer gets a mapping of its own, and freed memory at the heap's top goes
// back to the system only past a gigabyte.
void keep_freed_buffers_for_reuse() {
  constexpr int kReturnedPastBytes = 1 << 30;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, kReturnedPastBytes);
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_buffers_for_reuse();
  morva::hand_in_self_test_switches(morva::self_test_switches());
  if (morva::wants_headless(argc, argv)) return morva::run_headless(argc, argv);
  const int status = morva::run_desktop(argc, argv);
  // Workers of an abandoned make or export may still be running: the process ends here without running
  // the destructors of what they use.
  std::fflush(nullptr);
  std::_Exit(status);
}
