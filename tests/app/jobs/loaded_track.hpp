#pragma once
// One short generated track, read, analysed and mastered once per test program, and the model of it
// focused with a selection loaded: what the preview and apply tests start from.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/engine/previews.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "app/state/model.hpp"
#include "core/chain/master.hpp"
#include "core/chain/replan.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva::test {

inline constexpr double kTrackRate = 44100.0;
inline constexpr double kTrackSeconds = 4.0;

struct MadeTrack {
  std::filesystem::path path;
  std::shared_ptr<const HeldPart> whole;  // the whole file, as the make run reads it
  Settings base;
  std::shared_ptr<const MadeMaster> master;
};

// The track mastered with `base`.
inline MadeTrack make_track(const std::filesystem::path& path, const Settings& base) {
  MadeTrack made;
  made.path = path;
  auto read = read_and_analyse_track(path);
  EXPECT_TRUE(read.has_value()) << read.error();
  made.whole = std::make_shared<const HeldPart>(std::move(*read));
  made.base = base;
  auto master = render_track_master_quietly(made.whole->audio, base);
  EXPECT_TRUE(master.has_value()) << describe_chain_error(master.error());
  made.master = std::make_shared<const MadeMaster>(std::move(master->track));
  return made;
}

// The file every test of the program reads; kept until the process ends.
inline const std::filesystem::path& track_file() {
  static const TempDir* dir = &TempDir::for_the_process();
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = *dir / "mix.wav";
    write_mix_wav(p, kTrackRate, kTrackSeconds, 7, 0.5, 0.3);
    return p;
  }();
  return path;
}

// The streaming preset: band shares, peak shaving, no clipper.
inline const MadeTrack& streaming_track() {
  static const MadeTrack made = make_track(track_file(), profile_preset(Profile::Streaming));
  return made;
}

// The plan a load gives an unchanged target: the master's own.
inline Plan own_plan(const MadeTrack& made) {
  auto plan = replan(*made.master, made.master->settings);
  EXPECT_TRUE(plan.has_value());
  return plan.value_or(made.master->plan);
}

// The loaded selection with `held` and `plan`, the track focused and made.
inline Model loaded_model(const MadeTrack& made, std::shared_ptr<const HeldPart> held, std::optional<Plan> plan,
                          std::pair<std::uint64_t, std::uint64_t> selection) {
  Model model;
  Track track;
  track.state = TrackState::Done;
  track.path = made.path;
  track.target = made.base;
  track.made_master = made.master;
  model.tracks.push_back(std::move(track));
  model.focused = 0;
  LoadedSelection loaded;
  loaded.base = made.base;
  loaded.plan = std::move(plan);
  loaded.held = std::move(held);
  loaded.selection = selection;
  loaded.master = made.master;
  model.loaded = std::move(loaded);
  return model;
}

// Frames [start, end) of the whole render of `plan`, as the block carries them.
inline std::vector<float> render_span(const MadeTrack& made, const Plan& plan, std::uint64_t start, std::uint64_t end) {
  return interleave_f32(render_with_plan(made.whole->audio, plan).channels, start, end);
}

// The two halves of a block as floats (this host is little-endian); both empty when the length is wrong.
struct BlockHalves {
  std::vector<float> input;
  std::vector<float> master;
};
inline BlockHalves block_halves(std::span<const std::uint8_t> block, std::size_t samples_per_side, bool master) {
  constexpr std::size_t kHeader = 32;
  BlockHalves halves;
  const std::size_t sides = master ? 2 : 1;
  if (block.size() != kHeader + sides * samples_per_side * sizeof(float)) return halves;
  halves.input.resize(samples_per_side);
  std::memcpy(halves.input.data(), block.data() + kHeader, samples_per_side * sizeof(float));
  if (master) {
    halves.master.resize(samples_per_side);
    std::memcpy(halves.master.data(), block.data() + kHeader + samples_per_side * sizeof(float),
                samples_per_side * sizeof(float));
  }
  return halves;
}

}  // namespace morva::test
