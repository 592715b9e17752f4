/*
 * Exercises the worker plumbing from both sides: a panic is raised on purpose or by a body,
 * `panic_message` turns its payload into text, and `run_guarded` or `spawn_worker` catches it,
 * logs one `[thread]` line and passes the text to a clearing callback. The ticker tests share one
 * `lasting_app`, whose state, sink and handle `TickerFixture` exposes, and they learn that the
 * ticker has ended by waiting on the sink's events. The `track_pool` tests check how indices are
 * handed to workers, how a stop is honoured and how panics are held back. A last table checks how
 * reader errors become log lines and row words.
 */
#include "app/jobs/worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/jobs/pool.hpp"
#include "app/jobs/read_failure.hpp"
#include "app/jobs/ticker.hpp"
#include "app/state/snapshot.hpp"
#include "support/lasting_app.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

using test::RecordingSink;
using test::ScopedVariable;

// Folds both outcomes of a call into one string so that tables can compare them: "returned" when
// the call finishes, otherwise whatever `panic_message` makes of the exception that `catch (...)`
// took, including payloads that are not exceptions at all, such as a thrown int.
std::string message_of_call(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return panic_message(std::current_exception());
  }
  return "returned";
}

TEST(PanicIfAsked, PanicsOnlyForTheExactNameAndReadsTheVariableEveryTime) {
  struct Case {
    const char* value;
    const char* name;
    std::string expected;
  };
  // Only a byte-exact match of the variable's value with the name panics. A different case, a
  // leading or trailing space, and a value that merely contains the name ("rescan" against "scan")
  // all return, and so does an unset variable.
  const std::vector<Case> cases = {
      {nullptr, "make", "returned"},
      {"make", "make", "MORVA_PANIC_THREAD=make: this worker panicked on purpose"},
      {"Make", "make", "returned"},
      {" make", "make", "returned"},
      {"make ", "make", "returned"},
      {"rescan", "scan", "returned"},
      {"\xff", "\xff", "returned"},  // not valid UTF-8
      {"ticker", "ticker", "MORVA_PANIC_THREAD=ticker: this worker panicked on purpose"},
  };
  for (const Case& c : cases) {
    // A fresh variable is set, or unset for nullptr, on each pass and restored when the pass ends,
    // so a table that passes shows the value is read on every call rather than once.
    ScopedVariable variable(kPanicThreadVariable, c.value);
    // A nullptr cannot be streamed, so the failure label writes "(unset)" in its place.
    EXPECT_EQ(message_of_call([&] { panic_if_asked(c.name); }), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// Text comes from a `Panic`, a standard exception, an owned string or a string literal; any other
// payload, and a null exception pointer, gives the fallback "no message".
TEST(PanicMessage, GivesTheTextOfEveryKindOfPayload) {
  EXPECT_EQ(message_of_call([] { panic("a bug"); }), "a bug");
  EXPECT_EQ(message_of_call([] { throw std::runtime_error("from the library"); }), "from the library");
  EXPECT_EQ(message_of_call([] { throw std::string("owned text"); }), "owned text");
  EXPECT_EQ(message_of_call([] { throw "fixed text"; }), "fixed text");
  EXPECT_EQ(message_of_call([] { throw 42; }), "no message");
  EXPECT_EQ(panic_message(nullptr), "no message");
}

// `Panic` must not derive from `std::exception`: the `catch (const std::exception&)` that error
// layers use would otherwise take a bug for an ordinary error. Here the panic passes that handler
// untouched and reaches `EXPECT_THROW` as a `Panic`.
TEST(PanicMessage, APanicIsNoStandardExceptionSoErrorLayersLetItThrough) {
  bool taken_for_an_error = false;
  EXPECT_THROW(
      {
        try {
          panic("through");
        } catch (const std::exception&) {
          taken_for_an_error = true;
        }
      },
      Panic);
  EXPECT_FALSE(taken_for_an_error);
}

TEST(RunGuarded, LogsThePanicAndClearsTheWorkersState) {
  std::string cleared_with;
  testing::internal::CaptureStderr();
  // A panicking body makes `run_guarded` return false, hands the panic's text to the clearing
  // callback and writes exactly one stderr line of the form checked below.
  const bool returned = run_guarded(
      "make", [] { panic("bad index"); }, [&](const std::string& m) { cleared_with = m; });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(returned);
  EXPECT_EQ(cleared_with, "bad index");
  EXPECT_EQ(err, "[thread] the make worker panicked: bad index; its state is cleared\n");

  bool cleared = false;
  // A body that returns normally gives true and leaves the clearing callback uncalled.
  EXPECT_TRUE(run_guarded(
      "load", [] {}, [&](const std::string&) { cleared = true; }));
  EXPECT_FALSE(cleared);
}

TEST(SpawnWorker, RunsTheBodyOnANamedThreadAndGuardsIt) {
  std::promise<std::string> name;
  spawn_worker(
      "export",
      [&] {
        // 16 bytes is the size of a pthread name on Linux including its terminator, so "export"
        // fits whole.
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
      },
      nullptr);
  // `get()` blocks until the worker thread has set the value, so the test waits for that thread
  // without holding a handle to join it.
  EXPECT_EQ(name.get_future().get(), "export");

  std::promise<std::string> cleared;
  testing::internal::CaptureStderr();
  spawn_worker(
      "load", [] { throw 7; }, [&](const std::string& message) { cleared.set_value(message); });
  EXPECT_EQ(cleared.get_future().get(), "no message");
  // Reading the capture ends it; the text is not needed here.
  testing::internal::GetCapturedStderr();
}

struct TickerFixture : testing::Test {
  test::LastingApp lasting = test::lasting_app();
  AppState& state = lasting.state;
  RecordingSink& sink = lasting.sink;
  AppHandle app = lasting.handle;

  // Reads the flag under the state's lock, so it never sees a half-written state.
  bool ticking() { return state.lock()->ticking; }
  // Waits until the ticker has ended and its last snapshot has gone out.
  void wait_for_ticker_end(std::size_t snapshots_before) {
    // Both conditions must hold: more events than `snapshots_before`, meaning the last snapshot
    // was sent, and `ticking` false. With only the count, the wait could return before the ticker
    // had finished.
    ASSERT_TRUE(sink.wait_until(
        [&](const RecordingSink::Events& events) { return events.size() > snapshots_before && !ticking(); }));
  }
};

TEST_F(TickerFixture, TwoStartsRunOneTickerAndEachSendsASnapshot) {
  start_ticker(app, "first words");
  const auto first_since = state.lock()->busy_since;
  // A second start while the ticker runs replaces the words and moves `busy_since` forward, or
  // leaves it equal, but starts no second ticker. Each start sends a readout at once, hence at
  // least two below.
  start_ticker(app, "second words");
  {
    auto guard = state.lock();
    EXPECT_TRUE(guard->ticking);
    EXPECT_EQ(guard->busy_words, "second words");
    EXPECT_GE(guard->busy_since, first_since);
  }
  EXPECT_GE(sink.count("readout"), 2u);
  // The ticker keeps sending while the words stand.
  ASSERT_TRUE(sink.wait_until([](const RecordingSink::Events& events) { return events.size() >= 3; }));

  const std::size_t before = sink.count("readout");
  end_busy(app);
  // `end_busy` must produce at least one more readout, the ticker's last snapshot, before
  // `ticking` turns false.
  wait_for_ticker_end(before + 1);
  EXPECT_FALSE(ticking());
  // A new start after the end starts a new ticker.
  start_ticker(app, "again");
  EXPECT_TRUE(ticking());
  end_busy(app);
  wait_for_ticker_end(sink.count("readout"));
}

TEST_F(TickerFixture, APanickingTickerClearsTickingAtOnceAndTheWordsStay) {
  // The variable makes the ticker's own `panic_if_asked` fire. Only `ticking` is cleared by the
  // guard, so the busy words survive the panic.
  ScopedVariable variable(kPanicThreadVariable, "ticker");
  testing::internal::CaptureStderr();
  start_ticker(app, "making the masters");
  // Waits for more than one event, the start's readout and one after it, with `ticking` already
  // false.
  wait_for_ticker_end(1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[thread] the ticker worker panicked: MORVA_PANIC_THREAD=ticker: this worker panicked on "
                     "purpose; its state is cleared"),
            std::string::npos);
  EXPECT_EQ(state.lock()->busy_words, "making the masters");
}

TEST(TrackPool, WorkerCountFollowsTheFigureAndTheList) {
  struct Case {
    std::uint64_t figure;
    std::size_t count;
    std::size_t workers;
  };
  // Each row fits max(1, min(figure, count)). For example, (8, 3) gives 3 because there are only 3
  // indices, and (0, 5) and (3, 0) both give 1, since a zero figure or an empty list still gets
  // one worker.
  for (const Case c : {Case{0, 5, 1}, Case{8, 3, 3}, Case{3, 0, 1}, Case{2, 10, 2}, Case{1, 1, 1}}) {
    EXPECT_EQ(pool_worker_count(c.figure, c.count), c.workers) << c.figure << " " << c.count;
  }
}

TEST(TrackPool, OneWorkerTakesTheIndicesInOrder) {
  std::vector<std::size_t> seen;
  // A figure of 0 means one worker, which takes the indices strictly in order, so the returned
  // order matches the order `work` saw them.
  const auto order = track_pool(
      5, 0, [] { return false; }, [&](std::size_t i) { seen.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(seen, order);
  // With no indices, `work` is never called and the order is empty; the `FAIL()` would fire
  // otherwise.
  EXPECT_TRUE(track_pool(
                  0, 3, [] { return false; }, [](std::size_t) { FAIL(); })
                  .empty());
}

TEST(TrackPool, AStopLetsRunningIndicesFinishAndTakesNoMore) {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  std::size_t finished = 0;
  // A pool of its own with a thread for each worker: the three must meet even on a machine of fewer cores.
  ThreadPool pool(3);
  const auto order = track_pool(
      10, 3, [&] { return stop.load(); },
      [&](std::size_t) {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        // The three workers meet here; the last to arrive asks the stop.
        changed.wait(lock, [&] { return running == 3; });
        stop = true;
        ++finished;
      },
      pool);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(finished, 3u);
}

TEST(TrackPool, AStrayPanicIsRaisedAfterEveryIndexWasWorked) {
  std::mutex mutex;
  std::vector<std::size_t> worked;
  try {
    // Panics at indices 1 and 4 do not stop the others. Every remaining index is worked first, and
    // one of the two panics is then rethrown; with two workers, which one depends on timing.
    track_pool(
        6, 2, [] { return false; },
        [&](std::size_t i) {
          if (i == 1) panic("stray in 1");
          if (i == 4) panic("stray in 4");
          std::lock_guard lock(mutex);
          worked.push_back(i);
        });
    FAIL() << "the pool swallowed the panic";
  } catch (const Panic& raised) {
    EXPECT_TRUE(raised.message == "stray in 1" || raised.message == "stray in 4");
  }
  // The two workers append in no fixed order, so the list is sorted before it is compared.
  std::sort(worked.begin(), worked.end());
  EXPECT_EQ(worked, (std::vector<std::size_t>{0, 2, 3, 5}));
}

TEST(TrackPool, WithOneWorkerTheFirstPanicIsTheOneRaised) {
  try {
    // With a single worker, index 0 panics first, and that panic is the one kept over the later
    // ones from 1 and 2.
    track_pool(
        3, 1, [] { return false; }, [](std::size_t i) { panic(fmt::format("stray in {}", i)); });
    FAIL();
  } catch (const Panic& raised) {
    EXPECT_EQ(raised.message, "stray in 0");
  }
}

TEST(ReadFailureSentence, LogsTheReadersTextAndWordsItForTheRow) {
  struct Case {
    const char* path;
    const char* error;
    const char* words;
    const char* sentence;
  };
  // The sentence is the path's last component, then ": ", then the words; the raw reader error is
  // logged once under "[read] ". For "/music/" the last component is empty, so the whole path
  // stands in for it.
  const std::vector<Case> cases = {
      {"/music/cut.flac", "unexpected end of file", "the file is damaged or cut short",
       "cut.flac: the file is damaged or cut short"},
      {"/music/notes.wav", "no RIFF tag found", "not an audio file", "notes.wav: not an audio file"},
      {"/music/odd.wav", "permission denied", "the file could not be read", "odd.wav: the file could not be read"},
      // The reader's own refusal of a file written to while it read it keeps its words.
      {"/music/a.wav", "cannot read /music/a.wav: the file changed while it was being read",
       "the file changed while it was being read", "a.wav: the file changed while it was being read"},
      // No last component: the whole path names the file.
      {"/music/", "permission denied", "the file could not be read", "/music/: the file could not be read"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const ReadFailure failure = read_failure_sentence(c.path, c.error);
    const std::vector<std::string> lines = test::untimed_lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(lines, (std::vector<std::string>{std::string("[read] ") + c.error})) << c.path;
    EXPECT_EQ(failure.words, c.words) << c.path;
    EXPECT_EQ(failure.sentence, c.sentence) << c.path;
  }
}

}  // namespace
}  // namespace morva
