/*
 * Tests the preview block: a 32-byte little-endian header followed by interleaved float samples,
 * first the input and then, when present, the master. The header layout is checked word by word
 * from the writer, and also by an independent Python reader compared against ffmpeg's decode.
 * restore_snapshot is driven from models built over the shared streaming track. The tests check
 * which render branch it picks and the timing it logs and records in the model. They also check
 * that a refusal returns its sentence and leaves the model's render figures untouched.
 */
#include "app/jobs/preview_block.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/state/state.hpp"
#include "core/chain/preview.hpp"
#include "core/chain/replan.hpp"
#include "io/bytes.hpp"
#include "loaded_track.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

using test::MadeTrack;
using test::own_plan;

// Reads the 32-bit little-endian word at a byte offset. The header words sit at offsets 0 to 28 in
// steps of 4, and the samples start at 32.
std::uint32_t word_at(const PreviewBlock& block, std::size_t offset) {
  return detail::load_le32(block.data() + offset);
}
// Reinterprets the same 32 bits as a float, for the rate, the two gains and the samples.
float float_at(const PreviewBlock& block, std::size_t offset) { return std::bit_cast<float>(word_at(block, offset)); }

// A failed replan is reported through gtest with the chain error's description before the plan is
// used.
Plan replanned(const MadeTrack& made, const Settings& settings) {
  auto plan = replan(*made.master, settings);
  EXPECT_TRUE(plan.has_value()) << describe_chain_error(plan.error());
  return *plan;
}

// The model's figures of the last render, to tell whether a call changed them.
struct RenderFigures {
  double render_ms, pack_ms, processed_s;
  std::string branch;
  std::uint64_t renders;
  bool operator==(const RenderFigures&) const = default;
};
RenderFigures figures_of(AppState& state) {
  auto guard = state.lock();
  return {guard->last_render_ms, guard->last_pack_ms, guard->last_render_processed_s, guard->last_render_branch,
          guard->preview_renders};
}

TEST(PreviewBlock, HeaderAndLengthAreExact) {
  // Each length is 32 plus 4 bytes per sample per half. Stereo 48000 frames is 96000 samples,
  // giving 384032 bytes, or twice that minus 32 with a master. One channel of 3 frames gives 44
  // bytes, or 56 with a master.
  struct Case {
    const char* name;
    std::uint64_t channels, frames, start;
    bool master;
    std::size_t length;
    std::uint32_t channels_word, frames_word, start_word;
  };
  constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;
  const Case cases[] = {
      {"stereo with master", 2, 48000, 1234, true, 768032, 2, 48000, 1234},
      {"stereo input only", 2, 48000, 0, false, 384032, 2, 48000, 0},
      {"start at the cap", 1, 3, 0xFFFFFFFF, true, 56, 1, 3, 0xFFFFFFFF},
      {"start beyond the cap", 1, 3, kTwo32 + 7, false, 44, 1, 3, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t samples = c.channels * c.frames;
    std::vector<float> input(samples), master(samples);
    for (std::size_t i = 0; i < samples; ++i) {
      // Input rises and master falls with different steps, so a swapped or shifted half cannot
      // compare equal.
      input[i] = static_cast<float>(i) * 0.5f;
      master[i] = -static_cast<float>(i) * 0.25f;
    }
    const PreviewBlock block =
        write_preview_block(48000.0, c.channels, c.frames, -1.25, -0.1, input,
                            c.master ? std::optional<std::span<const float>>(master) : std::nullopt, c.start);
    ASSERT_EQ(block.size(), c.length);
    EXPECT_EQ((std::vector<std::uint8_t>(block.begin(), block.begin() + 4)),
              (std::vector<std::uint8_t>{0x56, 0x52, 0x4F, 0x4D}));
    EXPECT_EQ(word_at(block, 0), kPreviewMagic);
    EXPECT_EQ(word_at(block, 4), c.channels_word);
    EXPECT_EQ(word_at(block, 8), c.frames_word);
    EXPECT_EQ(float_at(block, 12), 48000.0f);
    EXPECT_EQ(float_at(block, 16), -1.25f);
    // The gain is a double narrowed to float in the header, so the expected value is narrowed the
    // same way.
    EXPECT_EQ(float_at(block, 20), static_cast<float>(-0.1));
    EXPECT_EQ(word_at(block, 24), c.master ? 1u : 0u);
    EXPECT_EQ(word_at(block, 28), c.start_word);
    const test::BlockHalves halves = test::block_halves(block, samples, c.master);
    EXPECT_EQ(halves.input, input);
    if (c.master) {
      EXPECT_EQ(halves.master, master);
    }
  }
}

// Channels and frames are truncated to their low 32 bits, unlike the start, which saturates: 2^32
// + 1 becomes 1. The block is 36 bytes, the header plus the single input float.
TEST(PreviewBlock, ChannelsAndFramesKeepTheirLowBits) {
  constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;
  const std::vector<float> input{0.5f};
  const PreviewBlock block = write_preview_block(44100.0, kTwo32 + 1, kTwo32 + 1, 0.0, 0.0, input, std::nullopt, 9);
  ASSERT_EQ(block.size(), 36u);
  EXPECT_EQ(word_at(block, 4), 1u);
  EXPECT_EQ(word_at(block, 8), 1u);
  EXPECT_EQ(float_at(block, 32), 0.5f);
}

// A reader written apart from the writer: python's struct and numpy take the block apart; the input half
// is compared with ffmpeg's own decode of the file, the master half with the whole render's frames.
constexpr const char* kBlockReader = R"(
import struct, sys
import numpy as np
block = open(sys.argv[1], 'rb').read()
magic, channels, frames, rate, input_db, master_db, has_master, start = struct.unpack('<IIIfffII', block[:32])
n = channels * frames
side = np.frombuffer(block, dtype='<f4', count=n, offset=32)
master = np.frombuffer(block, dtype='<f4', count=n, offset=32 + 4 * n) if has_master else np.zeros(0, dtype='<f4')
decoded = np.fromfile(sys.argv[2], dtype='<f4')
expected = np.fromfile(sys.argv[3], dtype='<f8').astype('<f4')
selection = decoded[start * channels:(start + frames) * channels]
input_diff = int(np.count_nonzero(side != selection)) if selection.size == n else -1
master_diff = int(np.count_nonzero(master != expected)) if master.size == expected.size else -1
print(magic, channels, frames, repr(rate), repr(input_db), repr(master_db), has_master, start, len(block),
      input_diff, master_diff, 32 + 4 * (side.size + master.size))
)";

TEST(RestoreSnapshot, ABlockReadBackEqualsTheDecodedInputAndTheWholeRender) {
  // The input half is judged against ffmpeg's own decode, so without ffmpeg there is nothing
  // independent to compare against.
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const MadeTrack& made = test::streaming_track();
  const std::uint64_t start = 30000, end = 100000;
  const Plan plan = replanned(made, apply_adjustments(made.base, Adjustments{.loudness_db = 2.0}));
  Model model = test::loaded_model(made, made.whole, plan, {start, end});
  // With attenuation on, the two header gains differ, which makes the gain words worth checking
  // field by field.
  model.attenuate = true;
  AppState state(std::move(model));
  testing::internal::CaptureStderr();
  const auto block = restore_snapshot(state);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(block.has_value()) << block.error();

  test::TempDir dir;
  test::write_bytes(dir / "block.bin", *block);
  // ffmpeg writes raw interleaved 32-bit floats for the whole file; the reader slices [start, end)
  // out of it by frame times channels.
  const auto decoded = test::run_command(fmt::format("ffmpeg -v error -i {} -f f32le -acodec pcm_f32le {}",
                                                     test::shell_quote(made.path.string()),
                                                     test::shell_quote((dir / "input.f32").string())));
  ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
  const std::vector<float> span = test::render_span(made, plan, start, end);
  // The master frames go out as doubles and the reader narrows them back to float, which is exact
  // for values that began as floats.
  test::write_f64(dir / "master.f64", std::vector<double>(span.begin(), span.end()));

  const auto read = test::run_python(
      kBlockReader, {(dir / "block.bin").string(), (dir / "input.f32").string(), (dir / "master.f64").string()});
  ASSERT_EQ(read.exit_code, 0) << read.output;
  // The reader prints twelve numbers. The tenth and eleventh are mismatch counts, or -1 when the
  // sizes disagree. The last is the length recomputed from the sample counts.
  const std::vector<double> v = test::parse_numbers(read.output);
  ASSERT_EQ(v.size(), 12u) << read.output;
  const PreviewGains gains = preview_gains(true, made.master->source_lufs, plan.predicted_lufs);
  EXPECT_NE(gains.input_db, gains.master_db);  // the attenuation is on and turns one side down
  EXPECT_EQ(v[0], 0x4D4F5256);
  EXPECT_EQ(v[1], 2.0);
  EXPECT_EQ(v[2], static_cast<double>(end - start));
  EXPECT_EQ(v[3], 44100.0);
  EXPECT_EQ(v[4], static_cast<double>(static_cast<float>(gains.input_db)));
  EXPECT_EQ(v[5], static_cast<double>(static_cast<float>(gains.master_db)));
  EXPECT_EQ(v[6], 1.0);
  EXPECT_EQ(v[7], static_cast<double>(start));
  EXPECT_EQ(v[8], static_cast<double>(block->size()));
  EXPECT_EQ(v[9], 0.0) << "input samples that differ from ffmpeg's decode";
  EXPECT_EQ(v[10], 0.0) << "master samples that differ from the whole render";
  EXPECT_EQ(v[11], static_cast<double>(block->size()));
}

TEST(RestoreSnapshot, TheBranchWordTellsHowThePlanRelatesToTheMasters) {
  const MadeTrack& made = test::streaming_track();
  Settings louder = made.base;
  louder.lufs_i += 1.5;
  // Other band gains: other stages.
  Plan other_stages = own_plan(made);
  // Changing one band's gain gives a plan whose stages differ from the master's, which is what
  // makes the preview branch cold.
  other_stages.multiband->gain_mid_db += 0.5;
  struct Case {
    std::string_view branch;
    Plan plan;
  };
  const Case cases[] = {
      {"snapshot", own_plan(made)},
      {"restored-shaping", replanned(made, louder)},
      {"cold", other_stages},
  };
  const std::uint64_t start = 50000, end = 120000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.branch));
    AppState state(test::loaded_model(made, made.whole, c.plan, {start, end}));
    // Without attenuation both gains are written as 0.
    state.lock()->attenuate = false;
    testing::internal::CaptureStderr();
    const auto block = restore_snapshot(state);
    const std::vector<std::string> log = test::untimed_lines(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(preview_branch(*made.master, c.plan), c.branch);

    // The render covers the window the plan needs, not just the selection, so the processed
    // seconds are the window's length over the track's rate.
    const auto [w, e] = window_for_selection(*made.master, c.plan, start, end);
    const double processed_s = static_cast<double>(e - w) / test::kTrackRate;
    const RenderFigures figures = figures_of(state);
    EXPECT_EQ(figures.branch, c.branch);
    EXPECT_EQ(figures.renders, 1u);
    EXPECT_EQ(figures.processed_s, processed_s);
    EXPECT_GT(figures.render_ms, 0.0);
    EXPECT_GE(figures.pack_ms, 0.0);
    // "[timing] render {ms} ms, …": the milliseconds with every digit and no exponent.
    ASSERT_EQ(log.size(), 1u);
    const std::string head = "[timing] render ";
    const std::string tail = fmt::format(" ms, branch {}, {:.1f} s processed", c.branch, processed_s);
    ASSERT_TRUE(log[0].starts_with(head) && log[0].ends_with(tail)) << log[0];
    // The text between the head and the tail is the milliseconds figure. It must parse back to
    // exactly the value stored in the model, so the log prints it in full rather than rounded.
    const std::string ms = log[0].substr(head.size(), log[0].size() - head.size() - tail.size());
    EXPECT_EQ(ms.find_first_not_of("0123456789."), std::string::npos) << ms;
    EXPECT_EQ(std::stod(ms), figures.render_ms) << ms;

    const std::size_t samples = 2 * (end - start);
    // Two channels of 70000 frames give 140000 samples per half: 32 + 8 × 140000 = 1120032 bytes.
    ASSERT_EQ(block->size(), 32 + 2 * 4 * samples);
    EXPECT_EQ(word_at(*block, 24), 1u);
    EXPECT_EQ(word_at(*block, 28), start);
    EXPECT_EQ(float_at(*block, 16), 0.0f);
    EXPECT_EQ(float_at(*block, 20), 0.0f);
    const test::BlockHalves halves = test::block_halves(*block, samples, true);
    // Shorter than the 20 s run-up, the track's every preview starts where the whole render passes in the
    // same state (the first frame, or a block the master recorded): bit for bit the whole render's frames.
    EXPECT_EQ(halves.master, test::render_span(made, c.plan, start, end));
    // The input half is taken at the selection's absolute frames in the whole file.
    EXPECT_EQ(halves.input, interleave_f32(made.whole->audio.channels, start, end));
  }
}

TEST(RestoreSnapshot, WithoutAMasterOrAPlanTheBlockHoldsTheInputAlone) {
  const MadeTrack& made = test::streaming_track();
  // A held part covering frames [40000, 90000) only; the selection [45000, 80000) lies inside it.
  auto part = load_track_part(*made.whole, 40000, 90000);
  ASSERT_TRUE(part.has_value()) << part.error();
  const auto held = std::make_shared<const HeldPart>(std::move(*part));
  const std::uint64_t start = 45000, end = 80000;
  for (const bool has_master : {false, true}) {
    SCOPED_TRACE(has_master ? "a master without a plan" : "no master");
    // One pass keeps a master but has no plan; the other has a plan but drops the master. Either
    // way no render runs.
    Model model = test::loaded_model(made, held, has_master ? std::optional<Plan>() : own_plan(made), {start, end});
    if (!has_master) model.loaded->master = nullptr;
    AppState state(std::move(model));
    const RenderFigures before = figures_of(state);
    testing::internal::CaptureStderr();
    const auto block = restore_snapshot(state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(block.has_value()) << block.error();
    const std::size_t samples = 2 * (end - start);
    // With only the input half, the block is 32 + 4 × 140000 = 560032 bytes and the master flag is
    // 0.
    ASSERT_EQ(block->size(), 32 + 4 * samples);
    EXPECT_EQ(word_at(*block, 4), 2u);
    EXPECT_EQ(word_at(*block, 8), end - start);
    EXPECT_EQ(float_at(*block, 12), 44100.0f);
    EXPECT_EQ(float_at(*block, 16), 0.0f);
    EXPECT_EQ(float_at(*block, 20), 0.0f);
    EXPECT_EQ(word_at(*block, 24), 0u);
    EXPECT_EQ(word_at(*block, 28), start);
    // Although only a part is held, the input is addressed by absolute frame, so it equals the
    // whole file's frames over the same range.
    EXPECT_EQ(test::block_halves(*block, samples, false).input, interleave_f32(made.whole->audio.channels, start, end));
    // Nothing was rendered, so nothing was logged and the figures stay as they were.
    EXPECT_EQ(figures_of(state), before);
  }
}

TEST(RestoreSnapshot, RefusalsChangeNothing) {
  const MadeTrack& made = test::streaming_track();
  const std::uint64_t frames = made.whole->frames;
  auto part = load_track_part(*made.whole, 40000, 90000);
  ASSERT_TRUE(part.has_value()) << part.error();
  const auto held = std::make_shared<const HeldPart>(std::move(*part));
  Plan cold = own_plan(made);
  cold.multiband->gain_mid_db += 0.5;
  // This is checked first so that the last case fails because of the window rather than the
  // branch.
  ASSERT_EQ(preview_branch(*made.master, cold), kBranchCold);
  // The window the cold plan needs for [50000, 60000) reaches beyond the held region, and the
  // expected sentence names it.
  const auto [w, e] = window_for_selection(*made.master, cold, 50000, 60000);

  struct Case {
    const char* name;
    std::shared_ptr<const HeldPart> held;
    Plan plan;
    std::pair<std::uint64_t, std::uint64_t> selection;
    std::string sentence;
  };
  const Case cases[] = {
      {"empty", made.whole, own_plan(made), {500, 500}, "selection [500, 500) outside the file"},
      {"reversed", made.whole, own_plan(made), {600, 500}, "selection [600, 500) outside the file"},
      {"past the end",
       made.whole,
       own_plan(made),
       {0, frames + 1},
       fmt::format("selection [0, {}) outside the file", frames + 1)},
      {"outside the held part",
       held,
       own_plan(made),
       {30000, 50000},
       "selection [30000, 50000) is not in the part of the track that is held [40000, 90000)"},
      {"held, but not the window",
       held,
       cold,
       {50000, 60000},
       fmt::format("the region [40000, 90000) is not the window [{}, {}) this preview needs", w, e)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state(test::loaded_model(made, c.held, c.plan, c.selection));
    const RenderFigures before = figures_of(state);
    testing::internal::CaptureStderr();
    const auto block = restore_snapshot(state);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error(), c.sentence);
    EXPECT_EQ(figures_of(state), before);
  }

  // A default state has nothing loaded, and the refusal says so.
  AppState empty;
  EXPECT_EQ(restore_snapshot(empty).error(), "no file");
}

}  // namespace
}  // namespace morva
