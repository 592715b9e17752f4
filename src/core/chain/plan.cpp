/*
 * Turns chain errors into text and decides whether two plans, their stages or their settings are
 * unchanged. describe_chain_error gives the user's wording and debug_chain_error a field-by-field
 * log line. Both visit the error's variant with one lambda per alternative and pass sample rates
 * through shortest_decimal. The same_* functions build up from small helpers that compare field by
 * field with plain ==. same_plan_as widens same_stages, which looks at the stage parameters alone.
 */
#include "core/chain/plan.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace morva {

std::string shortest_decimal(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e17) {
    return fmt::format("{:.0f}", value);
  }
  // to_chars writes no terminator, so result.ptr marks the end of the text.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

namespace {

// Merges the lambdas below into one visitor, so std::visit calls the one whose parameter matches
// the held alternative. An alternative added to ChainError::kind without a lambda here fails to
// compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string describe_chain_error(const ChainError& error) {
  return std::visit(
      Overloaded{
          [](const ChainError::EmptySelection& e) { return fmt::format("empty selection [{}, {})", e.start, e.end); },
          [](const ChainError::OutOfRange& e) {
            return fmt::format("selection ends at frame {} of a {}-frame file", e.end, e.frames);
          },
          [](const ChainError::WrongFile& e) {
            return fmt::format("the analysis is of a different file ({} frames at {} Hz)", e.frames,
                               shortest_decimal(e.sample_rate));
          },
          [](const ChainError::WrongChannels& e) {
            return fmt::format("the analysis is of a {}-channel file and this buffer has {}", e.want, e.got);
          },
          [](const ChainError::WrongRegion& e) {
            return fmt::format("the region [{}, {}) is not the window [{}, {}) this preview needs", e.got.first,
                               e.got.second, e.want.first, e.want.second);
          },
          [](const ChainError::NeedsAnalysis& e) {
            return fmt::format("`{}` is not a replan input: changing it needs a new analysis", e.field);
          },
          [](const ChainError::NonFiniteSample& e) {
            // The channel is counted from 1 here, while debug_chain_error prints the stored value
            // as it is.
            return fmt::format("channel {} holds a sample that is not a finite number at frame {}", e.channel + 1,
                               e.frame);
          },
          [](const ChainError::RateTooHigh& e) {
            return fmt::format("a sample rate of {} Hz is above the 768000 Hz this program masters",
                               shortest_decimal(e.sample_rate));
          },
          [](const ChainError::RateTooLow& e) {
            return fmt::format("a sample rate of {} Hz is below the 8000 Hz this program masters",
                               shortest_decimal(e.sample_rate));
          },
      },
      error.kind);
}

std::string debug_chain_error(const ChainError& error) {
  return std::visit(
      Overloaded{
          [](const ChainError::EmptySelection& e) {
            // Doubled braces are fmt's escape for literal { and } around the fields.
            return fmt::format("EmptySelection {{ start: {}, end: {} }}", e.start, e.end);
          },
          [](const ChainError::OutOfRange& e) {
            return fmt::format("OutOfRange {{ end: {}, frames: {} }}", e.end, e.frames);
          },
          [](const ChainError::WrongFile& e) {
            return fmt::format("WrongFile {{ frames: {}, sample_rate: {} }}", e.frames,
                               shortest_decimal(e.sample_rate));
          },
          [](const ChainError::WrongChannels& e) {
            return fmt::format("WrongChannels {{ want: {}, got: {} }}", e.want, e.got);
          },
          [](const ChainError::WrongRegion& e) {
            return fmt::format("WrongRegion {{ want: ({}, {}), got: ({}, {}) }}", e.want.first, e.want.second,
                               e.got.first, e.got.second);
          },
          [](const ChainError::NeedsAnalysis& e) { return fmt::format("NeedsAnalysis {{ field: \"{}\" }}", e.field); },
          [](const ChainError::NonFiniteSample& e) {
            return fmt::format("NonFiniteSample {{ channel: {}, frame: {} }}", e.channel, e.frame);
          },
          [](const ChainError::RateTooHigh& e) {
            return fmt::format("RateTooHigh {{ sample_rate: {} }}", shortest_decimal(e.sample_rate));
          },
          [](const ChainError::RateTooLow& e) {
            return fmt::format("RateTooLow {{ sample_rate: {} }}", shortest_decimal(e.sample_rate));
          },
      },
      error.kind);
}

namespace {

// Exact equality of optional values with a comparison for the contents.
template <class T, class Same>
bool same_optional(const std::optional<T>& a, const std::optional<T>& b, Same same) {
  // Two empty optionals are equal, and an empty one never equals a filled one. The comparison is
  // called only when both hold a value.
  if (a.has_value() != b.has_value()) return false;
  return !a || same(*a, *b);
}

template <std::size_t N>
bool same_floats(const std::array<double, N>& a, const std::array<double, N>& b) {
  for (std::size_t i = 0; i < N; ++i) {
    // Written as !(a == b), so a NaN on either side makes the arrays differ, while 0 and -0 still
    // match.
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool same_double(double a, double b) { return a == b; }

bool same_selection(const SpectrumSelection& a, const SpectrumSelection& b) {
  return a.p95_db == b.p95_db && a.drop_seconds == b.drop_seconds && a.selected_seconds == b.selected_seconds &&
         a.active_seconds == b.active_seconds && a.mode == b.mode && a.fell_back == b.fell_back &&
         a.is_short == b.is_short;
}

bool same_shelf(const ShelfParams& a, const ShelfParams& b) {
  return a.freq_hz == b.freq_hz && a.q == b.q && a.gain_db == b.gain_db;
}

bool same_width(const WidthParams& a, const WidthParams& b) {
  return a.cutoff_hz == b.cutoff_hz && a.width_db == b.width_db && a.smoothing_ms == b.smoothing_ms &&
         a.release_ms == b.release_ms;
}

bool same_clipper(const ClipperParams& a, const ClipperParams& b) {
  return a.ceiling_db == b.ceiling_db && a.knee_db == b.knee_db;
}

bool same_shaver(const ShaverParams& a, const ShaverParams& b) {
  return a.threshold_db == b.threshold_db && a.window_ms == b.window_ms && a.release_low_ms == b.release_low_ms &&
         a.release_mid_ms == b.release_mid_ms && a.release_high_ms == b.release_high_ms;
}

}  // namespace

bool same_reference(const std::optional<ReferenceSpectrum>& a, const std::optional<ReferenceSpectrum>& b) {
  return same_optional(a, b, [](const ReferenceSpectrum& x, const ReferenceSpectrum& y) {
    return same_floats(x.levels_db, y.levels_db) && same_selection(x.selection, y.selection);
  });
}

bool same_multiband(const std::optional<MultibandParams>& a, const std::optional<MultibandParams>& b) {
  return same_optional(a, b, [](const MultibandParams& x, const MultibandParams& y) {
    return x.crossover_low_hz == y.crossover_low_hz && x.crossover_high_hz == y.crossover_high_hz &&
           x.gain_low_db == y.gain_low_db && x.gain_mid_db == y.gain_mid_db && x.gain_high_db == y.gain_high_db &&
           same_optional(x.shaver, y.shaver, same_shaver);
  });
}

// Every field of Settings is compared. The optional ones go through same_optional, so a value that
// appears or disappears counts as a change.
bool same_settings(const Settings& a, const Settings& b) {
  return same_optional(a.band_share_db, b.band_share_db, same_floats<3>) &&
         same_optional(a.low_band_width_db, b.low_band_width_db, same_double) &&
         same_optional(a.top_ratio_db, b.top_ratio_db, same_double) &&
         same_reference(a.match_reference, b.match_reference) && a.lufs_i == b.lufs_i &&
         a.ceiling_dbtp == b.ceiling_dbtp && a.match_amount == b.match_amount &&
         a.match_limit_scale == b.match_limit_scale && a.shave_peaks == b.shave_peaks && a.clip_peaks == b.clip_peaks &&
         a.clip_when_needed == b.clip_when_needed && a.share_estimator == b.share_estimator;
}

// Only the five stage records are compared, not the gain, the lookahead or the settings. Two plans
// that differ only in their gain therefore have the same stages, which lets the preview reuse the
// stage states saved with a track.
bool same_stages(const Plan& a, const Plan& b) {
  return same_optional(a.corrective_shelf, b.corrective_shelf, same_shelf) &&
         same_multiband(a.multiband, b.multiband) &&
         same_optional(a.match_eq_db, b.match_eq_db, same_floats<kThirdOctaveBands>) &&
         same_optional(a.low_band_width, b.low_band_width, same_width) &&
         same_optional(a.clipper, b.clipper, same_clipper);
}

// gain_points, match_curve, open_loop_gain_db, predicted_lufs and the three flags are left out.
// Plans that differ only in what they report still count as the same plan.
bool same_plan_as(const Plan& a, const Plan& b) {
  return a.lookahead_ms == b.lookahead_ms && a.gain_db == b.gain_db && same_settings(a.settings, b.settings) &&
         same_stages(a, b);
}

}  // namespace morva
