/*
 * Tests the process-wide start-load hook: set_start_load_hook installs a function and returns the
 * one it replaced, and start_load passes the app handle and track index to it. With no hook
 * installed, start_load reports success without asking anything.
 */
#include "app/state/load_hook.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace morva {
namespace {

TEST(StartLoadHook, WithoutAStarterNothingStartsAndWithOneItIsAskedAndAnswers) {
  // The empty hook goes in first and whatever was installed is kept, so it can be restored at the
  // end.
  StartLoadHook previous = set_start_load_hook({});
  AppState state;
  const AppHandle app{&state, nullptr};
  EXPECT_TRUE(start_load(app, 3).has_value());

  std::vector<std::size_t> asked;
  set_start_load_hook([&](const AppHandle& handle, std::size_t index) -> std::expected<void, std::string> {
    EXPECT_EQ(handle.state, &state);
    asked.push_back(index);
    if (index >= 2) return std::unexpected(std::string("no such track"));
    return {};
  });
  EXPECT_TRUE(start_load(app, 1).has_value());
  EXPECT_EQ(start_load(app, 2).error(), "no such track");
  EXPECT_EQ(asked, (std::vector<std::size_t>{1, 2}));

  // Setting a starter gives back the one it replaces.
  const StartLoadHook mine = set_start_load_hook(std::move(previous));
  // The hook handed back is the recording lambda, so calling it records a third index.
  ASSERT_TRUE(static_cast<bool>(mine));
  EXPECT_TRUE(mine(app, 0).has_value());
  EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace morva
