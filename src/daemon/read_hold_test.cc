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

// A read in which a file was being written in pieces: its name written in
// the read before, as the loop reports it.
void readInPieces(ReadHold& hold, Clock::time_point at) {
  hold.Wrote("/d/scan.pdf");
  hold.Read(at - milliseconds(1), false);
  hold.Wrote("/d/scan.pdf");
  hold.Read(at, false);
}

TEST(ReadHoldTest, EventsOfDistinctFilesAreReadAtOnce) {
  ReadHold hold;
  Queue queue;
  EXPECT_TRUE(hold.Turn(kT0, true, queue.Ask()));  // the first
  hold.Wrote("/d/a.pdf");
  hold.Read(kT0, false);
  // Another file 1 ms later, then the first one's chmod: nothing the
  // kernel could merge, so no hold.
  EXPECT_TRUE(hold.Turn(kT0 + milliseconds(1), true, queue.Ask()));
  hold.Wrote("/d/b.pdf");
  hold.Read(kT0 + milliseconds(1), false);
  EXPECT_TRUE(hold.Turn(kT0 + milliseconds(2), true, queue.Ask()));
  hold.Read(kT0 + milliseconds(2), false);
  EXPECT_TRUE(hold.Polls());
  EXPECT_EQ(hold.NextDeadline(), std::nullopt);
  EXPECT_EQ(queue.asked, 0);
}

TEST(ReadHoldTest, AFileWrittenInPiecesIsHeldBetweenReads) {
  struct Case {
    const char* what;
    std::function<void(ReadHold&)> reads;  // the last at kT0
  };
  const Case kCases[] = {
      {"written in two reads running", [](ReadHold& h) { readInPieces(h, kT0); }},
      {"written twice in one read",
       [](ReadHold& h) {
         h.Wrote("/d/scan.pdf");
         h.Wrote("/d/other.pdf");
         h.Wrote("/d/scan.pdf");
         h.Read(kT0, false);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ReadHold hold;
    Queue queue;
    c.reads(hold);
    EXPECT_FALSE(hold.Turn(kT0 + milliseconds(30), true, queue.Ask()));
    EXPECT_FALSE(hold.Polls());
    EXPECT_TRUE(hold.Turn(kT0 + ReadHold::kHold, false, queue.Ask()));
    // A read that wrote it no more ends the hold.
    hold.Read(kT0 + ReadHold::kHold, false);
    EXPECT_TRUE(hold.Turn(kT0 + ReadHold::kHold + milliseconds(1), true,
                          queue.Ask()));
  }
}

TEST(ReadHoldTest, NothingReadableArmsNothing) {
  ReadHold hold;
  Queue queue;
  readInPieces(hold, kT0);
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
  readInPieces(hold, kT0);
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
  readInPieces(hold, kT0);
  // Filling when it becomes readable.
  queue.filling = true;
  EXPECT_TRUE(hold.Turn(kT0 + milliseconds(5), true, queue.Ask()));
  hold.Wrote("/d/scan.pdf");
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
  hold.Wrote("/d/scan.pdf");
  hold.Read(kT0 - milliseconds(1), false);
  hold.Wrote("/d/scan.pdf");
  hold.Read(kT0, true);  // the read filled its buffer
  EXPECT_TRUE(hold.Turn(kT0 + milliseconds(1), true, queue.Ask()));
  hold.Wrote("/d/scan.pdf");
  hold.Read(kT0 + milliseconds(1), false);
  EXPECT_FALSE(hold.Turn(kT0 + milliseconds(2), true, queue.Ask()));
}

}  // namespace
}  // namespace velt::daemon
