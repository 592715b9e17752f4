#pragma once
// What every background worker shares: the panic (a bug escaping a job's body, never an error the user
// reads), the self-test hook that raises one on purpose, and the guard that turns an escaping panic into
// one log line and a cleaned-up model instead of an ended process.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace morva {

// A bug raised deliberately. Not a std::exception, so no layer that turns errors into sentences can
// take it for one.
struct Panic {
  std::string message;
};

[[noreturn]] void panic(std::string message);

// The self-test variable that makes one named worker panic as its first step.
inline constexpr const char* kPanicThreadVariable = "MORVA_PANIC_THREAD";

// Read at every call: when MORVA_PANIC_THREAD is valid UTF-8 and equals `name` byte for byte, panics with
// "MORVA_PANIC_THREAD={name}: this worker panicked on purpose".
void panic_if_asked(std::string_view name);

// The text a caught payload carries: a Panic's message, a std::exception's what(), a thrown string;
// otherwise "no message".
std::string panic_message(const std::exception_ptr& payload);

// A track that ran out of memory failed for want of memory, not on a bug: its sentence says so.
inline constexpr std::string_view kOutOfMemory =
    "out of memory: the computer could not give this track the memory it needs";

// The failure sentence of a track whose work threw `payload`: kOutOfMemory for an allocation that failed,
// else "this track failed unexpectedly (a bug in Brindlow): {panic_message}".
std::string track_failure_sentence(const std::exception_ptr& payload);

// Runs `body`. When anything escapes it, writes "[thread] the {label} worker panicked: {message}; its
// state is cleared" to standard error and calls `clear` with the message (a panic there is only logged).
// Answers whether the body returned normally.
bool run_guarded(std::string_view label, const std::function<void()>& body,
                 const std::function<void(const std::string&)>& clear);

// Starts a detached thread named `label` that runs `body` under run_guarded. When the thread cannot be
// started, the calling thread panics with "failed to spawn thread: {the system's error}".
void spawn_worker(std::string label, std::function<void()> body, std::function<void(const std::string&)> clear);

// Starts a detached thread running `body` as it is (no guard, no name): for loops that guard each step
// themselves. Panics like spawn_worker when the thread cannot be started.
void spawn_detached(std::function<void()> body);

// Names the calling thread for debuggers and `ps` (the system keeps at most 15 bytes).
void name_this_thread(std::string_view label);

}  // namespace morva
