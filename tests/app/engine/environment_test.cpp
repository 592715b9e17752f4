#include "app/engine/environment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace morva {
namespace {

// PATH is in every test run's environment; the test reads it and never changes the environment itself, since
// threads of earlier tests may still be reading it.
TEST(Environment, ASetValueWinsAndRestoringShowsTheEnvironmentAgain) {
  constexpr const char* kName = "PATH";
  const char* real = std::getenv(kName);
  ASSERT_NE(real, nullptr);
  const std::string from_environment(real);
  EXPECT_EQ(environment_value(kName), from_environment);

  set_environment_value(kName, "set here");
  EXPECT_EQ(environment_value(kName), "set here");
  EXPECT_EQ(std::string(std::getenv(kName)), from_environment) << "the process environment is never changed";

  set_environment_value(kName, std::nullopt);
  EXPECT_EQ(environment_value(kName), std::nullopt) << "a hidden variable reads as absent";
  EXPECT_FALSE(variable_present(kName));

  set_environment_value(kName, "");
  EXPECT_TRUE(variable_present(kName));
  EXPECT_FALSE(variable_not_empty(kName));
  EXPECT_EQ(variable_given(kName), std::nullopt);

  set_environment_value(kName, "\xff\xfe");
  EXPECT_TRUE(variable_not_empty(kName));
  EXPECT_EQ(variable_given(kName), std::nullopt) << "given asks for valid UTF-8";

  restore_environment_value(kName);
  EXPECT_EQ(variable_given(kName), from_environment);
}

// Readers on other threads while a test sets and restores: the ThreadSanitizer run checks that nothing races.
TEST(Environment, SettingBesideReadersOnOtherThreads) {
  constexpr const char* kShared = "MORVA_ENVIRONMENT_TEST_SHARED";
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> seen_set{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (variable_given(kShared) == "on") seen_set.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    set_environment_value(kShared, round % 2 == 0 ? "on" : "off");
    EXPECT_EQ(variable_given(kShared), round % 2 == 0 ? "on" : "off");
  }
  set_environment_value(kShared, "on");
  while (seen_set.load() == 0) std::this_thread::yield();
  stop = true;
  readers.clear();
  restore_environment_value(kShared);
  EXPECT_EQ(environment_value(kShared), std::nullopt);
}

}  // namespace
}  // namespace morva
