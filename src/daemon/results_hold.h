#pragma once
// When the daemon's loop takes what its workers handed back. Each turn that
// takes results has a cost of its own besides them (the record's
// transaction, the log's write, the wait's calls): a loop that woke for
// every result of a burst paid it for each small file, the more so the more
// cores ran the workers beside it. So after a turn that took results while
// more are under way, the loop takes the next ones no sooner than a short
// hold later, and a turn then takes all that came meanwhile. The hold is
// far below what an upload takes anyway (1 ms against the 2 s quiet
// period), nothing waits on it once nothing is under way, and a stop ends
// it (the signals are waited on throughout).
//
// A value of the loop: no clock, no I/O, no lock (the loop hands it the
// times and whether anything is under way).

#include <chrono>
#include <optional>

namespace velt::daemon {

class ResultsHold {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kHold{1};

  explicit ResultsHold(Clock::duration hold = kHold) : hold(hold) {}

  // A turn at `now` took results; `underWay`: more are to come.
  void Took(Clock::time_point now, bool underWay);
  // The loop stops: nothing is held from now on.
  void Stop() { stopped = true; end.reset(); }
  // Whether the loop waits on the workers' inbox at `now`, and takes what
  // it holds; ends a hold that is over.
  bool Polls(Clock::time_point now);
  // When the loop must take a turn for the hold: its end; none while not
  // holding.
  std::optional<Clock::time_point> NextDeadline() const { return end; }

 private:
  const Clock::duration hold;
  std::optional<Clock::time_point> end;
  bool stopped = false;
};

}  // namespace velt::daemon
