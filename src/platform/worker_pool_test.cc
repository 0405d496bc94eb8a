#include "platform/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "gtest/gtest.h"
#include "platform/thread.h"

namespace velt::platform {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Generous: only a broken pool makes a test wait this long.
constexpr seconds kPatience(10);

class WorkerPoolTest : public ::testing::Test {
 protected:
  // A pool whose first `goodStarts` thread starts succeed and the rest fail.
  static std::unique_ptr<WorkerPool> PoolFailingStartsAfter(int maxWorkers,
                                                            int goodStarts) {
    // Called by the submitting threads, one at a time in these tests.
    auto calls = std::make_shared<int>(0);
    return std::unique_ptr<WorkerPool>(new WorkerPool(
        maxWorkers,
        [calls, goodStarts](
            std::function<void()> body) -> base::Result<Thread> {
          if ((*calls)++ >= goodStarts) {
            return base::Error::New("cannot start thread");
          }
          return Thread::Start(std::move(body));
        }));
  }

  // Waits until `done()` holds, which the jobs change under mu.
  template <typename Pred>
  bool WaitUntil(Pred done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, done);
  }

  std::mutex mu;
  std::condition_variable cv;
};

namespace {

// The threads of this process, or -1 when /proc cannot be read.
int countThreads() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return -1;
  int count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++count;
  }
  return count;
}

}  // namespace

TEST_F(WorkerPoolTest, RunsEveryJobSubmittedFromManyThreads) {
  constexpr int kSubmitters = 4;
  constexpr int kJobsEach = 250;
  int ran = 0;
  WorkerPool pool(4);
  {
    std::vector<std::jthread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kJobsEach; ++i) {
          pool.Submit([&] {
            std::scoped_lock lock(mu);
            ++ran;
            cv.notify_all();
          });
        }
      });
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return ran == kSubmitters * kJobsEach; }));
}

TEST_F(WorkerPoolTest, OneWorkerRunsJobsInOrder) {
  constexpr int kJobs = 50;
  std::vector<int> order;
  WorkerPool pool(1);
  for (int i = 0; i < kJobs; ++i) {
    pool.Submit([&, i] {
      std::scoped_lock lock(mu);
      order.push_back(i);
      cv.notify_all();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return order.size() == std::size_t{kJobs}; }));
  std::scoped_lock lock(mu);
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(i, order[i]);
}

// The jobs are held until the pool has as many running as it may; none more
// ever runs at once.
TEST_F(WorkerPoolTest, RunsAtMostMaxWorkersJobsAtOnce) {
  constexpr int kMaxWorkers = 3;
  constexpr int kJobs = 12;
  int running = 0;
  int mostRunning = 0;
  int done = 0;
  bool release = false;
  WorkerPool pool(kMaxWorkers);
  for (int i = 0; i < kJobs; ++i) {
    pool.Submit([&] {
      std::unique_lock lock(mu);
      mostRunning = std::max(mostRunning, ++running);
      cv.notify_all();
      cv.wait_for(lock, kPatience, [&] { return release; });
      --running;
      ++done;
      cv.notify_all();
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return running == kMaxWorkers; }));
  {
    std::scoped_lock lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] { return done == kJobs; }));
  std::scoped_lock lock(mu);
  EXPECT_EQ(kMaxWorkers, mostRunning);
}

// Once the jobs are done the workers end; the idle pool starts new ones for
// the next job.
TEST_F(WorkerPoolTest, IdlePoolHoldsNoThread) {
  constexpr int kJobs = 20;
  // A first thread makes the runtime start any helper threads of its own
  // (ThreadSanitizer's, say) before the count that the pool must return to.
  std::thread([] {}).join();
  const int before = countThreads();
  ASSERT_GT(before, 0);
  int done = 0;
  bool release = false;
  WorkerPool pool(4);
  for (int i = 0; i < kJobs; ++i) {
    pool.Submit([&] {
      std::unique_lock lock(mu);
      cv.wait_for(lock, kPatience, [&] { return release; });
      ++done;
      cv.notify_all();
    });
  }
  {
    std::scoped_lock lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] { return done == kJobs; }));
  // The workers end on their own a moment after their last job.
  const Clock::time_point deadline = Clock::now() + kPatience;
  while (countThreads() > before && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_LE(countThreads(), before);

  pool.Submit([&] {
    std::scoped_lock lock(mu);
    ++done;
    cv.notify_all();
  });
  EXPECT_TRUE(WaitUntil([&] { return done == kJobs + 1; }));
}

// Every job submits two more down to a depth, whether the pool has one
// worker (always busy with the submitting job) or several.
TEST_F(WorkerPoolTest, JobsSubmittedFromJobsRun) {
  constexpr int kDepth = 5;
  constexpr int kJobs = (1 << (kDepth + 1)) - 1;
  for (const int maxWorkers : {1, 3}) {
    SCOPED_TRACE(maxWorkers);
    int ran = 0;
    WorkerPool pool(maxWorkers);
    std::function<void(int)> job = [&](int depth) {
      if (depth < kDepth) {
        for (int child = 0; child < 2; ++child) {
          pool.Submit([&job, depth] { job(depth + 1); });
        }
      }
      // Last, so that the test lets `job` go only once no job uses it.
      std::scoped_lock lock(mu);
      ++ran;
      cv.notify_all();
    };
    pool.Submit([&job] { job(0); });
    EXPECT_TRUE(WaitUntil([&] { return ran == kJobs; }));
  }
}

// No thread can be started and no worker runs: the job runs on the caller's
// thread before Submit returns, in order.
TEST_F(WorkerPoolTest, FailedThreadStartRunsJobOnCaller) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::unique_ptr<WorkerPool> pool = PoolFailingStartsAfter(2, 0);
  for (int i = 0; i < 3; ++i) {
    pool->Submit([&, i] {
      std::scoped_lock lock(mu);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
    std::scoped_lock lock(mu);
    ASSERT_EQ(std::size_t(i + 1), order.size());
    EXPECT_EQ(i, order[i]);
    EXPECT_EQ(std::this_thread::get_id(), threads[i]);
  }
}

// A worker runs but no second one can be started: the job waits for the
// worker rather than running on the caller's thread.
TEST_F(WorkerPoolTest, FailedThreadStartLeavesJobToRunningWorker) {
  bool release = false;
  std::vector<std::thread::id> threads;
  std::unique_ptr<WorkerPool> pool = PoolFailingStartsAfter(2, 1);
  pool->Submit([&] {
    std::unique_lock lock(mu);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait_for(lock, kPatience, [&] { return release; });
  });
  ASSERT_TRUE(WaitUntil([&] { return threads.size() == 1; }));
  pool->Submit([&] {
    std::scoped_lock lock(mu);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  });
  {
    std::scoped_lock lock(mu);
    EXPECT_EQ(1u, threads.size());  // the only worker is still held
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] { return threads.size() == 2; }));
  std::scoped_lock lock(mu);
  EXPECT_NE(std::this_thread::get_id(), threads[1]);
  EXPECT_EQ(threads[0], threads[1]);
}

// The pool goes while its only worker is held in a job: the waiting jobs are
// dropped with what they hold, and the pool waits for the running one and
// joins its worker before it is gone.
// The records a job logs reach the sink together, in one run, as it ends.
TEST_F(WorkerPoolTest, JobRecordsReachTheLogTogether) {
  std::vector<std::vector<std::string>> runs;  // guarded by mu
  base::Logger logger([&](const base::LogRecords& records) {
    std::scoped_lock lock(mu);
    std::vector<std::string>& run = runs.emplace_back();
    for (std::size_t i = 0; i < records.Count(); ++i) {
      run.emplace_back(records.Line(i));
    }
    cv.notify_all();
  });
  WorkerPool pool(2);
  pool.Submit([&] {
    logger.Info("a");
    logger.Warn("b");
    logger.Error("c");
  });
  ASSERT_TRUE(WaitUntil([&] { return !runs.empty(); }));
  std::scoped_lock lock(mu);
  ASSERT_EQ(1u, runs.size());
  ASSERT_EQ(3u, runs[0].size());
  EXPECT_NE(std::string::npos, runs[0][2].find(R"("msg":"c")"));
}

TEST_F(WorkerPoolTest, DestructionDropsWaitingJobsAndJoinsWorkers) {
  bool started = false;
  bool release = false;
  bool finished = false;
  int waitingRan = 0;
  auto held = std::make_shared<int>(0);
  auto pool = std::make_unique<WorkerPool>(1);
  pool->Submit([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, kPatience, [&] { return release; });
    finished = true;
  });
  for (int i = 0; i < 2; ++i) {
    pool->Submit([&, held] {
      std::scoped_lock lock(mu);
      ++waitingRan;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return started; }));
  EXPECT_EQ(3, held.use_count());
  // Lets the held job go once the waiting ones have been dropped, which the
  // destructor does before it joins.
  std::thread releaser([&] {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (held.use_count() > 1 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::scoped_lock lock(mu);
    release = true;
    cv.notify_all();
  });
  pool.reset();
  releaser.join();
  std::scoped_lock lock(mu);
  EXPECT_TRUE(finished);
  EXPECT_EQ(0, waitingRan);
  EXPECT_EQ(1, held.use_count());
}

}  // namespace velt::platform
