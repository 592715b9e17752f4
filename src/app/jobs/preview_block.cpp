/*
 * Turns the loaded selection into a binary preview block: a fixed header of little-endian 32-bit
 * fields, then the input samples, then the master's samples when one follows. restore_snapshot
 * copies what it needs out of the model under the lock, checks the selection against the held
 * audio, renders with build_preview outside the lock, packs the result with write_preview_block,
 * and then writes the render and pack timings back into the model under the lock again.
 */
#include "app/jobs/preview_block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "app/engine/diagnostics.hpp"
#include "app/state/state.hpp"
#include "core/chain/preview.hpp"
#include "io/bytes.hpp"

namespace morva {
namespace {

// Written at byte 24 of the header to tell the reader that master samples follow the input
// samples; 0 means input only.
constexpr std::uint32_t kMasterFollows = 1;
constexpr double kMillisecondsPerSecond = 1000.0;

using Clock = std::chrono::steady_clock;

// The float's bits go out as a little-endian word, so float fields share the byte order of the
// integer fields.
void store_f32(unsigned char* at, float value) { detail::store_le32(at, std::bit_cast<std::uint32_t>(value)); }

// The samples as little-endian 32-bit floats from `at` on; answers the end.
unsigned char* store_samples(unsigned char* at, std::span<const float> samples) {
  // On a little-endian host the floats in memory already match the block's layout, so one copy
  // does it; an empty span skips memcpy, whose data pointer may be null.
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(at, samples.data(), samples.size_bytes());
    return at + samples.size_bytes();
  } else {
    for (const float sample : samples) {
      store_f32(at, sample);
      at += sizeof(float);
    }
    return at;
  }
}

// Every digit of the number, never an exponent: the timing line's milliseconds.
std::string plain_number(double value) {
  // The largest finite double written in fixed notation has 309 integer digits, so 512 bytes hold
  // any finite value.
  char text[512];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, written.ptr);
}

// What the work copies out of the loaded selection.
struct PreviewInputs {
  std::shared_ptr<const HeldPart> held;
  std::shared_ptr<const MadeMaster> master;
  std::optional<Plan> plan;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool attenuate = false;
};

// Copies shared pointers, the plan and the selection, so the render later runs without holding the
// state lock; nothing loaded or no held audio answers kNoFile.
std::expected<PreviewInputs, std::string> copy_inputs(AppState& state) {
  auto guard = state.lock();
  if (!guard->loaded || guard->loaded->held == nullptr) return std::unexpected(std::string(kNoFile));
  const LoadedSelection& loaded = *guard->loaded;
  return PreviewInputs{loaded.held,     loaded.master, loaded.plan, loaded.selection.first, loaded.selection.second,
                       guard->attenuate};
}

// Frames [start, end) of the held audio alone.
PreviewBlock input_only_block(const HeldPart& held, std::uint64_t start, std::uint64_t end) {
  // Held audio starts at region_start, so file frames shift: with region_start 1000 and a
  // selection [1500, 2000), held frames 500 to 1000 are read.
  const std::vector<float> input =
      interleave_f32(held.audio.channels, start - held.region_start, end - held.region_start);
  // Both gains are 0 dB and no master is given, so the header's master flag is 0.
  return write_preview_block(held.sample_rate, held.channel_count, end - start, 0.0, 0.0, input, std::nullopt, start);
}

}  // namespace

PreviewBlock write_preview_block(double sample_rate, std::uint64_t channels, std::uint64_t frames, double input_gain_db,
                                 double master_gain_db, std::span<const float> input,
                                 std::optional<std::span<const float>> master, std::uint64_t start_frame) {
  // The block is the header plus 4 bytes per sample: with 2 channels, 100 frames and a master,
  // that is 400 floats, or 1600 bytes after the header.
  const std::size_t samples = input.size() + (master ? master->size() : 0);
  PreviewBlock block(kPreviewHeaderBytes + sizeof(float) * samples);
  unsigned char* at = block.data();
  detail::store_le32(at + 0, kPreviewMagic);
  detail::store_le32(at + 4, static_cast<std::uint32_t>(channels));
  detail::store_le32(at + 8, static_cast<std::uint32_t>(frames));
  store_f32(at + 12, static_cast<float>(sample_rate));
  store_f32(at + 16, static_cast<float>(input_gain_db));
  store_f32(at + 20, static_cast<float>(master_gain_db));
  detail::store_le32(at + 24, master ? kMasterFollows : 0);
  // The start frame is capped at kPreviewStartCap before being narrowed to 32 bits.
  detail::store_le32(at + 28, static_cast<std::uint32_t>(std::min(start_frame, kPreviewStartCap)));
  at = store_samples(at + kPreviewHeaderBytes, input);
  if (master) store_samples(at, *master);
  return block;
}

PreviewBlock write_preview_block(const PreviewSamples& preview, std::uint64_t start_frame) {
  return write_preview_block(preview.sample_rate, preview.channels, preview.frames, preview.input_gain_db,
                             preview.master_gain_db, preview.input, std::span<const float>(preview.master),
                             start_frame);
}

// The branch names only the log line and the model's last_render_branch: identical plans give
// snapshot, matching stages only give same-stages, and anything else gives cold.
std::string_view preview_branch(const MadeMaster& master, const Plan& plan) {
  if (same_plan(plan, master.plan)) return kBranchSnapshot;
  if (same_stages(plan, master.plan)) return kBranchSameStages;
  return kBranchCold;
}

std::expected<PreviewBlock, std::string> restore_snapshot(AppState& state) {
  auto inputs = copy_inputs(state);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  const HeldPart& held = *inputs->held;
  const std::uint64_t start = inputs->start;
  const std::uint64_t end = inputs->end;

  // An empty selection (start equal to end) is refused, as is any selection running past the
  // file's end.
  if (!(start < end) || end > held.frames) {
    return std::unexpected(fmt::format("selection [{}, {}) outside the file", start, end));
  }
  if (!region_covers(held, start, end)) {
    return std::unexpected(fmt::format("selection [{}, {}) is not in the part of the track that is held [{}, {})",
                                       start, end, held.region_start, held.region_start + count_frames(held.audio)));
  }
  // With no master or no plan, only the input is sent back.
  if (inputs->master == nullptr || !inputs->plan) return input_only_block(held, start, end);

  const MadeMaster& master = *inputs->master;
  const Plan& plan = *inputs->plan;
  const std::string_view branch = preview_branch(master, plan);
  const auto [window_start, window_end] = window_for_selection(master, plan, start, end);
  // For example, a window of 96000 frames at 48000 Hz gives 2.0 s processed.
  const double processed_s = static_cast<double>(window_end - window_start) / master.sample_rate;

  const Clock::time_point render_began = Clock::now();
  auto preview = build_preview(held, master, plan, start, end, inputs->attenuate, plan.predicted_lufs);
  const double render_ms = seconds_between(render_began, Clock::now()) * kMillisecondsPerSecond;
  // The timing line is written before the result is checked, so a failed render is logged too.
  log_event("timing",
            fmt::format("render {} ms, branch {}, {:.1f} s processed", plain_number(render_ms), branch, processed_s));
  if (!preview) return std::unexpected(describe_chain_error(preview.error()));

  const Clock::time_point pack_began = Clock::now();
  PreviewBlock block = write_preview_block(*preview, start);
  const double pack_ms = seconds_between(pack_began, Clock::now()) * kMillisecondsPerSecond;

  {
    // The figures are stored only after a successful render and pack.
    auto guard = state.lock();
    guard->last_render_ms = render_ms;
    guard->last_render_branch = std::string(branch);
    guard->last_render_processed_s = processed_s;
    guard->preview_renders += 1;
    guard->last_pack_ms = pack_ms;
  }
  return block;
}

}  // namespace morva
