#include "platform/timer.h"

#include <cassert>
#include <optional>
#include <utility>

namespace velt::platform {
namespace {

// `delay` from now, saturated at the clock's end.
std::chrono::steady_clock::time_point deadlineAfter(
    std::chrono::nanoseconds delay) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (delay <= std::chrono::nanoseconds::zero()) return now;
  if (delay >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(delay);
}

}  // namespace

class TimerQueue::Timer {
 public:
  Timer(const TimerQueue* owner, std::function<void()> body)
      : owner(owner), body(std::move(body)) {}

 private:
  friend class TimerQueue;

  // Read-only after construction.
  const TimerQueue* const owner;
  const std::function<void()> body;

  // Guarded by the owner's mu: the timer's entry while it is pending.
  std::optional<Queue::iterator> slot;
};

TimerQueue::TimerQueue() : thread([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::scoped_lock lock(mu);
    stopping = true;
  }
  cv.notify_one();
  // The jthread joins here, after the body that is running; the pending
  // timers go with the queue after it.
}

std::shared_ptr<TimerQueue::Timer> TimerQueue::Start(
    std::chrono::nanoseconds delay, std::function<void()> body) {
  auto timer = std::make_shared<Timer>(this, std::move(body));
  std::scoped_lock lock(mu);
  arm(timer, delay);
  return timer;
}

bool TimerQueue::Reset(const std::shared_ptr<Timer>& timer,
                       std::chrono::nanoseconds delay) {
  assert(timer != nullptr && timer->owner == this);
  std::scoped_lock lock(mu);
  return arm(timer, delay);
}

bool TimerQueue::arm(const std::shared_ptr<Timer>& timer,
                     std::chrono::nanoseconds delay) {
  const bool pending = timer->slot.has_value();
  if (pending) queue.erase(*timer->slot);
  // A multimap puts a new key after its equals: equal deadlines keep their
  // arming order.
  timer->slot = queue.emplace(deadlineAfter(delay), timer);
  // A later deadline than the one the timer thread sleeps towards needs no
  // wake-up: it finds the new head when it wakes anyway.
  if (*timer->slot == queue.begin()) cv.notify_one();
  return pending;
}

void TimerQueue::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    if (queue.empty()) {
      cv.wait(lock);
      continue;
    }
    const Queue::iterator first = queue.begin();
    // A copy: a Reset may erase the entry while this thread sleeps.
    const Clock::time_point deadline = first->first;
    if (Clock::now() < deadline) {
      cv.wait_until(lock, deadline);
      continue;
    }
    // Held until the body returns, even when its owner drops the handle.
    std::shared_ptr<Timer> timer = std::move(first->second);
    queue.erase(first);
    // From here the timer counts as expired: a Reset arms it afresh.
    timer->slot.reset();
    // Unlocked, so that the body may Start and Reset timers of this queue.
    lock.unlock();
    timer->body();
    // The last handle may go here, and with it what the body holds, whose
    // destructors may call this queue too.
    timer.reset();
    lock.lock();
  }
}

}  // namespace velt::platform
