/*
 * Drives StallWatch through scripted timelines with made-up times, so half a minute of waiting
 * costs nothing. Each case lists events to tell the watch and probes at which to ask it, and one
 * runner merges the two lists by time. Most limits are probed twice, one millisecond before they
 * are due and exactly when they are, which pins the comparison as "at least the limit". A second
 * test checks the wording of the messages.
 */
#include "platform/stall_watch.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace velt::platform {
namespace {

using std::chrono::milliseconds;

// The times in the table are worked out from this value, so changing it means changing them too.
constexpr milliseconds kLimit(30000);

// What the runner can report to the watch. Sent, Received and Same all end in Moved and differ
// only in which count grows.
enum class Told { Connected, Sent, Received, Same, BodySent, Header };

struct Event {
  int atMs;
  Told what;  // Sent and Received: one byte more; Same: the same counts
};

// A question put to the watch at `atMs`, and the rule it must name.
struct Probe {
  int atMs;
  Stall want;
};

// Both lists must be sorted, because the runner walks each of them once and never goes back.
struct Case {
  const char* name;
  std::vector<Event> events;  // in order of time
  std::vector<Probe> probes;  // in order of time
};

// `what` every `stepMs` from `fromMs` up to `toMs`.
std::vector<Event> every(int fromMs, int stepMs, int toMs, Told what) {
  std::vector<Event> events;
  // The upper end is included when a step lands on it: from 10000 by 9000 up to 28000 gives 10000,
  // 19000 and 28000.
  for (int t = fromMs; t <= toMs; t += stepMs) events.push_back({t, what});
  return events;
}

// Appends without sorting, so `b` must not start before `a` ends.
std::vector<Event> join(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Tells the watch each event up to a probe's time, then asks it.
void run(const Case& c) {
  // The clock's epoch. An event at 0 ms is thus a time point of zero, which the watch must still
  // take as set.
  const StallWatch::TimePoint start;
  StallWatch watch(kLimit);
  // Running totals, because Moved expects the counts so far and not the size of each step.
  std::uint64_t sent = 0, received = 0;
  // Kept across probes, so each event is told once and the watch builds up its state as in a real
  // transfer.
  std::size_t next = 0;
  for (const Probe& probe : c.probes) {
    // An event at the same millisecond as a probe is told before the question is asked.
    for (; next < c.events.size() && c.events[next].atMs <= probe.atMs;
         ++next) {
      const Event& e = c.events[next];
      const StallWatch::TimePoint at = start + milliseconds(e.atMs);
      switch (e.what) {
        case Told::Connected:
          watch.Connected(at);
          break;
        case Told::Sent:
          watch.Moved(++sent, received, at);
          break;
        case Told::Received:
          watch.Moved(sent, ++received, at);
          break;
        case Told::Same:
          watch.Moved(sent, received, at);
          break;
        case Told::BodySent:
          watch.BodySent(at);
          break;
        case Told::Header:
          watch.HeaderReceived(at);
          break;
      }
    }
    SCOPED_TRACE(probe.atMs);
    EXPECT_EQ(probe.want, watch.Check(start + milliseconds(probe.atMs)));
  }
}

TEST(StallWatchTest, Rules) {
  using enum Told;
  // Traces of the less obvious rows: with movement at 0, 20000 and 45000, idle is due at 45000 +
  // 30000 = 75000. Header bytes at 10000, 19000 and 28000 hold off the idle rule, yet the body
  // sent at 0 makes the answer overdue at 30000. A header at 29000 lifts that limit and sets its
  // own, due at 59000; idle is due at that moment too, and SlowBody must win.
  const Case kCases[] = {
      {"idle from the connection on",
       {{0, Connected}},
       {{29999, Stall::None}, {30000, Stall::Idle}}},
      {"nothing counts before the connection", {}, {{600000, Stall::None}}},
      {"a byte proves the connection",
       {{5000, Sent}},
       {{34999, Stall::None}, {35000, Stall::Idle}}},
      {"progress either way resets the idle timer",
       {{0, Connected}, {20000, Received}, {45000, Sent}},
       {{30000, Stall::None},
        {49999, Stall::None},
        {74999, Stall::None},
        {75000, Stall::Idle}}},
      {"a body that keeps going out is never cut off",
       join({{0, Connected}}, every(20000, 20000, 600000, Sent)),
       {{100000, Stall::None},
        {300000, Stall::None},
        {629999, Stall::None},
        {630000, Stall::Idle}}},
      {"no answer after the whole body went out",
       {{0, Connected}, {1000, Sent}, {1000, BodySent}},
       {{30999, Stall::None}, {31000, Stall::NoAnswer}}},
      {"a header trickling in does not postpone the answer limit",
       join({{0, Connected}, {0, BodySent}},
            every(10000, 9000, 28000, Received)),
       {{29999, Stall::None}, {30000, Stall::NoAnswer}}},
      {"no body: the answer limit runs from the start, connected or not",
       {{0, BodySent}},
       {{29999, Stall::None}, {30000, Stall::NoAnswer}}},
      {"no answer is asked before idle",
       {{0, Connected}, {0, BodySent}},
       {{30000, Stall::NoAnswer}}},
      {"the header stops the answer limit",
       {{0, Connected}, {0, BodySent}, {29000, Received}, {29000, Header}},
       {{30000, Stall::None}, {58999, Stall::None}, {59000, Stall::SlowBody}}},
      {"a body still arriving the limit after its header",
       join({{0, Connected}, {0, BodySent}, {1000, Received}, {1000, Header}},
            every(2000, 1000, 40000, Received)),
       {{30999, Stall::None}, {31000, Stall::SlowBody}}},
      {"the same counts told again are no movement",
       join({{0, Connected}, {5000, Sent}}, every(10000, 10000, 30000, Same)),
       {{34999, Stall::None}, {35000, Stall::Idle}}},
      {"a connection told again is no movement",
       {{0, Connected}, {10000, Connected}, {20000, Connected}},
       {{29999, Stall::None}, {30000, Stall::Idle}}},
      {"a body told sent again does not restart the answer limit",
       {{0, Connected}, {0, BodySent}, {20000, Received}, {20000, BodySent}},
       {{29999, Stall::None}, {30000, Stall::NoAnswer}}},
      {"a header told again does not restart its limit",
       {{0, Connected},
        {0, BodySent},
        {0, Header},
        {20000, Received},
        {20000, Header}},
       {{29999, Stall::None}, {30000, Stall::SlowBody}}},
  };
  // Every case gets a new watch inside run, so no time carries over from one to the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

TEST(StallWatchTest, Texts) {
  struct Case {
    Stall stall;
    milliseconds limit;
    const char* want;
  };
  // Covers both units: 30000 ms reads as "30s", while 300 and 1500 stay in milliseconds because
  // neither is a whole number of seconds.
  const Case kCases[] = {
      {Stall::None, kLimit, ""},
      {Stall::NoAnswer, kLimit, "no answer within 30s after the request"},
      {Stall::SlowBody, kLimit, "the answer's body took longer than 30s"},
      {Stall::Idle, kLimit, "nothing sent or received for 30s"},
      {Stall::NoAnswer, milliseconds(300),
       "no answer within 300ms after the request"},
      {Stall::Idle, milliseconds(1500), "nothing sent or received for 1500ms"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, StallText(c.stall, c.limit));
  }
}

}  // namespace
}  // namespace velt::platform
