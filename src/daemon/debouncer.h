#pragma once
// Turns each burst of file events for a path into one call of a handler once
// the path has been quiet for a delay. The daemon owns one Debouncer; its loop
// thread calls Handle, one event at a time. The handler runs on the thread of
// the timer queue it is given, never under the Debouncer's lock.

#include <chrono>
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
  // An event that arrives while a path's call runs arms its timer again.
  // What it uses must outlive every call, which may run after the Debouncer
  // is gone.
  using Handler = std::function<void(const std::string& path)>;

  // Its timers run on `timers`, which must outlive the Debouncer.
  Debouncer(std::chrono::nanoseconds delay, Handler handler,
            platform::TimerQueue& timers);
  // The pending timers call nothing any more (the queue lets go of them as
  // they come due); a call already started runs to its end.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // An event with Create or Write in its kinds starts the path's timer, or
  // pushes it back to `delay` from now; any other event is ignored. The path
  // is taken exactly as given.
  void Handle(const platform::FileEvent& event);

 private:
  friend class DebouncerTest;

  // What the timer bodies share with the Debouncer; they hold it, so a body
  // that runs after the Debouncer is gone still finds it.
  struct State {
    State(std::chrono::nanoseconds delay, Handler handler)
        : delay(delay), handler(std::move(handler)) {}

    // Read-only after construction.
    const std::chrono::nanoseconds delay;
    const Handler handler;

    // Guarded by mu: a path has an entry from its first event until the body
    // of the timer that expired has called the handler.
    std::mutex mu;
    bool closed = false;  // the Debouncer is gone
    std::unordered_map<std::string,
                       std::shared_ptr<platform::TimerQueue::Timer>>
        timers;
  };

  // The body of the timer for `path`, on the queue's thread.
  static void fire(State& state, const std::string& path);

  // Read-only after construction.
  const std::shared_ptr<State> state;
  platform::TimerQueue& queue;  // safe from any thread
};

std::unique_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds delay,
                                        Debouncer::Handler handler,
                                        platform::TimerQueue& timers);

}  // namespace velt::daemon
