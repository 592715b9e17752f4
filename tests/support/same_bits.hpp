/*
 * The overloads build up from one double to a whole Analysis record. The scalar and span forms
 * compare raw bytes. The optional forms first require both sides to have or lack a value. The
 * record forms check each field through GoogleTest, so a failure's message shows which field's
 * expression differed.
 */
#pragma once
// Bit-for-bit comparison of measurements: two doubles are the same when their bytes are (a NaN equals a NaN
// of the same bits, 0.0 differs from -0.0), and a record is the same when every field is.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "core/analysis/analysis.hpp"
#include "core/analysis/spectrum.hpp"

namespace morva::test {

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_bits(std::span<const double> a, std::span<const double> b) {
  // Sizes are compared first, so memcmp reads the same length from both spans. An empty span skips
  // memcmp, which must not be given the null data() an empty span may hold, even with length zero.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  // Two empty optionals are the same. *b is read only after presence matched and a holds a value.
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

inline void expect_same_bits(const BandSpectrum& a, const BandSpectrum& b) {
  EXPECT_TRUE(same_bits(a.spectrum, b.spectrum));
  EXPECT_TRUE(same_bits(a.selection.p95_db, b.selection.p95_db));
  EXPECT_TRUE(same_bits(a.selection.drop_seconds, b.selection.drop_seconds));
  EXPECT_TRUE(same_bits(a.selection.selected_seconds, b.selection.selected_seconds));
  EXPECT_TRUE(same_bits(a.selection.active_seconds, b.selection.active_seconds));
  EXPECT_EQ(a.selection.mode, b.selection.mode);
  EXPECT_EQ(a.selection.fell_back, b.selection.fell_back);
  EXPECT_EQ(a.selection.is_short, b.selection.is_short);
  EXPECT_TRUE(same_bits(a.levels_db, b.levels_db));
  EXPECT_TRUE(same_bits(a.powers, b.powers));
  EXPECT_TRUE(same_bits(a.shares_db, b.shares_db));
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.active_frames, b.active_frames);
  EXPECT_EQ(a.fft_size, b.fft_size);
  EXPECT_TRUE(same_bits(a.sample_rate, b.sample_rate));
}

inline void expect_same_bits(const std::optional<BandSpectrum>& a, const std::optional<BandSpectrum>& b) {
  // ASSERT_EQ returns from this function when presence differs, so *b is never dereferenced when
  // empty. The caller keeps running its other checks.
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) expect_same_bits(*a, *b);
}

inline void expect_same_bits(const Analysis& a, const Analysis& b) {
  EXPECT_TRUE(same_bits(a.lufs_i, b.lufs_i));
  EXPECT_TRUE(same_bits(a.lra_lu, b.lra_lu));
  EXPECT_TRUE(same_bits(a.correlation, b.correlation));
  EXPECT_TRUE(same_bits(a.low_band_width_db, b.low_band_width_db));
  EXPECT_TRUE(same_bits(a.top_ratio_db, b.top_ratio_db));
  // Presence is asserted separately because this optional is not a plain double. A mismatch here
  // returns at once, so the fields after it in this Analysis go unchecked.
  ASSERT_EQ(a.band_share_db.has_value(), b.band_share_db.has_value());
  if (a.band_share_db) {
    EXPECT_TRUE(same_bits(*a.band_share_db, *b.band_share_db));
  }
  expect_same_bits(a.band_spectrum, b.band_spectrum);
  EXPECT_TRUE(same_bits(a.sample_rate, b.sample_rate));
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_TRUE(same_bits(a.seconds, b.seconds));
  EXPECT_TRUE(same_bits(a.true_peak_dbtp, b.true_peak_dbtp));
  EXPECT_TRUE(same_bits(a.sample_peak_dbfs, b.sample_peak_dbfs));
  EXPECT_TRUE(same_bits(a.rms_dbfs, b.rms_dbfs));
  EXPECT_TRUE(same_bits(a.crest_db, b.crest_db));
  EXPECT_TRUE(same_bits(a.dc_offset, b.dc_offset));
  EXPECT_TRUE(same_bits(a.near_peak_percent, b.near_peak_percent));
  EXPECT_EQ(a.non_finite, b.non_finite);
}

}  // namespace morva::test
