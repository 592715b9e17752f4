#pragma once
// `set_selection`: the page moves the selection of the focused track and numbers each move, so that of
// moves made in quick succession only the newest counts, whatever order their calls run in. A move
// inside the part already held costs one snapshot; otherwise the part the preview needs is read on the
// run time's blocking pool, with no lock held while it is read.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "app/engine/tracks.hpp"
#include "app/state/app_state.hpp"

namespace morva {

// Reads track frames [start, end) after waiting `delay_ms`: the real reader is read_selection_part;
// tests put a latched one in its place.
using SelectionReader = std::function<std::expected<HeldPart, std::string>(
    const AnalysedTrack& track, std::uint64_t start, std::uint64_t end, std::uint64_t delay_ms)>;

// The whole task, on a thread that may block. Answers nothing (null), also when the call was overtaken
// by a newer one or the model changed under its read, or the sentence: "no file", "selection [{}, {})
// outside the file", or the reader's text when the call is still the newest.
std::expected<void, std::string> set_selection(const AppHandle& app, std::uint64_t start, std::uint64_t end,
                                               std::uint64_t seq, const SelectionReader& read);

// A page (re)loaded and numbers its selections from 1 again: the highest number seen is forgotten, or
// every selection of the new page would be taken for an old one.
void page_loaded(AppState& state);

}  // namespace morva
