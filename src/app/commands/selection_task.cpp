#include "app/commands/selection_task.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/jobs/load.hpp"
#include "app/jobs/preview_block.hpp"
#include "app/jobs/ticker.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "app/state/track_list.hpp"
#include "core/chain/preview.hpp"

namespace morva {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMillisecondsPerSecond = 1000.0;

// The window a preview of the new selection needs, when the held part lacks it.
struct PartToRead {
  AnalysedTrack track;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct Accepted {
  std::uint64_t counter = 0;  // change_counter when the selection was set
  std::optional<PartToRead> read;
};

// Under the lock: numbers, refusals, the selection set, and whether a read is due. Nothing (not
// accepted) when a newer selection was already taken.
std::expected<std::optional<Accepted>, std::string> accept_selection(Model& model, std::uint64_t start,
                                                                     std::uint64_t end, std::uint64_t seq) {
  if (seq <= model.selection_seq) return std::optional<Accepted>{};
  model.selection_seq = seq;
  if (!model.loaded || model.loaded->held == nullptr) return std::unexpected(std::string(kNoFile));
  LoadedSelection& loaded = *model.loaded;
  const HeldPart& held = *loaded.held;
  if (!(start < end) || end > held.frames) {
    return std::unexpected(fmt::format("selection [{}, {}) outside the file", start, end));
  }

  Accepted accepted{.counter = model.change_counter, .read = std::nullopt};
  loaded.selection = {start, end};
  if (model.focused && *model.focused < model.tracks.size()) {
    model.tracks[*model.focused].saved_selection = std::pair{start, end};
  }
  if (loaded.master != nullptr && !whole_track_loaded(held)) {
    const Plan& plan = loaded.plan ? *loaded.plan : loaded.master->plan;
    const auto [from, to] = window_for_selection(*loaded.master, plan, start, end);
    if (!region_covers(held, from, to)) {
      accepted.read = PartToRead{analysed_track(held), from, to};
      model.pending_loads += 1;
    }
  }
  return std::optional<Accepted>{std::move(accepted)};
}

// Ends one read however it ends, a panic of the reader included: the count of reads falls, and the last
// of overlapping reads clears the busy words. When the model changed under the reads, whatever changed
// it owns the busy words, unless they are still this read's own and no load of the focused track runs:
// then nothing else would ever clear them.
class ReadEnding {
 public:
  ReadEnding(const AppHandle& app, std::uint64_t counter) : app_(app), counter_(counter) {}
  ReadEnding(const ReadEnding&) = delete;
  ReadEnding& operator=(const ReadEnding&) = delete;
  ~ReadEnding() {
    bool cleared = false;
    {
      auto guard = app_.state->lock();
      Model& model = *guard;
      const std::uint64_t before = model.pending_loads;
      model.pending_loads = before > 0 ? before - 1 : 0;
      if (before <= 1) {
        const bool unchanged = model.change_counter == counter_;
        const bool still_ours = !model.loading && model.busy_words == kLoadingPartWords;
        if (unchanged || still_ours) {
          model.busy_words.reset();
          cleared = true;
        }
      }
    }
    if (cleared) emit_readout(app_);
  }

 private:
  const AppHandle& app_;
  std::uint64_t counter_;
};

}  // namespace

std::expected<void, std::string> set_selection(const AppHandle& app, std::uint64_t start, std::uint64_t end,
                                               std::uint64_t seq, const SelectionReader& read) {
  auto accepted = [&] {
    auto guard = app.state->lock();
    return accept_selection(*guard, start, end, seq);
  }();
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  if (!*accepted) return {};
  const Accepted& taken = **accepted;
  if (!taken.read) {
    emit_readout(app);
    return {};
  }

  start_ticker(app, std::string(kLoadingPartWords));
  const std::uint64_t delay_ms = load_read_delay_ms();
  const Clock::time_point began = Clock::now();
  std::optional<std::expected<HeldPart, std::string>> part;
  std::shared_ptr<const HeldPart> released;  // the part replaced, let go once the lock is
  {
    ReadEnding ending(app, taken.counter);
    part.emplace(read(taken.read->track, taken.read->start, taken.read->end, delay_ms));
  }

  bool track_failed = false;
  {
    auto guard = app.state->lock();
    Model& model = *guard;
    model.region_reads += 1;
    if (model.selection_seq != seq || model.change_counter != taken.counter) return {};
    model.last_read_ms = seconds_between(began, Clock::now()) * kMillisecondsPerSecond;
    if (!*part) {
      // A file changed since its analysis fails its track, which every view then tells, not only the log.
      track_failed = model.focused && fail_changed_track(model, *model.focused, taken.read->track.path, part->error());
    } else if (model.loaded) {
      released = std::exchange(model.loaded->held, std::make_shared<const HeldPart>(std::move(**part)));
    }
  }
  if (!*part) {
    if (track_failed) emit_readout(app);
    return std::unexpected(std::move(part->error()));
  }
  emit_readout(app);
  return {};
}

void page_loaded(AppState& state) {
  auto guard = state.lock();
  guard->selection_seq = 0;
}

}  // namespace morva
