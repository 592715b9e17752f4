#pragma once
// What the user is told while masters are being made or exported, what must be true before a make
// or an export, what a change would throw away, and the question asked before quitting. Each reads
// only the list summary the track list hands in.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/engine/list_summary.hpp"

namespace morva {

// Why most of the window waits: the making text, else the export text, else empty.
std::string busy_words(const ListSummary& summary);
// When the waiting controls become available, else empty.
std::string busy_words_with_hint(const ListSummary& summary);

// Refused while making or exporting; otherwise accepted, saying whether any master exists.
std::expected<bool, std::string> refuse_while_busy(const ListSummary& summary);
// The same refusals, without the answer.
std::optional<std::string> edit_blocker(const ListSummary& summary);

// Why masters cannot be made now. Busy states are the edit blocker's business.
std::optional<std::string> make_blocker(const ListSummary& summary);
// Why the release (export) view waits.
std::optional<std::string> release_blocker(const ListSummary& summary);

// The message when a change would discard made masters; empty while busy (the change is refused
// then) or when there are no masters to lose.
std::string discard_hint(const ListSummary& summary, std::string_view message);
std::string discard_hint_keep_target(const ListSummary& summary);
std::string discard_hint_new_target(const ListSummary& summary);
std::string discard_hint_keep_tracks(const ListSummary& summary);

// "a.wav, b.wav could not be read — remove them on Tracks"
std::string unreadable_tracks_sentence(std::span<const std::string> names);
// "a.wav changed since it was analysed — remove it and add it again on Tracks": files that still read but are no
// longer the ones mastered; a make cannot take them back, a fresh entry in the list can.
std::string changed_tracks_sentence(std::span<const std::string> names);
// The changed sentence when every failed track failed that way, else the unreadable one over them all.
std::string failed_tracks_sentence(const ListSummary& summary);

// The question to ask before quitting, or none when nothing would be lost. `in_progress` counts the
// tracks being read or analysed by the make job (0 when not making); `already_made` the masters made.
std::optional<std::string> quit_dialog_text(bool making, std::uint64_t in_progress, std::uint64_t already_made,
                                            bool exporting);

}  // namespace morva
