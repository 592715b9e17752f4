#pragma once
// The program's switches from the process environment, read at every call: nothing caches them.
//
// Every read goes through here rather than std::getenv, so that a test can set a switch for the program
// without changing the process environment: setenv while another thread calls getenv is a data race (the
// environment may be reallocated under the reader), and the application's tests leave worker threads
// running that read switches at every snapshot.
#include <optional>
#include <string>
#include <string_view>

namespace morva {

// The variable's value, the empty value included; none when it is absent. A value set in place of the
// environment (below) wins over the environment's own.
std::optional<std::string> environment_value(std::string_view name);

// Present: the variable exists, the empty value included.
bool variable_present(std::string_view name);
// Given: it exists and holds non-empty, valid UTF-8 text, which is then its value.
std::optional<std::string> variable_given(std::string_view name);
// Present with at least one byte, whatever the bytes are.
bool variable_not_empty(std::string_view name);

// Sets (a value) or hides (none) a variable for this process's reads above, without touching the process
// environment; `restore_environment_value` takes the setting away again. Safe beside readers on other
// threads.
void set_environment_value(std::string_view name, std::optional<std::string> value);
void restore_environment_value(std::string_view name);

}  // namespace morva
