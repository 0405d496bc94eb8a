#pragma once
// Turns each burst of file events for a path into one call of a handler once
// the path has been quiet for a delay. The daemon owns one Debouncer; its loop
// thread calls Handle, one event at a time. The handler runs on the thread of
// the timer queue it is given, never under the Debouncer's lock.
//
// A burst of a hundred thousand files keeps as many paths waiting at once,
// so a waiting path costs little: an entry that holds its name and a count,
// and a deadline in one queue for each event that armed it. The delay is
// fixed, so deadlines grow in the order events arrive: that queue is a FIFO,
// and one timer of the timer queue wakes for its front.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/notifier.h"
#include "platform/timer.h"

namespace velt::daemon {

class Debouncer {
 public:
  // Called with a path that has been quiet for the delay, on the timer
  // queue's thread, one call at a time: it must be short (hand the path on).
  // The path no longer waits when its call begins: an event that arrives
  // during the call makes it wait afresh, for another call. What the handler
  // uses must outlive every call, which may run after the Debouncer is gone.
  using Handler = std::function<void(std::string path)>;

  // Its timer runs on `timers`, which must outlive the Debouncer.
  Debouncer(std::chrono::nanoseconds delay, Handler handler,
            platform::TimerQueue& timers);
  // The waiting paths are dropped and get no call; a call already started
  // runs to its end.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // An event with Create or Write in its kinds makes the path wait until
  // `delay` from now, pushing back the end of any wait it had; any other
  // event is ignored. The path is taken exactly as given.
  void Handle(const platform::FileEvent& event);

 private:
  friend class DebouncerTest;

  using Clock = std::chrono::steady_clock;
  // A waiting path, and how many of its arms are in `arms`.
  using Waiting = std::unordered_map<std::string, std::uint32_t>;

  // One event's arming of a path: its deadline, and the path's entry
  // (elements of an unordered_map stay where they are until erased). The
  // last arm of a path holds its deadline; the earlier ones are stale.
  struct Arm {
    Clock::time_point deadline;
    Waiting::value_type* path;
  };

  // What the timer's body shares with the Debouncer; it holds it, so a body
  // that runs after the Debouncer is gone still finds it.
  struct State {
    State(std::chrono::nanoseconds delay, Handler handler,
          platform::TimerQueue& queue)
        : delay(delay), handler(std::move(handler)), queue(queue) {}

    // Read-only after construction.
    const std::chrono::nanoseconds delay;
    const Handler handler;
    platform::TimerQueue& queue;  // safe from any thread

    // Guarded by mu. A path is in `waiting` from its first event until its
    // call begins, with as many arms in `arms`, which is in the order of
    // arming and so of deadlines.
    std::mutex mu;
    bool closed = false;  // the Debouncer is gone
    Waiting waiting;
    std::deque<Arm> arms;
    // Armed for the front of `arms` while there is one; made on first use.
    std::shared_ptr<platform::TimerQueue::Timer> timer;
  };

  // The timer's body, on the queue's thread: calls the handler for each path
  // whose last arm is due, and arms the timer for the next one.
  static void fire(State& state);
  // Drops stale arms from the front of `arms`. Requires mu.
  static void dropStale(State& state);

  // Read-only after construction.
  const std::shared_ptr<State> state;
};

std::unique_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds delay,
                                        Debouncer::Handler handler,
                                        platform::TimerQueue& timers);

}  // namespace velt::daemon
