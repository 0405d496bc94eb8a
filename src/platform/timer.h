#pragma once
// One-shot, resettable timers. A TimerQueue owns one timer thread that sleeps
// until the earliest deadline or a change; when a timer expires, its body
// starts on a new detached thread of its own, so a slow body never holds back
// another timer. Any thread may call Start and Reset.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace velt::platform {

class TimerQueue {
 public:
  // A timer's handle, shared by the queue (while the timer is pending) and
  // its owner. The owner only passes it back to Reset.
  class Timer;

  TimerQueue();
  // Stops the timer thread: pending timers are dropped and their bodies never
  // run; bodies already started keep running on their own threads.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Arms a new one-shot timer that runs `body` once `delay` has passed (at
  // once when `delay` is not positive). Each run is on a new thread, so a
  // timer that is reset while its body runs may run it twice at the same
  // time. The thread of a run is counted by nobody here: a body that someone
  // must wait for counts itself. What `body` uses must outlive its runs,
  // which may outlive this queue. When the system cannot start a thread,
  // the run is tried again every 50 ms; after ten failures it runs on the
  // timer thread itself, and the other timers wait for it.
  std::shared_ptr<Timer> Start(std::chrono::nanoseconds delay,
                               std::function<void()> body);
  // Re-arms `timer`, made by this queue, to expire `delay` from now. A
  // pending timer is postponed (its body runs once); an expired one, whose
  // body is running or has run, is armed again and runs its body once more.
  // Returns whether the timer was still pending.
  bool Reset(const std::shared_ptr<Timer>& timer,
             std::chrono::nanoseconds delay);

 private:
  friend class TimerTest;

  using Clock = std::chrono::steady_clock;
  // Starts a body on a thread of its own; StartDetached unless a test says.
  using Starter = std::function<base::Error(std::function<void()> body)>;

  // A due run waiting in the queue: the timer's own pending expiry
  // (failedStarts == 0), or a run whose thread could not be started yet.
  struct Entry {
    std::shared_ptr<Timer> timer;
    int failedStarts = 0;
  };
  using Queue = std::multimap<Clock::time_point, Entry>;

  explicit TimerQueue(Starter start);

  // Puts `timer`'s expiry `delay` from now, dropping its pending one; returns
  // whether there was one. Requires mu.
  bool arm(const std::shared_ptr<Timer>& timer, std::chrono::nanoseconds delay);
  // The timer thread's loop.
  void run();
  // Starts the due run `entry` on a thread of its own. Called without mu.
  void launch(Entry entry);

  // Read-only after construction.
  const Starter start;

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;  // the earliest deadline changed, or stopping
  Queue queue;                 // by deadline; equal deadlines in arming order
  bool stopping = false;

  // Last, so that it starts after and stops before everything above.
  std::jthread thread;
};

}  // namespace velt::platform
