#include "daemon/debouncer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "testutil/log_capture.h"

namespace velt::daemon {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Generous: only a broken Debouncer makes a test wait this long.
constexpr seconds kPatience(5);

class DebouncerTest : public ::testing::Test {
 protected:
  // What one handler call saw.
  struct Call {
    std::string path;
    Clock::time_point at;
    std::thread::id thread;
    std::size_t tableSize;  // paths waiting as the call begins
  };

  // How many paths wait.
  static std::size_t TableSize(Debouncer& d) {
    std::scoped_lock lock(d.state->mu);
    return d.state->waiting.size();
  }
  // When `path`'s wait ends; the epoch when it does not wait.
  static Clock::time_point DeadlineOf(Debouncer& d, const std::string& path) {
    std::scoped_lock lock(d.state->mu);
    const auto it = d.state->waiting.find(path);
    if (it == d.state->waiting.end()) return {};
    for (auto arm = d.state->arms.rbegin(); arm != d.state->arms.rend();
         ++arm) {
      if (arm->path == &*it) return arm->deadline;
    }
    ADD_FAILURE() << path << " waits without an arm";
    return {};
  }
  static std::weak_ptr<void> StateOf(Debouncer& d) { return d.state; }

  // Nothing tells when a body has removed its entry or let go of the state,
  // so these look every millisecond, up to kPatience.
  static bool WaitTableSize(Debouncer& d, std::size_t want) {
    return poll([&] { return TableSize(d) == want; });
  }
  static bool WaitExpired(const std::weak_ptr<void>& weak) {
    return poll([&] { return weak.expired(); });
  }

  // Makes `debouncer`, whose handler records each call, then runs `then`
  // (without mu), then counts the call as returned.
  void Make(std::chrono::nanoseconds delay,
            std::function<void(const std::string&)> then = nullptr) {
    debouncer = NewDebouncer(
        delay,
        [this, then](const std::string& path) {
          Call call{path, Clock::now(), std::this_thread::get_id(),
                    TableSize(*debouncer)};
          {
            std::scoped_lock lock(mu);
            calls.push_back(std::move(call));
            cv.notify_all();
          }
          if (then) then(path);
          std::scoped_lock lock(mu);
          ++returned;
          cv.notify_all();
        },
        *timers);
  }
  void Send(const std::string& path, unsigned kinds) {
    debouncer->Handle(platform::FileEvent{path, kinds});
  }

  template <typename Pred>
  bool WaitUntil(Pred done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, done);
  }
  // Waits for `n` handler calls to return, and for no path to wait.
  bool Drain(std::size_t n) {
    return WaitUntil([&] { return returned == n; }) &&
           WaitTableSize(*debouncer, 0);
  }

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::vector<Call> calls;
  std::size_t returned = 0;
  bool release = false;  // lets a blocked handler return

  // The queue outlives the Debouncer; the Debouncer is last, so that it goes
  // first.
  std::unique_ptr<platform::TimerQueue> timers =
      std::make_unique<platform::TimerQueue>();
  std::unique_ptr<Debouncer> debouncer;

 private:
  template <typename Pred>
  static bool poll(Pred done) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
};

namespace {

using platform::EventKind;
using platform::KindBit;

constexpr unsigned kCreate = KindBit(EventKind::Create);
constexpr unsigned kWrite = KindBit(EventKind::Write);
constexpr unsigned kRemove = KindBit(EventKind::Remove);
constexpr unsigned kRename = KindBit(EventKind::Rename);
constexpr unsigned kChmod = KindBit(EventKind::Chmod);

}  // namespace

// idle -> waiting -> called (no longer waiting), with its record.
TEST_F(DebouncerTest, QuietPathGetsOneCall) {
  constexpr milliseconds kDelay(60);
  testutil::LogCapture log;
  Make(kDelay);
  const Clock::time_point sent = Clock::now();
  Send("in/a.pdf", kCreate);
  EXPECT_EQ(1u, TableSize(*debouncer));
  ASSERT_TRUE(Drain(1));

  std::scoped_lock lock(mu);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("in/a.pdf", calls[0].path);
  EXPECT_GE(calls[0].at - sent, kDelay);
  EXPECT_EQ(0u, calls[0].tableSize);
  EXPECT_EQ(std::vector<std::string>{R"({"level":"INFO","msg":)"
                                     R"("Debouncer: event triggered",)"
                                     R"("file":"in/a.pdf"})"},
            log.Records());
}

// waiting + write pushes the end of the wait back: one call, a delay after the
// last.
TEST_F(DebouncerTest, BurstGivesOneCallAfterLastEvent) {
  // Far above the 10 ms gaps, even on a loaded machine, under a sanitizer
  // or under emulation.
  constexpr milliseconds kDelay(1000);
  constexpr unsigned kBurst[] = {kCreate, kWrite, kWrite | kChmod, kWrite,
                                 kCreate | kWrite};
  Make(kDelay);
  Send("in/a.pdf", kBurst[0]);
  Clock::time_point deadline = DeadlineOf(*debouncer, "in/a.pdf");
  ASSERT_NE(Clock::time_point{}, deadline);
  Clock::time_point last;
  for (unsigned kinds : std::span(kBurst).subspan(1)) {
    std::this_thread::sleep_for(milliseconds(10));  // spacing, not checking
    last = Clock::now();
    Send("in/a.pdf", kinds);
    const Clock::time_point later = DeadlineOf(*debouncer, "in/a.pdf");
    EXPECT_GT(later, deadline);
    deadline = later;
  }
  EXPECT_EQ(1u, TableSize(*debouncer));
  ASSERT_TRUE(Drain(1));

  std::scoped_lock lock(mu);
  ASSERT_EQ(1u, calls.size());
  EXPECT_GE(calls[0].at - last, kDelay);
}

TEST_F(DebouncerTest, OnlyCreateOrWriteMakesAPathWait) {
  struct Case {
    unsigned kinds;
    std::size_t wantEntries;
  };
  const Case kCases[] = {
      {0, 0},
      {kRemove, 0},
      {kRename, 0},
      {kChmod, 0},
      {kRemove | kRename | kChmod, 0},
      {kCreate, 1},
      {kWrite, 1},
      {kCreate | kRemove, 1},
      {kWrite | kRename | kChmod, 1},
      {kCreate | kWrite | kRemove | kRename | kChmod, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kinds);
    Make(std::chrono::hours(1));
    Send("in/a.pdf", c.kinds);
    EXPECT_EQ(c.wantEntries, TableSize(*debouncer));
  }
}

// Remove, rename and chmod events keep coming, closer than the delay, yet the
// call comes on time: they do not push the timer back.
TEST_F(DebouncerTest, OtherKindsDoNotReset) {
  constexpr milliseconds kDelay(60);
  constexpr unsigned kOthers[] = {kRemove, kRename, kChmod,
                                  kRemove | kRename | kChmod};
  Make(kDelay);
  Send("in/a.pdf", kWrite);
  const Clock::time_point deadline = DeadlineOf(*debouncer, "in/a.pdf");
  bool called = false;
  for (int i = 0; i < 200 && !called; ++i) {
    Send("in/a.pdf", kOthers[i % std::size(kOthers)]);
    std::unique_lock lock(mu);
    called =
        cv.wait_for(lock, milliseconds(10), [&] { return !calls.empty(); });
    if (!called) {
      EXPECT_EQ(deadline, DeadlineOf(*debouncer, "in/a.pdf"));
    }
  }
  EXPECT_TRUE(called) << "the call never came while other events arrived";
  ASSERT_TRUE(Drain(1));
}

// A write during the path's call makes it wait afresh: a second call, a delay
// after that write.
TEST_F(DebouncerTest, WriteDuringCallWaitsAfresh) {
  constexpr milliseconds kDelay(100);
  int entered = 0;  // guarded by mu
  Make(kDelay, [&](const std::string&) {
    std::unique_lock lock(mu);
    if (++entered == 1) cv.wait_for(lock, kPatience, [&] { return release; });
  });
  Send("in/a.pdf", kWrite);
  ASSERT_TRUE(WaitUntil([&] { return calls.size() == 1; }));
  EXPECT_EQ(0u, TableSize(*debouncer));

  const Clock::time_point written = Clock::now();
  Send("in/a.pdf", kWrite);  // while the first call is blocked
  EXPECT_EQ(1u, TableSize(*debouncer));
  {
    std::scoped_lock lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(Drain(2));

  std::scoped_lock lock(mu);
  ASSERT_EQ(2u, calls.size());
  for (const Call& call : calls) EXPECT_EQ("in/a.pdf", call.path);
  EXPECT_GE(calls[1].at - written, kDelay);
}

// Paths are called in the order their waits end, which is not the order of
// their first events: a path written again goes behind one that was not.
TEST_F(DebouncerTest, CallsComeInTheOrderWaitsEnd) {
  constexpr milliseconds kDelay(150);
  Make(kDelay);
  Send("in/a.pdf", kCreate);
  Send("in/b.pdf", kCreate);
  Send("in/c.pdf", kCreate);
  std::this_thread::sleep_for(milliseconds(20));  // spacing, not checking
  const Clock::time_point again = Clock::now();
  Send("in/a.pdf", kWrite);
  Send("in/b.pdf", kWrite);
  ASSERT_TRUE(Drain(3));

  std::scoped_lock lock(mu);
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("in/c.pdf", calls[0].path);
  EXPECT_EQ("in/a.pdf", calls[1].path);
  EXPECT_EQ("in/b.pdf", calls[2].path);
  EXPECT_GE(calls[1].at - again, kDelay);
}

// Each path waits on its own; the calls come in turn, in the order the paths
// settled, on the queue's one thread.
TEST_F(DebouncerTest, PathsAreIndependentAndCalledInTurn) {
  constexpr milliseconds kDelay(50);
  int running = 0, most = 0;  // guarded by mu
  Make(kDelay, [&](const std::string&) {
    {
      std::scoped_lock lock(mu);
      most = std::max(most, ++running);
    }
    std::this_thread::sleep_for(milliseconds(20));  // room for an overlap
    std::scoped_lock lock(mu);
    --running;
  });
  Send("in/a.pdf", kWrite);
  Send("out/b.json", kCreate);
  EXPECT_EQ(2u, TableSize(*debouncer));
  ASSERT_TRUE(Drain(2));

  std::scoped_lock lock(mu);
  EXPECT_EQ(1, most);
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("in/a.pdf", calls[0].path);
  EXPECT_EQ("out/b.json", calls[1].path);
  EXPECT_EQ(calls[0].thread, calls[1].thread);
  EXPECT_NE(std::this_thread::get_id(), calls[0].thread);
}

TEST_F(DebouncerTest, PathsAreTakenExactly) {
  std::vector<std::string> paths = {"in/a.pdf",  "in//a.pdf",  "IN/A.PDF",
                                    "in/a.pdf/", "./in/a.pdf", ""};
  Make(milliseconds(50));
  for (const std::string& path : paths) Send(path, kWrite);
  EXPECT_EQ(paths.size(), TableSize(*debouncer));
  ASSERT_TRUE(Drain(paths.size()));

  std::vector<std::string> got;
  {
    std::scoped_lock lock(mu);
    for (const Call& call : calls) got.push_back(call.path);
  }
  std::sort(got.begin(), got.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, got);
}

// A path waiting when the Debouncer goes gets no call: its timer calls nothing
// when it comes due, and the queue then lets go of the state.
TEST_F(DebouncerTest, DestroyedWithAPathWaiting) {
  Make(milliseconds(20));
  Send("in/a.pdf", kWrite);
  const std::weak_ptr<void> state = StateOf(*debouncer);
  debouncer.reset();
  // A later timer of the same queue: once it has run, the first one has.
  bool later = false;  // guarded by mu
  timers->Start(milliseconds(60), [&] {
    std::scoped_lock lock(mu);
    later = true;
    cv.notify_all();
  });
  ASSERT_TRUE(WaitUntil([&] { return later; }));
  EXPECT_TRUE(WaitExpired(state));
  std::scoped_lock lock(mu);
  EXPECT_TRUE(calls.empty());
}

// A call running when the Debouncer goes finishes, and the timer then lets go
// of the state.
TEST_F(DebouncerTest, DestroyedDuringCall) {
  Make(milliseconds(20), [&](const std::string&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kPatience, [&] { return release; });
  });
  Send("in/a.pdf", kWrite);
  ASSERT_TRUE(WaitUntil([&] { return calls.size() == 1; }));
  const std::weak_ptr<void> state = StateOf(*debouncer);
  debouncer.reset();
  EXPECT_FALSE(state.expired());
  {
    std::scoped_lock lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(WaitExpired(state));
  std::scoped_lock lock(mu);
  EXPECT_EQ(1u, returned);
}

}  // namespace velt::daemon
