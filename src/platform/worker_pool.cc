#include "platform/worker_pool.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace velt::platform {

// What the workers share with the pool, and keep after it is gone.
struct WorkerPool::State {
  // Guarded by mu.
  std::mutex mu;
  std::deque<std::function<void()>> jobs;  // waiting, oldest first
  // Workers running, counted when Submit decides to start one, uncounted by
  // the worker as it leaves; both under mu, together with the look at jobs,
  // so that a job is never queued behind a worker about to leave.
  int workers = 0;
};

WorkerPool::WorkerPool(int maxWorkers, std::size_t stackSize)
    : WorkerPool(maxWorkers, [stackSize](std::function<void()> body) {
        return StartDetached(std::move(body), stackSize);
      }) {}

WorkerPool::WorkerPool(int maxWorkers, Starter start)
    : maxWorkers(std::max(maxWorkers, 1)),
      start(std::move(start)),
      state(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::scoped_lock lock(state->mu);
    dropped.swap(state->jobs);
  }
  // `dropped` goes here, unlocked, with what its jobs hold.
}

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::scoped_lock lock(state->mu);
    state->jobs.push_back(std::move(job));
    // A busy worker takes the job once its own ends.
    if (state->workers >= maxWorkers) return;
    ++state->workers;
  }
  // A detached thread, counted by state->workers; it holds the state, so it
  // may outlive the pool.
  const base::Error err = start([state = state] { work(*state); });
  if (!err) return;
  {
    std::scoped_lock lock(state->mu);
    // Another worker runs and takes the job in its turn.
    if (state->workers > 1) {
      --state->workers;
      return;
    }
  }
  // No thread can be made and no worker runs: this thread is the worker it
  // could not start, counted already. Its own hold on the state, in case a
  // job destroys the pool.
  const std::shared_ptr<State> held = state;
  work(*held);
}

void WorkerPool::work(State& state) {
  std::unique_lock lock(state.mu);
  while (!state.jobs.empty()) {
    std::function<void()> job = std::move(state.jobs.front());
    state.jobs.pop_front();
    lock.unlock();
    job();
    // What the job holds goes unlocked too.
    job = nullptr;
    lock.lock();
  }
  --state.workers;
}

}  // namespace velt::platform
