#pragma once
// The sentence of every write that is refused or fails: "cannot write {file}: {why}".
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace morva {

template <typename... Args>
std::string write_failure(std::string_view file, fmt::format_string<Args...> why, Args&&... args) {
  return fmt::format("cannot write {}: {}", file, fmt::format(why, std::forward<Args>(args)...));
}

}  // namespace morva
