// The application's tests and the window tests run with the self-test's switches handed in, as the program
// hands them in at its start: a test that sets a self-test variable sees what the program would.
#include "app/selftest/switches.hpp"
#include "app/state/self_test_switches.hpp"

namespace morva {
namespace {

[[maybe_unused]] const bool kSwitchesHandedIn = [] {
  hand_in_self_test_switches(self_test_switches());
  return true;
}();

}  // namespace
}  // namespace morva
