#pragma once
// The records the mastering chain passes around: the target of one track (`Settings`), what the
// chain derived for it (`Plan`), the chain's refusals (`ChainError`), and the exact equality tests
// that decide whether a plan, its stages or its settings are unchanged.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/analysis/spectrum.hpp"
#include "core/chain/match_curve.hpp"
#include "core/dsp/clipper.hpp"
#include "core/dsp/multiband.hpp"
#include "core/dsp/shelf.hpp"
#include "core/dsp/width.hpp"

namespace morva {

// A reference track's third-octave balance, as the reference match keeps it.
struct ReferenceSpectrum {
  std::array<double, kThirdOctaveBands> levels_db{};
  SpectrumSelection selection;
};

struct Settings {
  std::optional<std::array<double, 3>> band_share_db;  // low, mid, high; absent: keep the measured shares
  std::optional<double> low_band_width_db;             // absent: no low-band width stage
  std::optional<double> top_ratio_db;                  // absent: no corrective shelf
  std::optional<ReferenceSpectrum> match_reference;    // absent: no reference match
  double lufs_i = 0.0;
  double ceiling_dbtp = 0.0;
  double match_amount = 0.0;  // 0 … 1
  double match_limit_scale = 1.0;
  bool shave_peaks = false;
  bool clip_peaks = false;
  bool clip_when_needed = false;
  std::uint8_t share_estimator = 0;  // 0 Welch, 1 third-octave
};

struct Plan {
  Settings settings;
  std::optional<ShelfParams> corrective_shelf;
  std::optional<std::array<double, kThirdOctaveBands>> match_eq_db;
  std::optional<WidthParams> low_band_width;
  std::optional<ClipperParams> clipper;
  std::optional<MultibandParams> multiband;
  double lookahead_ms = 0.0;
  double gain_db = 0.0;
  // What the gain search and the replan report; never compared.
  std::vector<std::pair<double, double>> gain_points;  // (gain dB, LUFS) in the order measured
  std::optional<MatchCurve> match_curve;
  double open_loop_gain_db = 0.0;
  double predicted_lufs = 0.0;  // NaN when nothing was measured
  bool reached = false;
  bool provisional = false;
  bool stale_trace = false;
};

// A chosen point counts as landed within this distance of the target (0.2 as the sum 0.1 + 0.1 rounds).
inline constexpr double kReachedToleranceLu = 0.19999999999999998;

// The chain's refusals.
struct ChainError {
  struct EmptySelection {
    std::uint64_t start = 0, end = 0;
  };
  struct OutOfRange {
    std::uint64_t end = 0, frames = 0;
  };
  struct WrongFile {
    std::uint64_t frames = 0;
    double sample_rate = 0.0;
  };
  struct WrongChannels {
    std::uint64_t want = 0, got = 0;
  };
  struct WrongRegion {
    std::pair<std::uint64_t, std::uint64_t> want, got;
  };
  struct NeedsAnalysis {
    std::string field;
  };
  // The source cannot be mastered: a sample that is not a finite number.
  struct NonFiniteSample {
    std::uint64_t channel = 0, frame = 0;
  };
  // The source's rate is beyond what the chain masters.
  struct RateTooHigh {
    double sample_rate = 0.0;
  };
  // The source's rate is below what the chain masters.
  struct RateTooLow {
    double sample_rate = 0.0;
  };
  std::variant<EmptySelection, OutOfRange, WrongFile, WrongChannels, WrongRegion, NeedsAnalysis, NonFiniteSample,
               RateTooHigh, RateTooLow>
      kind;
};

std::string describe_chain_error(const ChainError& error);
// The variant's name and each field with its value, for the logs.
std::string debug_chain_error(const ChainError& error);
// Shortest decimal that reads back as the same double; whole values print without a point ("44100").
std::string shortest_decimal(double value);

// Exact floating-point equality throughout: NaN never equal, 0 equal to -0.
bool same_settings(const Settings& a, const Settings& b);
bool same_stages(const Plan& a, const Plan& b);
bool same_plan_as(const Plan& a, const Plan& b);
bool same_multiband(const std::optional<MultibandParams>& a, const std::optional<MultibandParams>& b);
bool same_reference(const std::optional<ReferenceSpectrum>& a, const std::optional<ReferenceSpectrum>& b);

}  // namespace morva
