#pragma once
// The chain's progress: which stage it is in, how many limiter passes have begun and how far the
// current pass has got, packed into one 64-bit word. One thread (the one mastering the track) writes
// it; any thread may read it at any time without a lock.
//
// Bits 0–7 the stage, 8–23 the pass count (at most 65535), 24 set while the fraction is meaningful,
// 32–63 the fraction of the pass done as unsigned 32-bit fixed point.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace morva {

enum class Stage : std::uint8_t {
  starting = 0,
  measuring = 1,
  corrective_shelf = 2,
  multiband = 3,
  low_band_width = 4,
  clipper = 5,
  limiter = 6,
  choosing_gain = 7,
  matching_reference = 8,
  waveform = 9,
};

// The stage's name as the user reads it; a byte of 9 or more reads as "waveform".
std::string_view stage_name(std::uint8_t stage);

using ProgressWord = std::atomic<std::uint64_t>;

struct ProgressReading {
  std::optional<double> fraction;  // 0 … 1, only while a pass is running
  std::string_view stage;
  std::uint16_t pass = 0;
};

// The writers. Each takes the word by pointer and does nothing when there is none. Only the one
// writer thread modifies the word, so a relaxed load and store make each step.
void reset_progress(ProgressWord* word);
void set_stage(ProgressWord* word, Stage stage);
void begin_pass(ProgressWord* word, Stage stage);
void report_fraction(ProgressWord* word, std::uint64_t done, std::uint64_t total);

ProgressReading read_progress(std::uint64_t word);
inline ProgressReading read_progress(const ProgressWord& word) {
  return read_progress(word.load(std::memory_order_relaxed));
}

}  // namespace morva
