#pragma once
// The run time of the asynchronous commands: a pool of threads for blocking work that grows when every
// thread is busy and lets idle ones go, so a slow read or render never waits behind another and never
// runs on the thread that delivers the pages' calls.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace morva {

// Threads beyond this wait in line rather than start.
inline constexpr std::size_t kBlockingThreadsMost = 64;
// An idle thread ends after this long without work.
inline constexpr std::chrono::seconds kBlockingIdle{10};

// Runs `work` on a thread of the pool: an idle one when there is one, else a new one up to the bound.
// `work` must not let anything escape (run_task guards it); the pool lives as long as the process.
void run_blocking(std::function<void()> work);

// A task's blocking work, guarded: `work` runs on the pool and its result goes to `done`. When anything
// escapes `work`, `failed` is called instead with the run time's sentence: "the {task} task panicked:
// {message}".
void run_task(std::string_view task, std::function<void()> work, std::function<void(std::string)> failed);

// The run time's sentence for a task whose work panicked.
std::string task_panicked(std::string_view task, std::string_view message);

}  // namespace morva
