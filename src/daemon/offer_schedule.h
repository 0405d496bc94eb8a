#pragma once
// When the daemon offers again the files that failed because the API could
// not be reached. A value of the daemon's loop: no thread, no lock, no clock
// (the loop hands it the times), so that tests run it on made-up time.
//
// The loop keeps one belief: can the API be reached? It can after any
// exchange that got an answer not of the unreachable kind (a new file's or
// an offer's), and cannot after one of the unreachable kind, and at a start.
// - While it can, a waiting file is offered again as soon as it is
//   eligible (5 minutes after its final failure): a round of every eligible
//   file.
// - While it cannot, a probe: one eligible file is offered, at the earliest
//   time one is eligible, but never sooner than a probe interval (5 minutes
//   with ±20 % jitter, drawn anew after each exchange of the unreachable
//   kind) after the last such exchange. A probe that is answered starts a
//   round; one that is not waits another interval.
// With no file waiting there is no deadline at all.
//
// Files that the API refused (another answer) are offered once in each run,
// in a round after its first answer.

#include <chrono>
#include <functional>
#include <optional>

namespace velt::daemon {

class OfferSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  // Draws the wait between two probes.
  using Interval = std::function<Clock::duration()>;

  // How long after its final failure a file is offered again.
  static constexpr std::chrono::minutes kEligibleAfter{5};
  // The wait between two probes, and how far it strays either way.
  static constexpr std::chrono::minutes kProbeInterval{5};
  static constexpr int kJitterPercent = 20;

  // `refusedWaiting`: files the API refused before this run wait for the
  // run's first answer. `interval`: the probe's wait; JitteredInterval when
  // empty.
  explicit OfferSchedule(bool refusedWaiting, Interval interval = {});
  OfferSchedule(const OfferSchedule&) = delete;
  OfferSchedule& operator=(const OfferSchedule&) = delete;

  // kProbeInterval stretched by a random factor within ±kJitterPercent.
  static Clock::duration JitteredInterval();

  bool Reachable() const { return reachable; }
  // Whether a probe or a round is under way: TakeDue has nothing meanwhile.
  bool Busy() const { return busy != Work::None; }

  // An exchange of an upload or of an offer in a round ended at `now`;
  // `answered`: with an answer not of the unreachable kind. Returns true
  // when it turned the belief to unreachable: a round under way ends (the
  // loop offers nothing more of it) and the loop tells Earliest anew.
  bool Exchanged(bool answered, Clock::time_point now);
  // When the earliest waiting file becomes eligible (none: none waits).
  void Earliest(std::optional<Clock::time_point> eligibleAt);
  // A file began to wait: it is eligible at `eligibleAt`.
  void Waits(Clock::time_point eligibleAt);

  // When TakeDue has work; none while nothing waits or work is under way.
  std::optional<Clock::time_point> NextDeadline() const;
  enum class Work { None, Probe, Round };
  // The work due at `now`, which is then under way until ProbeEnded or
  // RoundEnded.
  Work TakeDue(Clock::time_point now);

  // The probe's offer ended at `now`: answered or not, or none when it made
  // no exchange (no eligible file could be offered: it is tried again an
  // interval later). Returns Work::Round when a round starts at once.
  Work ProbeEnded(std::optional<bool> answered, Clock::time_point now);
  // The round walked every eligible file (or stopped when the belief
  // turned); `nextEligible`: when the earliest file it did not walk becomes
  // eligible. `refusedOffered`: it offered the refused files too.
  void RoundEnded(std::optional<Clock::time_point> nextEligible,
                  bool refusedOffered);
  // Whether a round should offer the refused files too.
  bool RefusedWaiting() const { return refusedWaiting; }

 private:
  void failed(Clock::time_point now);

  const Interval interval;
  bool reachable = false;
  bool refusedWaiting;
  Work busy = Work::None;
  std::optional<Clock::time_point> earliest;
  // No probe before this: an interval after the last exchange of the
  // unreachable kind.
  std::optional<Clock::time_point> notBefore;
};

}  // namespace velt::daemon
