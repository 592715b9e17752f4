#include "app/state/self_test_switches.hpp"

#include <atomic>

namespace morva {
namespace {

// Handed in before any other thread starts; atomic so that a reader on a worker never sees half of it.
std::atomic<bool (*)()> mode_switch{nullptr};
std::atomic<bool (*)()> probe_switch{nullptr};
std::atomic<void (*)(Readout&)> readout_switches{nullptr};

}  // namespace

void hand_in_self_test_switches(const SelfTestSwitches& switches) {
  mode_switch.store(switches.mode);
  probe_switch.store(switches.probe_skipped);
  readout_switches.store(switches.fill_readout_keys);
}

bool self_test_mode_on() {
  const auto mode = mode_switch.load();
  return mode != nullptr && mode();
}

bool self_test_skips_probe() {
  const auto skipped = probe_switch.load();
  return skipped != nullptr && skipped();
}

void fill_self_test_readout_keys(Readout& readout) {
  if (const auto fill = readout_switches.load()) fill(readout);
}

}  // namespace morva
