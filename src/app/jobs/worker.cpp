/*
 * Runs background work on detached threads. spawn_worker names the thread and runs the body
 * through run_guarded, which catches anything thrown, logs it with panic_message's text and calls
 * the clear callback. panic throws a Panic, which panic_message and track_failure_sentence turn
 * back into text.
 */
#include "app/jobs/worker.hpp"

#include <pthread.h>

#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/engine/diagnostics.hpp"
#include "app/engine/environment.hpp"

namespace morva {

void panic(std::string message) { throw Panic{std::move(message)}; }

void panic_if_asked(std::string_view name) {
  const std::optional<std::string> asked = variable_given(kPanicThreadVariable);
  if (!asked || *asked != name) return;
  panic(fmt::format("{}={}: this worker panicked on purpose", kPanicThreadVariable, name));
}

std::string panic_message(const std::exception_ptr& payload) {
  if (!payload) return "no message";
  try {
    // Rethrowing is the only way to learn an exception_ptr's type; Panic is tried first because it
    // is not a std::exception.
    std::rethrow_exception(payload);
  } catch (const Panic& raised) {
    return raised.message;
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? std::string{text} : std::string{"no message"};
  } catch (...) {
    return "no message";
  }
}

std::string track_failure_sentence(const std::exception_ptr& payload) {
  try {
    // A null payload skips the rethrow and falls through to the general sentence, carrying "no
    // message".
    if (payload) std::rethrow_exception(payload);
  } catch (const std::bad_alloc&) {
    return std::string(kOutOfMemory);
  } catch (...) {
  }
  return fmt::format("this track failed unexpectedly (a bug in Brindlow): {}", panic_message(payload));
}

bool run_guarded(std::string_view label, const std::function<void()>& body,
                 const std::function<void(const std::string&)>& clear) {
  std::string message;
  try {
    body();
    return true;
  } catch (...) {
    // The message is taken inside the handler, where current_exception is the escaping payload;
    // logging and clearing run after the handler has ended.
    message = panic_message(std::current_exception());
  }
  log_untimed("thread", fmt::format("the {} worker panicked: {}; its state is cleared", label, message));
  if (clear) {
    try {
      clear(message);
    } catch (...) {
      log_untimed("thread", fmt::format("clearing the {} worker's state panicked: {}", label,
                                        panic_message(std::current_exception())));
    }
  }
  return false;
}

void name_this_thread(std::string_view label) {
  constexpr std::size_t kMostNameBytes = 15;
  // Labels are cut to 15 bytes because pthread_setname_np refuses names longer than that plus the
  // terminator.
  const std::string name{label.substr(0, kMostNameBytes)};
  pthread_setname_np(pthread_self(), name.c_str());
}

void spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    panic(fmt::format("failed to spawn thread: {}", error.what()));
  }
}

void spawn_worker(std::string label, std::function<void()> body, std::function<void(const std::string&)> clear) {
  spawn_detached([label = std::move(label), body = std::move(body), clear = std::move(clear)] {
    name_this_thread(label);
    run_guarded(label, body, clear);
  });
}

}  // namespace morva
