#pragma once
// What the shell does around a window's page while the page cannot speak for itself: the start frame the
// window draws until its page has painted once (a web process takes seconds to start), the theme the
// window's own parts (the frame, the menu bar, a select's open list) follow, and bringing a page back when
// its web process ends. Plain rules and words here; the shell does the drawing and the calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

// --- Theme ---

enum class ShownTheme { dark, light };

// The theme a choice shows, by the pages' own rule: "light" and "dark" are themselves, "system" follows
// the computer, anything else is dark.
ShownTheme shown_theme(std::string_view choice, bool computer_prefers_dark);

// GTK's dark preference for a choice: off with "light", none of the program's own with "system" (the
// computer's stands), on with "dark" and anything else (which the pages show dark).
std::optional<bool> gtk_dark_preference(std::string_view choice);

// --- Start frame ---

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The page's background (its "--bg") and secondary text colour ("--fg-2") in a theme: the start frame is
// the page's empty background, so the page replaces it without a flash.
struct StartFrameLook {
  Rgb background;
  Rgb text;
};
StartFrameLook start_frame_look(ShownTheme theme);

inline constexpr std::string_view kStartFrameText = "starting…";
// The pages' body type size, in pixels.
inline constexpr double kStartFrameTextPx = 13.0;

std::string start_frame_drawn_text(double seconds_since_start);
std::string page_painted_text(std::string_view label, double seconds_since_start);
std::string page_painted_again_text(std::string_view label, double seconds_since_reload);
std::string theme_followed_text(std::string_view choice, bool prefers_dark);

// A page that has loaded but says nothing of its first paint within this time is uncovered all the same:
// a start frame must never hide a working page.
inline constexpr std::chrono::seconds kPaintWordWait{10};
std::string start_frame_taken_away_text(std::string_view label);

// --- A page whose web process ended ---

// Automatic reloads of one window's page within any minute; one more end asks the person.
inline constexpr std::size_t kPageReloadsPerMinute = 3;
inline constexpr std::chrono::seconds kPageReloadPeriod{60};

// The reloads one window's page has had in the last minute. The clock is the caller's, so a test can
// drive it.
class PageReloads {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether the page may be reloaded at `now`; a reload that may is counted.
  bool take(Clock::time_point now);
  // The reloads counted within the minute before `now`.
  std::size_t recent(Clock::time_point now) const;

 private:
  void forget_before(Clock::time_point now);
  std::vector<Clock::time_point> reloads_;
};

// Why a web process ended, as WebKit reports it.
enum class PageEnd { crashed, out_of_memory, ended_by_program };

std::string page_reloaded_text(std::string_view label, PageEnd why, std::size_t reload, std::size_t allowed);
std::string page_not_reloaded_text(std::string_view label, PageEnd why, std::size_t allowed);

// The question asked once the page is not reloaded any more. The first button is the default and tries
// again; the second quits the application (main window) or closes the window (a small one).
struct PageLostQuestion {
  std::string title;
  std::string text;
  std::string try_again;
  std::string give_up;
  bool quits = false;
};
PageLostQuestion page_lost_question(std::string_view label, std::size_t allowed);
std::string page_lost_answer_text(std::string_view label, bool gave_up, bool quits);

// --- A page that comes back ---

// The events a page drew from were sent while it was gone, or before it ended: once it is back and has asked
// for its snapshot, it is sent again the waveforms and the tracks' peaks of the state as it stands, and the
// export's events it needs. Until then it is sent nothing, so that nothing reaches it twice.
struct PageEvent {
  std::string event;
  std::string payload;
  friend bool operator==(const PageEvent&, const PageEvent&) = default;
};

inline constexpr std::string_view kExportProgressEvent = "export-progress";
inline constexpr std::string_view kExportDoneEvent = "export-done";

// The export's events as the pages were sent them: the progress of the export that runs, or of the last
// one, and that one's end.
class ExportEventsSent {
 public:
  void sent(std::string_view event, std::string_view payload);
  // What a page that is back is owed of them: the running export's progress so far; after the export's
  // end, its progress and its end when the page was gone as it ended, else nothing (a page that heard the
  // end keeps its own account of that export).
  std::vector<PageEvent> owed(bool missed_end) const;

 private:
  std::vector<std::string> progress_;
  std::optional<std::string> done_;
};

// "the main window's page is back: sent again waveforms, 2 track_peaks, 5 export-progress", in the order the
// kinds were first sent; "nothing" when nothing was.
std::string page_sent_again_text(std::string_view label, const std::vector<std::string>& events);

}  // namespace morva
