/*
 * Packs the chain's progress into one 64-bit word and unpacks it, using the same masks and shifts
 * on both sides. Each writer rebuilds the whole word from the fields it keeps plus the one it
 * changes, then stores it. set_stage keeps only the pass count. begin_pass raises the count and
 * sets the running bit. report_fraction keeps stage, pass and running bit and replaces the
 * fraction. read_progress gives a fraction only while the running bit is set.
 */
#include "core/chain/progress.hpp"

#include <array>
#include <cmath>

#include <algorithm>

namespace morva {

namespace {

constexpr std::uint64_t kStageMask = 0xFF;
constexpr std::uint64_t kPassShift = 8;
constexpr std::uint64_t kPassMask = 0xFFFF00;
constexpr std::uint64_t kMaxPasses = 65535;
constexpr std::uint64_t kRunningBit = std::uint64_t{1} << 24;
constexpr std::uint64_t kFractionShift = 32;
constexpr double kFractionScale = 4294967295.0;

constexpr std::array<std::string_view, 10> kStageNames = {
    "starting", "measuring the file", "corrective shelf",       "multiband", "low-band width", "clipper",
    "limiter",  "choosing the gain",  "matching the reference", "waveform",
};

std::uint64_t load(const ProgressWord* word) { return word->load(std::memory_order_relaxed); }
void store(ProgressWord* word, std::uint64_t value) { word->store(value, std::memory_order_relaxed); }

}  // namespace

std::string_view stage_name(std::uint8_t stage) {
  // A byte past the table, for example 200, reads as the last name rather than failing.
  return stage < kStageNames.size() ? kStageNames[stage] : kStageNames.back();
}

void reset_progress(ProgressWord* word) {
  if (word) store(word, 0);
}

void set_stage(ProgressWord* word, Stage stage) {
  if (!word) return;
  // Masking with kPassMask alone clears the running bit and the fraction, so readings after a
  // stage change show no fraction until the next begin_pass.
  store(word, (load(word) & kPassMask) | static_cast<std::uint64_t>(stage));
}

void begin_pass(ProgressWord* word, Stage stage) {
  if (!word) return;
  // The count saturates: an old count of 65535 is clamped to 65534 and stays 65535 after the
  // increment, so it never carries into the running bit.
  const std::uint64_t count = std::min((load(word) & kPassMask) >> kPassShift, kMaxPasses - 1) + 1;
  store(word, (count << kPassShift) + kRunningBit + static_cast<std::uint64_t>(stage));
}

void report_fraction(ProgressWord* word, std::uint64_t done, std::uint64_t total) {
  if (!word) return;
  // Worked example: done 3 of total 4 gives 0.75, and round(0.75 × 4294967295) is 3221225471. A
  // total of 0 with work done gives infinity, which is capped at 1.
  const double share = std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
  const double scaled = std::round(share * kFractionScale);  // NaN for 0 / 0 saturates to 0 below
  const std::uint64_t q = scaled > 0.0 ? static_cast<std::uint64_t>(std::min(scaled, kFractionScale)) : 0;
  // The mask zeroes bits 25–31 and the old fraction, so the addition sets the fraction without
  // disturbing other fields.
  store(word, (load(word) & (kRunningBit | kPassMask | kStageMask)) + (q << kFractionShift));
}

ProgressReading read_progress(std::uint64_t word) {
  ProgressReading reading;
  reading.stage = stage_name(static_cast<std::uint8_t>(word & kStageMask));
  reading.pass = static_cast<std::uint16_t>((word & kPassMask) >> kPassShift);
  if (word & kRunningBit) {
    // After begin_pass and before any report, the fraction field is 0, so this reads 0.
    reading.fraction = static_cast<double>(word >> kFractionShift) / kFractionScale;
  }
  return reading;
}

}  // namespace morva
