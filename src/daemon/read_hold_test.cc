#include "daemon/read_hold.h"

#include <chrono>
#include <optional>

#include "gtest/gtest.h"

namespace velt::daemon {
namespace {

using std::chrono::milliseconds;
using Clock = ReadHold::Clock;

// Made-up time: the hold only ever sees the times it is given.
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

// A queue whose filling the test sets, and how often it was asked.
struct Queue {
  bool filling = false;
  int asked = 0;
  std::function<bool()> Ask() {
    return [this] {
      ++asked;
      return filling;
    };
  }
};

TEST(ReadHoldTest, FirstEventAndOneAfterAQuietSpellAreReadAtOnce) {
  ReadHold hold;
  Queue queue;
  EXPECT_TRUE(hold.Turn(kT0, true, queue.Ask()));
  hold.Read(kT0, false);
  EXPECT_TRUE(hold.Polls());
  EXPECT_EQ(hold.NextDeadline(), std::nullopt);
  // The hold since that read is over.
  EXPECT_TRUE(hold.Turn(kT0 + ReadHold::kHold, true, queue.Ask()));
  EXPECT_EQ(queue.asked, 0);  // no need to look at the queue
}

TEST(ReadHoldTest, NothingReadableArmsNothing) {
  ReadHold hold;
  Queue queue;
  hold.Read(kT0, false);
  for (const milliseconds at : {milliseconds(1), milliseconds(50),
                                milliseconds(500)}) {
    EXPECT_FALSE(hold.Turn(kT0 + at, false, queue.Ask()));
    EXPECT_TRUE(hold.Polls());
    EXPECT_EQ(hold.NextDeadline(), std::nullopt);
  }
  EXPECT_EQ(queue.asked, 0);
}

TEST(ReadHoldTest, ReadableWithinTheHoldIsReadAtItsEndWithLooksAtTheQueue) {
  ReadHold hold(milliseconds(100), milliseconds(20));
  Queue queue;
  hold.Read(kT0, false);
  // Readable 30 ms after the read: held, the descriptor not waited on (it
  // stays readable), the next look 20 ms on.
  EXPECT_FALSE(hold.Turn(kT0 + milliseconds(30), true, queue.Ask()));
  EXPECT_FALSE(hold.Polls());
  EXPECT_EQ(hold.NextDeadline(), kT0 + milliseconds(50));
  EXPECT_EQ(queue.asked, 1);
  // Another descriptor wakes the loop before the look: no look, and the
  // hold goes on although poll saw nothing of the notifier.
  EXPECT_FALSE(hold.Turn(kT0 + milliseconds(40), false, queue.Ask()));
  EXPECT_EQ(queue.asked, 1);
  EXPECT_EQ(hold.NextDeadline(), kT0 + milliseconds(50));
  // The looks come every 20 ms; the last deadline is the hold's end.
  EXPECT_FALSE(hold.Turn(kT0 + milliseconds(50), false, queue.Ask()));
  EXPECT_FALSE(hold.Turn(kT0 + milliseconds(70), false, queue.Ask()));
  EXPECT_EQ(queue.asked, 3);
  EXPECT_FALSE(hold.Turn(kT0 + milliseconds(90), false, queue.Ask()));
  EXPECT_EQ(hold.NextDeadline(), kT0 + milliseconds(100));
  EXPECT_TRUE(hold.Turn(kT0 + milliseconds(100), false, queue.Ask()));
  EXPECT_TRUE(hold.Polls());
  EXPECT_EQ(hold.NextDeadline(), std::nullopt);
}

TEST(ReadHoldTest, AFillingQueueIsReadAtOnce) {
  ReadHold hold(milliseconds(100), milliseconds(20));
  Queue queue;
  hold.Read(kT0, false);
  // Filling when it becomes readable.
  queue.filling = true;
  EXPECT_TRUE(hold.Turn(kT0 + milliseconds(5), true, queue.Ask()));
  hold.Read(kT0 + milliseconds(5), false);
  // Filling by a later look, within the hold.
  queue.filling = false;
  EXPECT_FALSE(hold.Turn(kT0 + milliseconds(10), true, queue.Ask()));
  queue.filling = true;
  EXPECT_TRUE(hold.Turn(kT0 + milliseconds(30), false, queue.Ask()));
  EXPECT_EQ(hold.NextDeadline(), std::nullopt);
}

TEST(ReadHoldTest, RecordsLeftBehindAreReadAtOnce) {
  ReadHold hold;
  Queue queue;
  hold.Read(kT0, true);  // the read filled its buffer
  EXPECT_TRUE(hold.Turn(kT0 + milliseconds(1), true, queue.Ask()));
  hold.Read(kT0 + milliseconds(1), false);
  EXPECT_FALSE(hold.Turn(kT0 + milliseconds(2), true, queue.Ask()));
}

}  // namespace
}  // namespace velt::daemon
