#pragma once
// One-shot, resettable timers. A TimerQueue owns one timer thread that sleeps
// until the earliest deadline or a change, and runs each expired timer's body
// itself, in deadline order (equal deadlines in arming order). A body must be
// short, such as handing work to a queue: the timers after it wait until it
// returns. Any thread, a body included, may call Start and Reset.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace velt::platform {

class TimerQueue {
 public:
  // A timer's handle, shared by the queue (while the timer is pending) and
  // its owner. The owner only passes it back to Reset, or drops it: a
  // pending timer still runs once its owner has let go of the handle.
  class Timer;

  TimerQueue();
  // Stops the timer thread: pending timers are dropped and their bodies never
  // run; a body that is running finishes first. A body must not destroy its
  // own queue.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Arms a new one-shot timer that runs `body` on the timer thread once
  // `delay` has passed (at once when `delay` is not positive). The queue's
  // lock is not held while a body runs. What `body` uses must outlive its
  // runs, which all end before this queue's destructor returns.
  std::shared_ptr<Timer> Start(std::chrono::nanoseconds delay,
                               std::function<void()> body);
  // Re-arms `timer`, made by this queue, to expire `delay` from now. A
  // pending timer is postponed (its body runs once); an expired one, whose
  // body is running or has run, is armed again and runs its body once more,
  // after the running one has returned: the runs of a body never overlap.
  // Returns whether the timer was still pending.
  bool Reset(const std::shared_ptr<Timer>& timer,
             std::chrono::nanoseconds delay);

 private:
  friend class TimerTest;

  using Clock = std::chrono::steady_clock;
  using Queue = std::multimap<Clock::time_point, std::shared_ptr<Timer>>;

  // Puts `timer`'s expiry `delay` from now, dropping its pending one; returns
  // whether there was one. Requires mu.
  bool arm(const std::shared_ptr<Timer>& timer, std::chrono::nanoseconds delay);
  // The timer thread's loop.
  void run();

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;  // the earliest deadline changed, or stopping
  Queue queue;                 // by deadline; equal deadlines in arming order
  bool stopping = false;

  // Last, so that it starts after and stops before everything above.
  std::jthread thread;
};

}  // namespace velt::platform
