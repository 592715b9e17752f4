/*
 * Plain rules and log texts for the shell around a page: which theme a choice shows and what GTK
 * is told, the start frame's colours, the sentences for painting, reloads and a lost page, and two
 * small records. PageReloads counts one window's automatic reloads within a sliding minute and
 * refuses the fourth. ExportEventsSent follows the export events as they are sent, so that a page
 * that comes back can be sent what it missed. The texts are built with fmt and hold the window
 * label, the times formatted to three decimals and the counts.
 */
#include "app/shell/page_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/shell/windows.hpp"

namespace morva {
namespace {

// The pages' colour tokens ("tokens.css"): the background and the secondary text of each theme.
constexpr StartFrameLook kLightLook{{0xEE, 0xEA, 0xE3}, {0x48, 0x43, 0x3D}};
// Each look pairs a background with a secondary text colour; start_frame_look picks one of the two
// by theme.
constexpr StartFrameLook kDarkLook{{0x19, 0x17, 0x14}, {0xB3, 0xAC, 0xA2}};

std::string_view page_end_words(PageEnd why) {
  switch (why) {
    case PageEnd::crashed:
      return "its web process crashed";
    case PageEnd::out_of_memory:
      return "its web process ran out of memory";
    case PageEnd::ended_by_program:
      return "its web process was ended";
  }
  // Reached only for a value outside the three named ends, which a cast could still produce.
  return "its web process ended";
}

}  // namespace

ShownTheme shown_theme(std::string_view choice, bool computer_prefers_dark) {
  if (choice == "light") return ShownTheme::light;
  // "system" shows light only when the computer does not prefer dark: ("system", false) gives
  // light, while ("system", true) falls through to dark.
  if (choice == "system" && !computer_prefers_dark) return ShownTheme::light;
  // "dark", "system" with a dark computer, and any unknown or empty choice all show dark.
  return ShownTheme::dark;
}

std::optional<bool> gtk_dark_preference(std::string_view choice) {
  if (choice == "system") return std::nullopt;
  // Reached for every choice but "system": "light" gives false, and "dark" or anything else gives
  // true, matching shown_theme.
  return choice != "light";
}

StartFrameLook start_frame_look(ShownTheme theme) { return theme == ShownTheme::light ? kLightLook : kDarkLook; }

std::string start_frame_drawn_text(double seconds_since_start) {
  return fmt::format("the start frame drawn {:.3f} s after the program started", seconds_since_start);
}

std::string page_painted_text(std::string_view label, double seconds_since_start) {
  return fmt::format("the {} window's page painted {:.3f} s after the program started", label, seconds_since_start);
}

std::string page_painted_again_text(std::string_view label, double seconds_since_reload) {
  return fmt::format("the {} window's page painted again {:.3f} s after its reload", label, seconds_since_reload);
}

std::string theme_followed_text(std::string_view choice, bool prefers_dark) {
  return fmt::format("the window's own parts follow the theme “{}”: GTK's dark preference {}", choice,
                     prefers_dark ? "on" : "off");
}

std::string start_frame_taken_away_text(std::string_view label) {
  return fmt::format(
      "the {} window's page said nothing of its first paint {} s after it loaded: the start frame is "
      "taken away",
      label, kPaintWordWait.count());
}

// Expired reloads are dropped before the count is checked. With reloads at 0 s, 10 s and 20 s, a
// take at 30 s finds 3 and refuses without counting; a take at 61 s first drops the 0 s entry (61
// − 0 ≥ 60), finds 2, and accepts.
bool PageReloads::take(Clock::time_point now) {
  forget_before(now);
  if (reloads_.size() >= kPageReloadsPerMinute) return false;
  reloads_.push_back(now);
  return true;
}

// Counts without erasing, so that it can stay const; the strict "< period" is the exact complement
// of forget_before's "≥ period", so both agree on where the minute ends.
std::size_t PageReloads::recent(Clock::time_point now) const {
  return static_cast<std::size_t>(std::count_if(reloads_.begin(), reloads_.end(),
                                                [now](Clock::time_point at) { return now - at < kPageReloadPeriod; }));
}

void PageReloads::forget_before(Clock::time_point now) {
  std::erase_if(reloads_, [now](Clock::time_point at) { return now - at >= kPageReloadPeriod; });
}

std::string page_reloaded_text(std::string_view label, PageEnd why, std::size_t reload, std::size_t allowed) {
  return fmt::format("the {} window's page ended ({}): reloaded, {} of {} reloads within a minute", label,
                     page_end_words(why), reload, allowed);
}

std::string page_not_reloaded_text(std::string_view label, PageEnd why, std::size_t allowed) {
  return fmt::format(
      "the {} window's page ended ({}): not reloaded, it had {} reloads within a minute; the person is asked", label,
      page_end_words(why), allowed);
}

PageLostQuestion page_lost_question(std::string_view label, std::size_t allowed) {
  // Only the window labelled as the main one gets the quit wording and quits = true; every other
  // label gets Close.
  const bool main = label == kMainWindowLabel;
  PageLostQuestion question;
  question.title = "The page cannot be shown";
  question.text =
      fmt::format("The {} window's page stopped more than {} times within a minute and cannot be shown. {}", label,
                  allowed, main ? "Try again, or quit Brindlow?" : "Try again, or close the window?");
  question.try_again = "Try again";
  question.give_up = main ? "Quit" : "Close";
  question.quits = main;
  return question;
}

std::string page_lost_answer_text(std::string_view label, bool gave_up, bool quits) {
  return fmt::format("the {} window's page: {}", label,
                     !gave_up ? "the person tries again"
                     : quits  ? "the person quits"
                              : "the person closes the window");
}

// Keeps the events of only one export. Progress p1 and p2, then end d, leave [p1, p2] with d; a
// later progress p3 is taken as a new export's and leaves just [p3] with no end.
void ExportEventsSent::sent(std::string_view event, std::string_view payload) {
  if (event == kExportProgressEvent) {
    // The first progress after an end is a new export's.
    if (done_) {
      progress_.clear();
      done_.reset();
    }
    progress_.emplace_back(payload);
  } else if (event == kExportDoneEvent) {
    // An export that ends before any progress (its folder refused) had none of its own.
    if (done_) progress_.clear();
    done_ = std::string(payload);
  }
}

std::vector<PageEvent> ExportEventsSent::owed(bool missed_end) const {
  std::vector<PageEvent> events;
  // After an end the page heard, nothing is owed. Before any end, the running export's progress
  // alone is owed; after an end it missed, the progress and then the end.
  if (done_ && !missed_end) return events;
  for (const std::string& payload : progress_) events.push_back({std::string(kExportProgressEvent), payload});
  if (done_) events.push_back({std::string(kExportDoneEvent), *done_});
  return events;
}

std::string page_sent_again_text(std::string_view label, const std::vector<std::string>& events) {
  // Counts are kept in the order each kind first appears, with a linear search; for [waveforms,
  // track_peaks, track_peaks] this gives "waveforms, 2 track_peaks".
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  for (const std::string& event : events) {
    auto known = std::find_if(counts.begin(), counts.end(), [&](const auto& count) { return count.first == event; });
    if (known == counts.end()) {
      counts.emplace_back(event, 1);
    } else {
      ++known->second;
    }
  }
  std::string words;
  for (const auto& [event, count] : counts) {
    if (!words.empty()) words += ", ";
    // A kind sent once is named bare, and a kind sent more than once is prefixed with its count.
    words += count == 1 ? std::string(event) : fmt::format("{} {}", count, event);
  }
  return fmt::format("the {} window's page is back: sent again {}", label, words.empty() ? "nothing" : words);
}

}  // namespace morva
