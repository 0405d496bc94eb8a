/*
 * Turns exchange results and eligibility times into one deadline, held in `reachable`, `busy`,
 * `earliest` and `notBefore`. TakeDue claims the work that NextDeadline finds due and marks it
 * busy, which silences further deadlines. ProbeEnded, RoundEnded or a failed exchange during a
 * round lifts that mark, so a caller that claims work must report its end.
 */
#include "daemon/offer_schedule.h"

#include <algorithm>
#include <random>

namespace velt::daemon {

OfferSchedule::OfferSchedule(bool refusedWaiting, Interval interval)
    : interval(interval ? std::move(interval) : Interval(JitteredInterval)),
      refusedWaiting(refusedWaiting) {}

OfferSchedule::Clock::duration OfferSchedule::JitteredInterval() {
  // Jitter only spreads a fleet of devices apart: no secret hangs on it.
  static thread_local std::minstd_rand engine(std::random_device{}());
  std::uniform_real_distribution<double> factor(
      1.0 - kJitterPercent / 100.0, 1.0 + kJitterPercent / 100.0);
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(kProbeInterval) * factor(engine));
}

void OfferSchedule::failed(Clock::time_point now) {
  reachable = false;
  notBefore = now + interval();
}

bool OfferSchedule::Exchanged(bool answered, Clock::time_point now) {
  if (answered) {
    reachable = true;
    return false;
  }
  // Read before failed() clears `reachable`. A probe under way keeps its mark here, since only
  // ProbeEnded may end it.
  const bool turned = reachable || busy == Work::Round;
  failed(now);
  if (busy == Work::Round) busy = Work::None;
  return turned;
}

void OfferSchedule::Earliest(std::optional<Clock::time_point> eligibleAt) {
  earliest = eligibleAt;
}

void OfferSchedule::Waits(Clock::time_point eligibleAt) {
  earliest = earliest ? std::min(*earliest, eligibleAt) : eligibleAt;
}

std::optional<OfferSchedule::Clock::time_point> OfferSchedule::NextDeadline()
    const {
  if (busy != Work::None) return std::nullopt;
  if (reachable) {
    // The smallest time point is due at whatever `now` TakeDue gets.
    if (refusedWaiting) return Clock::time_point::min();
    return earliest;
  }
  if (!earliest) return std::nullopt;
  // Eligible at minute 3 but failed at minute 1 with a 5-minute draw: the probe waits until minute
  // 6.
  return notBefore ? std::max(*earliest, *notBefore) : *earliest;
}

OfferSchedule::Work OfferSchedule::TakeDue(Clock::time_point now) {
  const std::optional<Clock::time_point> due = NextDeadline();
  if (!due || *due > now) return Work::None;
  busy = reachable ? Work::Round : Work::Probe;
  return busy;
}

OfferSchedule::Work OfferSchedule::ProbeEnded(std::optional<bool> answered,
                                              Clock::time_point now) {
  busy = Work::None;
  if (answered.value_or(false)) {
    reachable = true;
    // The round is claimed here without TakeDue, so the caller must start it on this return value.
    busy = Work::Round;
    return busy;
  }
  // Not answered, or nothing could be offered: another interval.
  failed(now);
  return Work::None;
}

void OfferSchedule::RoundEnded(std::optional<Clock::time_point> nextEligible,
                               bool refusedOffered) {
  if (busy == Work::Round) busy = Work::None;
  earliest = nextEligible;
  if (refusedOffered) refusedWaiting = false;
}

}  // namespace velt::daemon
