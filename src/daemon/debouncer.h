#pragma once
// Turns each burst of file events for a path into one call once the path has
// been quiet for a delay. A value owned by the daemon's loop, which hands it
// each event with the time it was read and asks it, at the times it gives,
// which paths are due: no thread, no lock, and tests run it on made-up time.
//
// A burst of a hundred thousand files keeps as many paths waiting at once,
// so a waiting path costs little: an entry that holds its name and a count,
// and a deadline in one queue for each event that armed it. The delay is
// fixed, so deadlines grow in the order events arrive: that queue is a FIFO.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace velt::daemon {

class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debouncer(std::chrono::nanoseconds delay) : delay(delay) {}
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // An event with Create or Write in `kinds` (platform::EventKind bits) makes
  // `path` wait until `delay` after `now`, pushing back the end of any wait
  // it had; any other event is ignored. The path is taken exactly as given.
  // `now` never goes back from one call to the next.
  void Handle(const std::string& path, unsigned kinds, Clock::time_point now);
  // When the next wait ends; none while no path waits.
  std::optional<Clock::time_point> NextDeadline();
  // Calls `each` with every path whose wait has ended at `now`, in the order
  // the waits ended, after writing "Debouncer: event triggered" for it. A
  // path no longer waits when its call begins: an event that `each` hands
  // back makes it wait afresh, for another call.
  void TakeDue(Clock::time_point now,
               const std::function<void(std::string path)>& each);
  // How many paths wait.
  std::size_t Waiting() const { return waiting.size(); }

 private:
  // A waiting path, and how many of its arms are in `arms`.
  using Entries = std::unordered_map<std::string, std::uint32_t>;

  // One event's arming of a path: its deadline, and the path's entry
  // (elements of an unordered_map stay where they are until erased). The
  // last arm of a path holds its deadline; the earlier ones are stale.
  struct Arm {
    Clock::time_point deadline;
    Entries::value_type* path;
  };

  // Drops stale arms from the front of `arms`.
  void dropStale();

  const std::chrono::nanoseconds delay;
  // A path is in `waiting` from its first event until its call begins, with
  // as many arms in `arms`, which is in the order of arming and so of
  // deadlines.
  Entries waiting;
  std::deque<Arm> arms;
};

}  // namespace velt::daemon
