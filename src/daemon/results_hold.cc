/*
 * A deadline in end is the whole hold: Took sets or clears it, Polls clears it once reached.
 */
#include "daemon/results_hold.h"

namespace velt::daemon {

void ResultsHold::Took(Clock::time_point now, bool underWay) {
  if (stopped || !underWay || hold <= Clock::duration::zero()) {
    end.reset();
    return;
  }
  end = now + hold;
}

bool ResultsHold::Polls(Clock::time_point now) {
  if (end && now >= *end) end.reset();
  return !end;
}

}  // namespace velt::daemon
