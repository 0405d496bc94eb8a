#pragma once
// A bounded set of worker threads running jobs in the order handed over, for
// work that must not start a thread of its own each time (a burst of
// thousands of uploads). The pool's owner (the daemon) may destroy it while
// jobs run; any thread, a job included, may submit. Workers start on demand
// and end as soon as no job waits: an idle pool holds no thread.

#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"
#include "platform/thread.h"

namespace velt::platform {

class WorkerPool {
 public:
  // Up to `maxWorkers` threads (at least one), each with a stack of
  // `stackSize` bytes.
  explicit WorkerPool(int maxWorkers, std::size_t stackSize = kSmallStack);
  // Drops the jobs not yet started; jobs running finish on their threads,
  // which hold the pool's state they need. Does not wait for them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` behind those waiting (first in, first out). Never blocks on
  // a job, except when the system cannot start a thread and no worker runs:
  // the caller's thread then runs the waiting jobs itself, `job` included,
  // so that none is lost. What `job` uses must outlive its run, which may
  // outlive the pool.
  void Submit(std::function<void()> job);

 private:
  friend class WorkerPoolTest;

  // Starts a worker on a detached thread of its own; StartDetached unless a
  // test says.
  using Starter = std::function<base::Error(std::function<void()> body)>;
  struct State;

  WorkerPool(int maxWorkers, Starter start);

  // A worker's loop: runs the waiting jobs until none is left, then leaves.
  static void work(State& state);

  // Read-only after construction.
  const int maxWorkers;
  const Starter start;
  const std::shared_ptr<State> state;  // shared with the workers
};

}  // namespace velt::platform
