#pragma once
// A switch of the program set, or hidden when given null, until the end of the scope, then put back as it
// read before. Set through the program's own environment reader, never in the process environment itself:
// worker threads of earlier tests may still be reading it. A child process is given its variables on its
// own command line instead.
#include <optional>
#include <string>

#include "app/engine/environment.hpp"

namespace morva::test {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name), old_(environment_value(name)) {
    set_environment_value(name_, value == nullptr ? std::nullopt : std::optional<std::string>(value));
  }
  ~ScopedVariable() { set_environment_value(name_, old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace morva::test
