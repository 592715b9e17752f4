#pragma once
// A generated track written as a 24-bit WAV into a scratch folder of its own, for the benchmarks that
// hand a file to the program or to its commands; the folder goes when the value does.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/buffer.hpp"
#include "core/dsp/dither.hpp"
#include "io/write.hpp"

namespace morva::bench {

struct TrackFile {
  std::filesystem::path folder;
  std::filesystem::path track;

  // `prefix` names the scratch folder under the temporary directory.
  TrackFile(std::string_view prefix, const AudioBuffer& source) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    folder = ::mkdtemp(pattern.data());
    track = folder / "track.wav";
    const Codes codes = dither_channels(source.channels, source.sample_rate, WordLength::Bits24);
    if (!write_audio_file(track, Container::Wav, source.sample_rate, codes, kWordCode24, std::nullopt)) std::abort();
  }
  ~TrackFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  TrackFile(const TrackFile&) = delete;
  TrackFile& operator=(const TrackFile&) = delete;
};

}  // namespace morva::bench
