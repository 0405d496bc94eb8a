#include "platform/timer.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velt::platform {
namespace {

using std::chrono::seconds;
using Clock = TimerQueue::Clock;

// Made-up time: the queue only ever sees the times it is given.
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

// Timers run once each when their time has come, earliest first and equal
// deadlines in the order they were armed; nothing runs early.
TEST(TimerTest, RunsDueBodiesInDeadlineOrder) {
  TimerQueue timers;
  std::vector<std::string> ran;
  EXPECT_FALSE(timers.NextDeadline());
  timers.Start(kT0 + seconds(2), [&] { ran.push_back("b"); });
  timers.Start(kT0 + seconds(1), [&] { ran.push_back("a"); });
  timers.Start(kT0 + seconds(2), [&] { ran.push_back("c"); });
  timers.Start(kT0 + seconds(5), [&] { ran.push_back("d"); });
  EXPECT_EQ(kT0 + seconds(1), timers.NextDeadline());

  struct Step {
    Clock::time_point now;
    std::vector<std::string> ran;
  };
  const Step kSteps[] = {
      {kT0, {}},
      {kT0 + seconds(1), {"a"}},
      {kT0 + seconds(3), {"a", "b", "c"}},
      {kT0 + seconds(3), {"a", "b", "c"}},  // each runs once
      {kT0 + seconds(9), {"a", "b", "c", "d"}},
  };
  for (const Step& s : kSteps) {
    timers.RunDue(s.now);
    EXPECT_EQ(s.ran, ran);
  }
  EXPECT_TRUE(timers.Empty());
  EXPECT_FALSE(timers.NextDeadline());
}

// A body may arm timers: one already due runs in the same call, a later one
// waits.
TEST(TimerTest, BodyMayArmTimers) {
  TimerQueue timers;
  std::vector<std::string> ran;
  timers.Start(kT0, [&] {
    ran.push_back("first");
    timers.Start(kT0, [&] { ran.push_back("due"); });
    timers.Start(kT0 + seconds(4), [&] { ran.push_back("later"); });
  });
  timers.RunDue(kT0 + seconds(1));
  EXPECT_EQ((std::vector<std::string>{"first", "due"}), ran);
  EXPECT_EQ(kT0 + seconds(4), timers.NextDeadline());
  timers.RunDue(kT0 + seconds(4));
  EXPECT_EQ((std::vector<std::string>{"first", "due", "later"}), ran);
}

}  // namespace
}  // namespace velt::platform
