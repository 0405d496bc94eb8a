#include "platform/worker_pool.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace velt::platform {

WorkerPool::WorkerPool(int maxWorkers, std::size_t stackSize)
    : WorkerPool(maxWorkers, [stackSize](std::function<void()> body) {
        return Thread::Start(std::move(body), stackSize);
      }) {}

WorkerPool::WorkerPool(int maxWorkers, Starter start)
    : maxWorkers(std::max(maxWorkers, 1)), start(std::move(start)) {}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  std::list<Worker> all;
  {
    std::scoped_lock lock(mu);
    closing = true;
    dropped.swap(jobs);
    all.swap(workers);
  }
  wake.notify_all();
  // What the dropped jobs hold goes first, unlocked; then the workers, each
  // joined once its running job has returned. A worker touches its entry
  // under mu only, and a moved list keeps its elements where they are.
  dropped.clear();
  all.clear();
}

std::list<WorkerPool::Worker> WorkerPool::takeLeft() {
  std::list<Worker> left;
  for (auto it = workers.begin(); it != workers.end();) {
    auto next = std::next(it);
    if (it->left && it->started) left.splice(left.end(), workers, it);
    it = next;
  }
  return left;
}

void WorkerPool::Submit(std::function<void()> job) {
  std::list<Worker> left;  // joined after the lock, at the end of Submit
  Worker* self = nullptr;
  {
    std::scoped_lock lock(mu);
    left = takeLeft();
    jobs.push_back(std::move(job));
    // A worker that waits for work takes it.
    if (jobs.size() <= static_cast<std::size_t>(idle)) {
      wake.notify_one();
      return;
    }
    // A busy worker takes the job once its own ends.
    if (running >= maxWorkers) return;
    ++running;
    // The new worker finds its entry through the pointer: a list keeps its
    // elements in place, and this one stays until the worker has left and
    // its thread is in it.
    self = &workers.emplace_back();
  }
  base::Result<Thread> thread = start([this, self] { work(self); });
  {
    std::scoped_lock lock(mu);
    if (thread) {
      self->thread = std::move(*thread);
      self->started = true;
      return;
    }
    workers.remove_if([self](const Worker& w) { return &w == self; });
    // Another worker runs and takes the job in its turn.
    if (running > 1) {
      --running;
      return;
    }
  }
  // No thread can be made and no worker runs: this thread is the worker it
  // could not start, counted already.
  work(nullptr);
}

void WorkerPool::work(Worker* self) {
  std::unique_lock lock(mu);
  for (;;) {
    while (!jobs.empty()) {
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      {
        // The job's records reach the log together as it ends.
        base::LogBatch batch;
        job();
        // What the job holds goes unlocked too.
        job = nullptr;
      }
      lock.lock();
    }
    // The caller's thread standing in returns at once.
    if (self == nullptr || closing) break;
    // A burst hands over its jobs one at a time: a worker that waits a
    // moment for the next spares the start of a thread for each.
    ++idle;
    const bool more = wake.wait_for(
        lock, kLinger, [&] { return !jobs.empty() || closing; });
    --idle;
    if (!more || jobs.empty()) break;
  }
  --running;
  if (self != nullptr) self->left = true;
}

}  // namespace velt::platform
