/*
 * Takes a hold of 1 ms through tables of calls at made-up times, and after each call compares the
 * deadline with the step's. Each case starts with a hold of its own, whose state then passes from
 * step to step.
 */
#include "daemon/results_hold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velt::daemon {
namespace {

using Clock = ResultsHold::Clock;
using std::chrono::microseconds;

// Counts from the clock's epoch, so the tables can use small whole numbers.
Clock::time_point at(int us) { return Clock::time_point(microseconds(us)); }

// A run of the loop's calls and what each answers: "took U busy|idle" at U
// µs, "stop", or "polls U" and its answer with the deadline after it.
TEST(ResultsHoldTest, HoldsTheInboxAfterATurnThatTookResultsWhileMoreComeOnly) {
  struct Step {
    std::string call;
    // For "stop" it only labels the trace, as Stop takes no time.
    int us = 0;
    bool underWay = false;
    bool polls = true;                  // for "polls"
    std::optional<int> deadline = {};  // after the call
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A take at 100 with 1000 µs of hold ends at 1100: 1099 is still held, while 1100 itself counts
  // as over and clears the deadline.
  const Case kCases[] = {
      {"no result taken yet: polls, no deadline", {{"polls", 0, false, true}}},
      {"results with more under way: held for 1 ms, then polls",
       {{"took", 100, true, true, 1100},
        {"polls", 600, false, false, 1100},
        {"polls", 1099, false, false, 1100},
        {"polls", 1100, false, true, std::nullopt},
        {"polls", 5000, false, true, std::nullopt}}},
      {"the last results: nothing held, nothing armed",
       {{"took", 100, false, true, std::nullopt},
        {"polls", 200, false, true, std::nullopt}}},
      {"a later turn's results move the hold",
       {{"took", 100, true, true, 1100},
        {"polls", 1200, false, true, std::nullopt},
        {"took", 1200, true, true, 2200},
        {"polls", 1300, false, false, 2200}}},
      {"a stop ends a hold and holds nothing after it",
       {{"took", 100, true, true, 1100},
        {"stop", 200, false, true, std::nullopt},
        {"polls", 300, false, true, std::nullopt},
        {"took", 400, true, true, std::nullopt},
        {"polls", 500, false, true, std::nullopt}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResultsHold hold(std::chrono::milliseconds(1));
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.call + " " + std::to_string(s.us));
      if (s.call == "took") {
        hold.Took(at(s.us), s.underWay);
      } else if (s.call == "stop") {
        hold.Stop();
      } else {
        EXPECT_EQ(s.polls, hold.Polls(at(s.us)));
      }
      // The wrapping in std::optional is needed, since a bare time point and nullopt have no
      // common type.
      const std::optional<Clock::time_point> want =
          s.deadline ? std::optional(at(*s.deadline)) : std::nullopt;
      // Looked at after the call, because Polls itself may clear the deadline.
      EXPECT_EQ(want, hold.NextDeadline());
    }
  }
}

}  // namespace
}  // namespace velt::daemon
