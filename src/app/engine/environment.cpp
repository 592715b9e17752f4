/*
 * Reads named variables through a process-wide override map, checked under its mutex before the
 * real environment. An entry holding a value replaces the environment's value, and an entry
 * holding none hides the variable. Removing the entry lets the environment show through again. The
 * three predicates are all built on environment_value.
 */
#include "app/engine/environment.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include "app/engine/text.hpp"

namespace morva {
namespace {

struct SetValues {
  std::mutex lock;
  // A name mapped to none is hidden: it reads as absent whatever the environment holds.
  std::map<std::string, std::optional<std::string>, std::less<>> values;
};

// Never destroyed: detached workers may still read a switch while the process exits.
SetValues& set_values() {
  static SetValues* const instance = new SetValues;
  return *instance;
}

}  // namespace

std::optional<std::string> environment_value(std::string_view name) {
  {
    SetValues& s = set_values();
    const std::lock_guard guard(s.lock);
    // A hidden entry returns none here and never falls through to getenv.
    if (const auto found = s.values.find(name); found != s.values.end()) return found->second;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool variable_present(std::string_view name) { return environment_value(name).has_value(); }

std::optional<std::string> variable_given(std::string_view name) {
  std::optional<std::string> value = environment_value(name);
  // Empty values and values that are not valid UTF-8 count as not given, the same as absent ones.
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool variable_not_empty(std::string_view name) {
  const std::optional<std::string> value = environment_value(name);
  return value && !value->empty();
}

void set_environment_value(std::string_view name, std::optional<std::string> value) {
  SetValues& s = set_values();
  const std::lock_guard guard(s.lock);
  // Setting a name again replaces its earlier override.
  s.values.insert_or_assign(std::string(name), std::move(value));
}

void restore_environment_value(std::string_view name) {
  SetValues& s = set_values();
  const std::lock_guard guard(s.lock);
  if (const auto found = s.values.find(name); found != s.values.end()) s.values.erase(found);
}

}  // namespace morva
