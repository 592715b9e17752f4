// The probe of arbitrary files, and the wording of whatever the readers say about them.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/engine/probe.hpp"
#include "io/decode.hpp"

namespace {

// One scratch file per fuzzing process, rewritten for every input.
const std::filesystem::path& scratch_path() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "morva-probe-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    std::atexit([] { std::remove(scratch_path().c_str()); });
    return std::filesystem::path(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& path = scratch_path();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
  (void)morva::probe_file(path);

  const std::span<const unsigned char> bytes(data, size);
  const auto decoded = morva::detail::decode_memory(bytes, "fuzz.wav", std::nullopt);
  if (!decoded) {
    const std::string words = morva::read_error_words(decoded.error(), "fuzz.wav");
    if (words.empty()) __builtin_trap();
  }
  return 0;
}
