#include "platform/timer.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "gtest/gtest.h"
#include "platform/thread.h"

namespace velt::platform {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Generous: only a broken timer makes a test wait this long.
constexpr seconds kPatience(5);

class TimerTest : public ::testing::Test {
 protected:
  static std::thread::id TimerThreadOf(const TimerQueue& queue) {
    return queue.thread.get_id();
  }
  // A queue whose first `failures` thread starts fail (all when negative).
  static std::unique_ptr<TimerQueue> QueueFailingStarts(int failures) {
    auto calls = std::make_shared<int>(0);  // only the timer thread starts
    return std::unique_ptr<TimerQueue>(new TimerQueue(
        [calls, failures](std::function<void()> body) -> base::Error {
          if (failures < 0 || (*calls)++ < failures) {
            return base::Error::New("cannot start thread");
          }
          return StartDetached(std::move(body));
        }));
  }

  // Waits until `done()` holds, which the bodies change under mu.
  template <typename Pred>
  bool WaitUntil(Pred done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, done);
  }

  // Starts a timer with `delay` and waits for its run: by then any second
  // run of a timer that expired earlier with the same delay has started.
  bool LaterTimerRuns(TimerQueue& queue, milliseconds delay) {
    auto ran = std::make_shared<bool>(false);
    queue.Start(delay, [this, ran] {
      std::scoped_lock lock(mu);
      *ran = true;
      cv.notify_all();
    });
    return WaitUntil([&] { return *ran; });
  }

  std::mutex mu;
  std::condition_variable cv;
};

namespace {

// What one run of a body saw.
struct BodyRun {
  Clock::time_point at;
  std::thread::id thread;
};

}  // namespace

TEST_F(TimerTest, RunsOnceAfterDelayOnItsOwnThread) {
  constexpr milliseconds kDelay(50);
  std::vector<BodyRun> runs;
  TimerQueue queue;
  const Clock::time_point start = Clock::now();
  queue.Start(kDelay, [&] {
    std::scoped_lock lock(mu);
    runs.push_back({Clock::now(), std::this_thread::get_id()});
    cv.notify_all();
  });
  ASSERT_TRUE(WaitUntil([&] { return !runs.empty(); }));
  ASSERT_TRUE(LaterTimerRuns(queue, kDelay));

  std::scoped_lock lock(mu);
  ASSERT_EQ(1u, runs.size());
  EXPECT_GE(runs[0].at - start, kDelay);
  EXPECT_NE(std::this_thread::get_id(), runs[0].thread);
  EXPECT_NE(TimerThreadOf(queue), runs[0].thread);
  EXPECT_NE(std::thread::id(), TimerThreadOf(queue));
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
// the second run does not wait for the first, still blocked, to finish.
TEST_F(TimerTest, ResetAfterExpiryRunsAgain) {
  constexpr milliseconds kDelay(20);
  int started = 0;
  int finished = 0;
  bool release = false;
  TimerQueue queue;
  auto timer = queue.Start(kDelay, [&] {
    std::unique_lock lock(mu);
    const int run = ++started;
    cv.notify_all();
    if (run == 1) cv.wait_for(lock, kPatience, [&] { return release; });
    ++finished;
    cv.notify_all();
  });
  ASSERT_TRUE(WaitUntil([&] { return started == 1; }));
  EXPECT_FALSE(queue.Reset(timer, kDelay));
  ASSERT_TRUE(WaitUntil([&] { return started == 2; }));
  {
    std::scoped_lock lock(mu);
    EXPECT_EQ(1, finished);  // the second; the first is still blocked
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] { return finished == 2; }));

  EXPECT_FALSE(queue.Reset(timer, kDelay));
  ASSERT_TRUE(WaitUntil([&] { return finished == 3; }));
}

TEST_F(TimerTest, SlowBodyDoesNotDelayOthers) {
  bool slowStarted = false;
  bool fastRan = false;
  bool slowDone = false;
  TimerQueue queue;
  queue.Start(milliseconds(10), [&] {
    std::unique_lock lock(mu);
    slowStarted = true;
    cv.notify_all();
    // Held until the later timer has run; bounded so that a broken queue
    // fails the test instead of hanging it.
    cv.wait_for(lock, kPatience, [&] { return fastRan; });
    slowDone = true;
    cv.notify_all();
  });
  queue.Start(milliseconds(30), [&] {
    std::scoped_lock lock(mu);
    fastRan = true;
    cv.notify_all();
  });
  ASSERT_TRUE(WaitUntil([&] { return slowStarted; }));
  EXPECT_TRUE(WaitUntil([&] { return fastRan; }));
  ASSERT_TRUE(WaitUntil([&] { return slowDone; }));
}

TEST_F(TimerTest, DestructionWithPendingTimersReturnsPromptly) {
  bool ran = false;
  const Clock::time_point start = Clock::now();
  {
    TimerQueue queue;
    queue.Start(std::chrono::hours(1), [&] { ran = true; });
    queue.Start(nanoseconds::max(), [&] { ran = true; });
  }
  EXPECT_LT(Clock::now() - start, seconds(1));
  EXPECT_FALSE(ran);  // the timer thread has stopped: nothing can start it
}

// When a thread cannot be started, the run is tried again a little later;
// after enough failures it runs on the timer thread itself.
TEST_F(TimerTest, FailedThreadStartIsRetried) {
  struct Case {
    const char* name;
    int failures;  // negative: every start fails
    bool wantTimerThread;
  };
  const Case kCases[] = {{"fails twice", 2, false}, {"always fails", -1, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    std::thread::id thread;
    std::unique_ptr<TimerQueue> queue = QueueFailingStarts(c.failures);
    queue->Start(milliseconds(10), [&] {
      std::scoped_lock lock(mu);
      ++runs;
      thread = std::this_thread::get_id();
      cv.notify_all();
    });
    ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
    std::scoped_lock lock(mu);
    EXPECT_EQ(c.wantTimerThread, thread == TimerThreadOf(*queue));
  }
}

}  // namespace velt::platform
