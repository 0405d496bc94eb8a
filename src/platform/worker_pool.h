#pragma once
// A bounded set of worker threads running jobs in the order handed over, for
// work that must not start a thread of its own each time (a burst of
// thousands of uploads). The pool owns its workers: they start on demand,
// end once no job has come for a moment (an idle pool holds no thread), and
// are joined by the pool. Any thread, a job included, may submit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "base/error.h"
#include "platform/thread.h"

namespace velt::platform {

class WorkerPool {
 public:
  // Up to `maxWorkers` threads (at least one), each with a stack of
  // `stackSize` bytes.
  explicit WorkerPool(int maxWorkers, std::size_t stackSize = kSmallStack);
  // How long a worker with nothing to do waits for a job before it ends.
  static constexpr std::chrono::milliseconds kLinger{1000};
  // Drops the jobs not yet started, then waits for the running ones and
  // joins every worker. A job must not destroy its own pool.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` behind those waiting (first in, first out). Never blocks on
  // a job, except when the system cannot start a thread and no worker runs:
  // the caller's thread then runs the waiting jobs itself, `job` included,
  // so that none is lost. What `job` uses must outlive the pool.
  void Submit(std::function<void()> job);

 private:
  friend class WorkerPoolTest;

  // Starts a worker thread; Thread::Start unless a test says.
  using Starter =
      std::function<base::Result<Thread>(std::function<void()> body)>;
  struct Worker {
    Thread thread;
    bool started = false;  // `thread` holds it
    bool left = false;     // its loop has returned; joining it does not wait
  };

  WorkerPool(int maxWorkers, Starter start);

  // A worker's loop: runs the waiting jobs until none is left, then leaves.
  // `self` is null for the caller's thread standing in for a worker.
  void work(Worker* self);
  // Takes the workers that have left out of `workers`. Requires mu.
  std::list<Worker> takeLeft();

  // Read-only after construction.
  const int maxWorkers;
  const Starter start;

  // Guarded by mu.
  std::mutex mu;
  std::deque<std::function<void()>> jobs;  // waiting, oldest first
  // Workers counted when Submit decides to start one and uncounted by the
  // worker as it leaves, both under mu together with the look at jobs, so
  // that a job is never queued behind a worker about to leave.
  int running = 0;
  int idle = 0;          // of them, waiting for a job
  bool closing = false;  // the pool is going: workers end
  std::condition_variable wake;  // a job came, or closing
  std::list<Worker> workers;  // started, joined once they have left
};

}  // namespace velt::platform
