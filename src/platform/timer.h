#pragma once
// One-shot timers of one loop: a TimerQueue answers its next deadline, which
// the loop waits for (poll's timeout), and runs what is due at a given time.
// No thread of its own and no lock: the loop that owns it is the only
// caller, and a body runs on it. Times come from the caller, so that tests
// run timers on made-up time.

#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace velt::platform {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Arms a timer whose `body` runs in the first RunDue at or after `at`.
  void Start(Clock::time_point at, std::function<void()> body);
  // The earliest deadline; none while no timer is armed.
  std::optional<Clock::time_point> NextDeadline() const;
  // Runs the bodies of the timers due at `now`, in deadline order (equal
  // deadlines in the order they were armed), each once. A body may arm
  // timers; one due at `now` runs in this call too.
  void RunDue(Clock::time_point now);
  bool Empty() const { return queue.empty(); }

 private:
  std::multimap<Clock::time_point, std::function<void()>> queue;
};

}  // namespace velt::platform
