#include "platform/timer.h"

#include <cassert>
#include <optional>
#include <utility>

#include "platform/thread.h"

namespace velt::platform {
namespace {

// When the system cannot make another thread, a due run is tried again this
// much later; at its kMaxFailedStarts-th failure it runs on the timer thread
// itself, holding back the other timers, rather than being lost.
constexpr std::chrono::milliseconds kRetryDelay(50);
constexpr int kMaxFailedStarts = 10;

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

TimerQueue::TimerQueue()
    : TimerQueue([](std::function<void()> body) {
        return StartDetached(std::move(body));
      }) {}

TimerQueue::TimerQueue(Starter start)
    : start(std::move(start)), thread([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::scoped_lock lock(mu);
    stopping = true;
  }
  cv.notify_one();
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
  timer->slot = queue.emplace(deadlineAfter(delay), Entry{timer, 0});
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
    Entry entry = std::move(first->second);
    queue.erase(first);
    // From here the timer counts as expired: a Reset arms it afresh.
    if (entry.failedStarts == 0) entry.timer->slot.reset();
    lock.unlock();
    launch(std::move(entry));
    lock.lock();
  }
}

void TimerQueue::launch(Entry entry) {
  // The run's thread holds the timer, and so its body, until the body
  // returns, even when its owner drops the handle meanwhile. Counted by
  // nobody here (see Start).
  const base::Error err = start([timer = entry.timer] { timer->body(); });
  if (!err) return;
  if (entry.failedStarts + 1 >= kMaxFailedStarts) {
    entry.timer->body();
    return;
  }
  ++entry.failedStarts;
  std::scoped_lock lock(mu);
  // Only the timer thread calls launch, so nobody sleeps towards an older
  // deadline that needs a wake-up.
  queue.emplace(deadlineAfter(kRetryDelay), std::move(entry));
}

}  // namespace velt::platform
