#include "daemon/offer_schedule.h"

#include <chrono>
#include <deque>
#include <set>

#include "gtest/gtest.h"

namespace velt::daemon {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Clock = OfferSchedule::Clock;
using Work = OfferSchedule::Work;

// Made-up time: the schedule only ever sees the times it is given.
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

// Probe intervals drawn in turn, as the test lists them.
OfferSchedule::Interval draws(std::deque<Clock::duration> waits) {
  return [waits = std::move(waits)]() mutable {
    const Clock::duration next = waits.front();
    if (waits.size() > 1) waits.pop_front();
    return next;
  };
}

TEST(OfferScheduleTest, NothingWaitingArmsNothing) {
  OfferSchedule s(false, draws({minutes(5)}));
  EXPECT_EQ(s.NextDeadline(), std::nullopt);
  EXPECT_EQ(s.TakeDue(kT0 + std::chrono::hours(100)), Work::None);
  // Beliefs come and go; with nothing waiting, still no deadline.
  s.Exchanged(false, kT0);
  EXPECT_EQ(s.NextDeadline(), std::nullopt);
  s.Exchanged(true, kT0 + seconds(1));
  EXPECT_TRUE(s.Reachable());
  EXPECT_EQ(s.NextDeadline(), std::nullopt);
  s.Earliest(std::nullopt);
  EXPECT_EQ(s.NextDeadline(), std::nullopt);
}

TEST(OfferScheduleTest, AtAStartTheProbeGoesAtTheEarliestEligibilityThenEveryInterval) {
  OfferSchedule s(false, draws({minutes(4), minutes(6), seconds(300)}));
  EXPECT_FALSE(s.Reachable());  // until an answer says otherwise
  s.Earliest(kT0 + minutes(3));
  EXPECT_EQ(s.NextDeadline(), kT0 + minutes(3));
  EXPECT_EQ(s.TakeDue(kT0 + minutes(3) - std::chrono::milliseconds(1)),
            Work::None);
  EXPECT_EQ(s.TakeDue(kT0 + minutes(3)), Work::Probe);
  // One probe at a time: nothing more while it is out.
  EXPECT_TRUE(s.Busy());
  EXPECT_EQ(s.NextDeadline(), std::nullopt);
  EXPECT_EQ(s.TakeDue(kT0 + minutes(30)), Work::None);

  // Unanswered probes: the next comes an interval (as drawn) after each.
  const Clock::time_point first = kT0 + minutes(3) + seconds(1);
  EXPECT_EQ(s.ProbeEnded(false, first), Work::None);
  EXPECT_EQ(s.NextDeadline(), first + minutes(4));
  EXPECT_EQ(s.TakeDue(first + minutes(4)), Work::Probe);
  const Clock::time_point second = first + minutes(4) + seconds(2);
  EXPECT_EQ(s.ProbeEnded(false, second), Work::None);
  EXPECT_EQ(s.NextDeadline(), second + minutes(6));
  // A probe that could offer nothing waits an interval as well.
  EXPECT_EQ(s.TakeDue(second + minutes(6)), Work::Probe);
  const Clock::time_point third = second + minutes(6);
  EXPECT_EQ(s.ProbeEnded(std::nullopt, third), Work::None);
  EXPECT_EQ(s.NextDeadline(), third + minutes(5));
  EXPECT_FALSE(s.Reachable());

  // An answered probe starts a round at once, and the belief turns.
  EXPECT_EQ(s.TakeDue(third + minutes(5)), Work::Probe);
  EXPECT_EQ(s.ProbeEnded(true, third + minutes(5)), Work::Round);
  EXPECT_TRUE(s.Reachable());
  EXPECT_TRUE(s.Busy());
  // The round over, a file that failed later is offered at its eligibility.
  s.RoundEnded(third + minutes(7), false);
  EXPECT_FALSE(s.Busy());
  EXPECT_EQ(s.NextDeadline(), third + minutes(7));
  EXPECT_EQ(s.TakeDue(third + minutes(7)), Work::Round);
  s.RoundEnded(std::nullopt, false);
  EXPECT_EQ(s.NextDeadline(), std::nullopt);
}

TEST(OfferScheduleTest, WhileReachableAFileIsOfferedAtItsEligibility) {
  OfferSchedule s(false, draws({minutes(5)}));
  s.Exchanged(true, kT0);
  s.Waits(kT0 + minutes(5));
  s.Waits(kT0 + minutes(6));  // a later one does not push the first back
  EXPECT_EQ(s.NextDeadline(), kT0 + minutes(5));
  s.Waits(kT0 + minutes(2));
  EXPECT_EQ(s.NextDeadline(), kT0 + minutes(2));
  EXPECT_EQ(s.TakeDue(kT0 + minutes(2)), Work::Round);
}

TEST(OfferScheduleTest, AnUnreachableExchangeStopsARoundAndWaitsAnInterval) {
  OfferSchedule s(false, draws({minutes(5)}));
  s.Exchanged(true, kT0);
  s.Earliest(kT0);
  ASSERT_EQ(s.TakeDue(kT0), Work::Round);
  // An offer of the round, or any upload, meets no answer.
  EXPECT_TRUE(s.Exchanged(false, kT0 + seconds(10)));
  EXPECT_FALSE(s.Reachable());
  EXPECT_FALSE(s.Busy());
  // Files still wait since kT0: the probe comes an interval later.
  EXPECT_EQ(s.NextDeadline(), kT0 + seconds(10) + minutes(5));
  // Further failures only push the probe an interval past the latest.
  EXPECT_FALSE(s.Exchanged(false, kT0 + minutes(1)));
  EXPECT_EQ(s.NextDeadline(), kT0 + minutes(6));
  // The first file quarantined in an outage: its final failure comes 31 s
  // after the attempt that turned the belief; the probe at its eligibility.
  OfferSchedule outage(false, draws({minutes(5)}));
  outage.Exchanged(true, kT0);
  EXPECT_TRUE(outage.Exchanged(false, kT0 + seconds(100)));
  outage.Waits(kT0 + seconds(131) + minutes(5));
  EXPECT_EQ(outage.NextDeadline(), kT0 + seconds(131) + minutes(5));
  // An answer to a new file ends the outage: what is eligible goes at once.
  EXPECT_FALSE(outage.Exchanged(true, kT0 + minutes(20)));
  EXPECT_EQ(outage.TakeDue(kT0 + minutes(20)), Work::Round);
}

TEST(OfferScheduleTest, RefusedFilesWaitForTheRunsFirstAnswer) {
  OfferSchedule s(true, draws({minutes(5)}));
  EXPECT_EQ(s.NextDeadline(), std::nullopt);  // no answer yet
  s.Exchanged(false, kT0);
  EXPECT_EQ(s.NextDeadline(), std::nullopt);
  s.Exchanged(true, kT0 + minutes(1));
  EXPECT_EQ(s.TakeDue(kT0 + minutes(1)), Work::Round);
  EXPECT_TRUE(s.RefusedWaiting());
  s.RoundEnded(std::nullopt, true);
  EXPECT_FALSE(s.RefusedWaiting());
  EXPECT_EQ(s.NextDeadline(), std::nullopt);
  // Once a run: a later answer brings no other round.
  s.Exchanged(false, kT0 + minutes(2));
  s.Exchanged(true, kT0 + minutes(3));
  EXPECT_EQ(s.NextDeadline(), std::nullopt);
}

TEST(OfferScheduleTest, TheIntervalStraysWithinItsJitter) {
  std::set<Clock::duration> seen;
  for (int i = 0; i < 200; ++i) {
    const Clock::duration wait = OfferSchedule::JitteredInterval();
    EXPECT_GE(wait, seconds(240));
    EXPECT_LE(wait, seconds(360));
    seen.insert(wait);
  }
  // Devices that lost the API together do not come back together.
  EXPECT_GT(seen.size(), 150u);
}

}  // namespace
}  // namespace velt::daemon
