#include "base/cancel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace velt::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(CancelTokenTest, FreshIsNotCancelled) {
  CancelToken token;
  EXPECT_FALSE(token.Cancelled());
  EXPECT_EQ("", token.Reason());
  EXPECT_FALSE(token.StopToken().stop_requested());
  EXPECT_FALSE(token.WaitFor(nanoseconds::zero()));
}

TEST(CancelTokenTest, CancelSetsStateAndReason) {
  CancelToken token;
  token.Cancel();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_EQ("context canceled", token.Reason());
  EXPECT_TRUE(token.StopToken().stop_requested());
  token.Cancel();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_EQ("context canceled", token.Reason());
}

TEST(CancelTokenTest, StopCallbacksRunOnce) {
  CancelToken token;
  int before = 0;
  std::stop_callback early(token.StopToken(), [&] { ++before; });
  EXPECT_EQ(0, before);
  token.Cancel();
  EXPECT_EQ(1, before);
  token.Cancel();
  EXPECT_EQ(1, before);

  int after = 0;
  std::stop_callback late(token.StopToken(), [&] { ++after; });
  EXPECT_EQ(1, after);
}

// Waiters blocked in WaitFor, one of them "forever", all wake when another
// thread cancels, well before their timeouts.
TEST(CancelTokenTest, WaitForWakesOnCancel) {
  constexpr nanoseconds kTimeouts[] = {seconds(20), seconds(20),
                                       nanoseconds::max()};
  constexpr int kWaiters = std::size(kTimeouts);
  CancelToken token;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  bool results[kWaiters] = {};
  Clock::duration elapsed[kWaiters] = {};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      {
        std::scoped_lock lock(mu);
        ++started;
        cv.notify_all();
      }
      const Clock::time_point start = Clock::now();
      const bool result = token.WaitFor(kTimeouts[i]);
      std::scoped_lock lock(mu);
      results[i] = result;
      elapsed[i] = Clock::now() - start;
      ++finished;
      cv.notify_all();
    });
  }
  // Frees the waiters should an assertion below return early.
  struct CancelAtExit {
    CancelToken& token;
    ~CancelAtExit() { token.Cancel(); }
  } cancelAtExit{token};
  std::unique_lock lock(mu);
  ASSERT_TRUE(
      cv.wait_for(lock, seconds(10), [&] { return started == kWaiters; }));
  lock.unlock();
  std::this_thread::sleep_for(milliseconds(20));  // let them reach WaitFor
  std::jthread canceller([&] { token.Cancel(); });
  lock.lock();
  ASSERT_TRUE(
      cv.wait_for(lock, seconds(10), [&] { return finished == kWaiters; }));
  for (int i = 0; i < kWaiters; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i]);
    EXPECT_LT(elapsed[i], seconds(10));
  }
}

TEST(CancelTokenTest, WaitForTimesOut) {
  CancelToken token;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(token.WaitFor(milliseconds(30)));
  EXPECT_GE(Clock::now() - start, milliseconds(30));
  EXPECT_FALSE(token.WaitFor(-seconds(1)));
}

TEST(CancelTokenTest, WaitForReturnsAtOnceWhenCancelled) {
  CancelToken token;
  token.Cancel();
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(token.WaitFor(nanoseconds::max()));
  EXPECT_TRUE(token.WaitFor(nanoseconds::zero()));
  EXPECT_TRUE(token.WaitFor(-seconds(1)));
  EXPECT_LT(Clock::now() - start, seconds(10));
}

}  // namespace
}  // namespace velt::base
