#pragma once
// Planning the corrective shelf: the top ratio of a power spectrum seen through a 6 kHz shelf, the
// solver that picks the shelf's gain, and the plan's shelf for a buffer.
#include <optional>
#include <span>

#include "core/buffer.hpp"
#include "core/dsp/shelf.hpp"

namespace morva {

// Top ratio in dB (power 6–20 kHz over power 2–6 kHz) of a power spectrum after a 6 kHz shelf of
// `gain_db`; absent when either region holds no power.
std::optional<double> top_ratio(std::span<const double> freqs, std::span<const double> powers, double sample_rate,
                                double gain_db);
// The gain in -6..0 dB of the 6 kHz shelf that brings the top ratio to `target_db`.
std::optional<double> top_shelf_solver(std::span<const double> freqs, std::span<const double> powers,
                                       double sample_rate, double target_db);

// The corrective shelf a track's plan carries: solved from the Welch spectrum of the mono mix when the target
// asks for a top-end balance; none when it does not, when the buffer holds no audio, or when the solved gain is 0.
std::optional<ShelfParams> plan_corrective_shelf(const AudioBuffer& buffer, std::optional<double> top_ratio_db);

}  // namespace morva
