#include "platform/timer.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace velt::platform {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Generous: only a broken timer makes a test wait this long.
constexpr seconds kPatience(10);

class TimerTest : public ::testing::Test {
 protected:
  static std::thread::id TimerThreadOf(const TimerQueue& queue) {
    return queue.thread.get_id();
  }

  // Waits until `done()` holds, which the bodies change under mu.
  template <typename Pred>
  bool WaitUntil(Pred done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, done);
  }

  // Starts a timer with `delay` and waits for its run: by then any second
  // run of a timer that expired earlier with the same delay has run.
  bool LaterTimerRuns(TimerQueue& queue, milliseconds delay) {
    auto ran = std::make_shared<bool>(false);
    queue.Start(delay, [this, ran] {
      std::scoped_lock lock(mu);
      *ran = true;
      cv.notify_all();
    });
    return WaitUntil([&] { return *ran; });
  }

  // Something for a body to hold: `*released` turns true, under mu, once the
  // last copy is gone.
  std::shared_ptr<int> Holding(bool* released) {
    return std::shared_ptr<int>(new int(0), [this, released](int* p) {
      delete p;
      std::scoped_lock lock(mu);
      *released = true;
      cv.notify_all();
    });
  }

  std::mutex mu;
  std::condition_variable cv;
};

namespace {

// What one run of a body saw.
struct BodyRun {
  std::string name;
  Clock::time_point at;
  std::thread::id thread;
};

}  // namespace

TEST_F(TimerTest, RunsOnceAfterDelayOnTheTimerThread) {
  constexpr milliseconds kDelay(50);
  std::vector<BodyRun> runs;
  TimerQueue queue;
  const Clock::time_point start = Clock::now();
  queue.Start(kDelay, [&] {
    std::scoped_lock lock(mu);
    runs.push_back({"", Clock::now(), std::this_thread::get_id()});
    cv.notify_all();
  });
  ASSERT_TRUE(WaitUntil([&] { return !runs.empty(); }));
  ASSERT_TRUE(LaterTimerRuns(queue, kDelay));

  std::scoped_lock lock(mu);
  ASSERT_EQ(1u, runs.size());
  EXPECT_GE(runs[0].at - start, kDelay);
  EXPECT_NE(std::thread::id(), TimerThreadOf(queue));
  EXPECT_EQ(TimerThreadOf(queue), runs[0].thread);
}

// The timers are armed while a first body holds the timer thread, so that
// every deadline is known before any of them runs.
TEST_F(TimerTest, RunsBodiesInDeadlineOrder) {
  struct Case {
    const char* name;
    nanoseconds delay;
  };
  const Case kArmed[] = {{"c", milliseconds(600)},
                         {"a1", nanoseconds::zero()},
                         {"b", milliseconds(300)},
                         {"a2", nanoseconds::zero()},
                         {"a3", -seconds(1)}};
  const std::vector<std::string> kWant = {"hold", "a1", "a2", "a3", "b", "c"};
  bool armed = false;
  std::vector<BodyRun> runs;
  auto record = [&](const char* name) {
    std::scoped_lock lock(mu);
    runs.push_back({name, Clock::now(), std::this_thread::get_id()});
    cv.notify_all();
  };
  TimerQueue queue;
  queue.Start(nanoseconds::zero(), [&] {
    record("hold");
    std::unique_lock lock(mu);
    cv.wait_for(lock, kPatience, [&] { return armed; });
  });
  ASSERT_TRUE(WaitUntil([&] { return runs.size() == 1; }));
  for (const Case& c : kArmed) {
    queue.Start(c.delay, [&record, name = c.name] { record(name); });
  }
  {
    std::scoped_lock lock(mu);
    armed = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] { return runs.size() == kWant.size(); }));

  std::scoped_lock lock(mu);
  for (std::size_t i = 0; i < kWant.size(); ++i) {
    EXPECT_EQ(kWant[i], runs[i].name) << "run " << i;
    EXPECT_EQ(TimerThreadOf(queue), runs[i].thread) << runs[i].name;
  }
}

TEST_F(TimerTest, ResetBeforeExpiryPostpones) {
  constexpr milliseconds kDelay(200);
  constexpr milliseconds kGap(10);  // far below kDelay, even on a busy machine
  std::vector<Clock::time_point> runs;
  TimerQueue queue;
  auto timer = queue.Start(kDelay, [&] {
    std::scoped_lock lock(mu);
    runs.push_back(Clock::now());
    cv.notify_all();
  });
  Clock::time_point lastReset;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(kGap);
    lastReset = Clock::now();
    EXPECT_TRUE(queue.Reset(timer, kDelay)) << "reset " << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return !runs.empty(); }));
  ASSERT_TRUE(LaterTimerRuns(queue, kDelay));

  std::scoped_lock lock(mu);
  ASSERT_EQ(1u, runs.size());
  EXPECT_GE(runs[0] - lastReset, kDelay);
}

// A reset while the body runs, and one after it has run, each run it again;
// the second run starts only once the first, held, has returned.
TEST_F(TimerTest, ResetAfterExpiryRunsAgainAfterTheRunningBody) {
  int started = 0;
  int finished = 0;
  bool overlapped = false;
  bool release = false;
  TimerQueue queue;
  auto timer = queue.Start(milliseconds(20), [&] {
    std::unique_lock lock(mu);
    const int run = ++started;
    if (started != finished + 1) overlapped = true;
    cv.notify_all();
    if (run == 1) cv.wait_for(lock, kPatience, [&] { return release; });
    ++finished;
    cv.notify_all();
  });
  ASSERT_TRUE(WaitUntil([&] { return started == 1; }));
  EXPECT_FALSE(queue.Reset(timer, nanoseconds::zero()));
  {
    std::scoped_lock lock(mu);
    EXPECT_EQ(1, started);  // the timer thread is still in the first run
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] { return finished == 2; }));

  EXPECT_FALSE(queue.Reset(timer, milliseconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return finished == 3; }));
  std::scoped_lock lock(mu);
  EXPECT_EQ(3, started);
  EXPECT_FALSE(overlapped);
}

// The later timers fall due while the slow body runs; they run after it, in
// their order, and none is lost.
TEST_F(TimerTest, SlowBodyDelaysLaterOnesButNoneIsLost) {
  constexpr int kLater = 10;
  bool armed = false;
  bool slowDone = false;
  std::vector<int> order;
  std::vector<bool> sawSlowDone;
  TimerQueue queue;
  queue.Start(nanoseconds::zero(), [&] {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, kPatience, [&] { return armed; });
    }
    // Past every later deadline: the body is slow.
    std::this_thread::sleep_for(milliseconds(kLater + 20));
    std::scoped_lock lock(mu);
    slowDone = true;
  });
  for (int i = 0; i < kLater; ++i) {
    queue.Start(milliseconds(i + 1), [&, i] {
      std::scoped_lock lock(mu);
      order.push_back(i);
      sawSlowDone.push_back(slowDone);
      cv.notify_all();
    });
  }
  {
    std::scoped_lock lock(mu);
    armed = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] { return order.size() == std::size_t{kLater}; }));

  std::scoped_lock lock(mu);
  for (int i = 0; i < kLater; ++i) {
    EXPECT_EQ(i, order[i]);
    EXPECT_TRUE(sawSlowDone[i]) << "timer " << i;
  }
}

// Bodies start new timers, reset a pending one and re-arm their own without
// deadlocking on the queue's lock.
TEST_F(TimerTest, BodyMayStartAndResetTimersOnItsQueue) {
  constexpr int kSelfRuns = 3;
  bool startedRan = false;
  bool resetRan = false;
  bool resetWasPending = false;
  int selfRuns = 0;
  TimerQueue queue;
  auto pending = queue.Start(std::chrono::hours(1), [&] {
    std::scoped_lock lock(mu);
    resetRan = true;
    cv.notify_all();
  });
  queue.Start(nanoseconds::zero(), [&] {
    queue.Start(nanoseconds::zero(), [&] {
      std::scoped_lock lock(mu);
      startedRan = true;
      cv.notify_all();
    });
    const bool wasPending = queue.Reset(pending, nanoseconds::zero());
    std::scoped_lock lock(mu);
    resetWasPending = wasPending;
  });
  // Armed far off, then reset once the handle is set, so that the body finds
  // it whenever it runs.
  std::shared_ptr<TimerQueue::Timer> self;
  self = queue.Start(std::chrono::hours(1), [&] {
    std::scoped_lock lock(mu);
    if (++selfRuns < kSelfRuns) (void)queue.Reset(self, nanoseconds::zero());
    cv.notify_all();
  });
  EXPECT_TRUE(queue.Reset(self, nanoseconds::zero()));

  EXPECT_TRUE(WaitUntil([&] { return startedRan && resetRan; }));
  EXPECT_TRUE(WaitUntil([&] { return selfRuns == kSelfRuns; }));
  ASSERT_TRUE(LaterTimerRuns(queue, milliseconds(10)));
  std::scoped_lock lock(mu);
  EXPECT_TRUE(resetWasPending);
  EXPECT_EQ(kSelfRuns, selfRuns);
}

// The running body finishes before the destructor returns; the pending
// timers, however far off, are dropped with what their bodies hold.
TEST_F(TimerTest, DestructionWithPendingTimersReturnsPromptly) {
  bool pendingRan = false;
  bool pendingReleased = false;
  bool runningStarted = false;
  bool runningFinished = false;
  const Clock::time_point start = Clock::now();
  {
    TimerQueue queue;
    queue.Start(nanoseconds::zero(), [&] {
      {
        std::scoped_lock lock(mu);
        runningStarted = true;
        cv.notify_all();
      }
      std::this_thread::sleep_for(milliseconds(50));
      std::scoped_lock lock(mu);
      runningFinished = true;
    });
    auto held = Holding(&pendingReleased);
    queue.Start(std::chrono::hours(1), [&, held] { pendingRan = true; });
    queue.Start(nanoseconds::max(), [&, held] { pendingRan = true; });
    held.reset();
    ASSERT_TRUE(WaitUntil([&] { return runningStarted; }));
  }
  EXPECT_LT(Clock::now() - start, kPatience);
  std::scoped_lock lock(mu);
  EXPECT_TRUE(runningFinished);
  EXPECT_FALSE(pendingRan);  // the timer thread has stopped
  EXPECT_TRUE(pendingReleased);
}

// A one-shot timer whose handle is dropped at once still runs, and the queue
// lets go of its body afterwards.
TEST_F(TimerTest, DroppedHandleStillFires) {
  bool ran = false;
  bool released = false;
  TimerQueue queue;
  {
    auto held = Holding(&released);
    queue.Start(milliseconds(10), [this, &ran, held] {
      std::scoped_lock lock(mu);
      ran = true;
      cv.notify_all();
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return ran; }));
  EXPECT_TRUE(WaitUntil([&] { return released; }));
}

}  // namespace velt::platform
