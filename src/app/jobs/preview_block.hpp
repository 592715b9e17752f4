#pragma once
// The preview block: the focused track's selection as the page plays it, the input and the master in one
// binary answer so the page can switch between them without a gap; and `get_preview`'s work, which makes
// the block from the loaded selection.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/previews.hpp"
#include "app/state/app_state.hpp"

namespace morva {

// The block's bytes. All numbers little-endian, no padding:
//   0 magic, 4 channels, 8 frames (u32, low 32 bits) · 12 sample rate, 16 input gain dB, 20 master gain dB
//   (f32) · 24 1 when the master follows (u32) · 28 the selection's start frame (u32, capped) ·
//   32 the input, interleaved f32 · then the master, interleaved f32, when flagged.
using PreviewBlock = std::vector<std::uint8_t>;

// "MORV" read most significant byte first; on the wire the bytes 0x56 0x52 0x4F 0x4D.
inline constexpr std::uint32_t kPreviewMagic = 0x4D4F5256;
inline constexpr std::size_t kPreviewHeaderBytes = 32;
// A start frame that does not fit the header's 32 bits is written as this.
inline constexpr std::uint64_t kPreviewStartCap = 0xFFFFFFFF;

// The refusal of every preview command while no part of the focused track is held.
inline constexpr std::string_view kNoFile = "no file";

// `get_preview`'s branch words: how the loaded plan relates to the made master's own plan.
inline constexpr std::string_view kBranchSnapshot = "snapshot";            // the same plan
inline constexpr std::string_view kBranchSameStages = "restored-shaping";  // the same stages
inline constexpr std::string_view kBranchCold = "cold";                    // neither

// The block of exactly 32 + 4 × (input samples + master samples) bytes. The rate and the gains are
// narrowed to 32-bit floats; channels and frames keep their low 32 bits.
PreviewBlock write_preview_block(double sample_rate, std::uint64_t channels, std::uint64_t frames, double input_gain_db,
                                 double master_gain_db, std::span<const float> input,
                                 std::optional<std::span<const float>> master, std::uint64_t start_frame);
// The block of a rendered preview, both sides.
PreviewBlock write_preview_block(const PreviewSamples& preview, std::uint64_t start_frame);

// The branch word of previewing `master` with `plan`.
std::string_view preview_branch(const MadeMaster& master, const Plan& plan);

// `get_preview`'s work: the loaded selection's block (the input alone while no master or plan is loaded),
// or the sentence why there is none. Holds the lock only to copy its inputs and to store the last
// render's figures; renders and packs without it.
std::expected<PreviewBlock, std::string> restore_snapshot(AppState& state);

}  // namespace morva
