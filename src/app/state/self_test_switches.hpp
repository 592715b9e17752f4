#pragma once
// What the self-test's switches change below it (the snapshot's self-test keys, an add that does not
// probe, a folder not opened), handed in once by the program at its start: the self-test owns the switches
// and how they are read, and the state, the jobs and the shell only ask. Until they are handed in the
// self-test is off.
namespace morva {

struct Readout;

struct SelfTestSwitches {
  bool (*mode)() = nullptr;                               // the self-test mode is on
  bool (*probe_skipped)() = nullptr;                      // an add keeps what it adds without probing it
  void (*fill_readout_keys)(Readout& readout) = nullptr;  // every self-test key of the snapshot
};

void hand_in_self_test_switches(const SelfTestSwitches& switches);

bool self_test_mode_on();
bool self_test_skips_probe();
void fill_self_test_readout_keys(Readout& readout);

}  // namespace morva
