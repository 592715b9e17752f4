#include "app/headless/release.hpp"

#include "app/headless/shared.hpp"

namespace morva {

// Until the release run is built every call, with or without arguments, answers the usage text.
HeadlessOutcome run_headless_release(std::span<const std::string>) {
  return std::unexpected(std::string(headless_usage()));
}

}  // namespace morva
