// Writes the JSON the pages receive (snapshots and event payloads), made by the application's own
// builders, into the folder given: the page tests load them, so their shape cannot drift from what the
// application sends.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/state/app_state.hpp"
#include "app/state/readout.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"

namespace {

void write(const std::filesystem::path& folder, const std::string& name, const std::string& json) {
  std::ofstream(folder / (name + ".json"), std::ios::binary) << json;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: page_fixtures <folder>\n", stderr);
    return 1;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  morva::Model model = morva::new_model();
  write(folder, "readout-empty", morva::readout_json(morva::build_readout(model)));
  return 0;
}
