// The plan's rules from tables of (event, decision), with no loop, clock,
// worker or disk: each case is a run of events told to one plan, and each
// event's decision as text.

#include "daemon/plan.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velt::daemon {
namespace {

using Found = Plan::Found;

// The overloads of text turn each kind of decision into a string, so that one table can hold
// events of different kinds.
std::string text(Found found) {
  return found == Found::Send ? "send" : "look again later";
}

std::string text(const std::optional<std::string>& path) {
  return path ? *path : "none";
}

std::string text(const std::optional<int>& count) {
  return count ? "start sent " + std::to_string(*count) : "none";
}

std::string text(const std::optional<Plan::TouchedFile>& check) {
  if (!check) return "none";
  return check->Path + (check->OfStart ? " of the start" : "");
}

std::string text(const Plan::CheckEnd& end) {
  std::string out;
  const auto add = [&](const std::string& part) {
    // The parentheses matter: without them the part would belong to the comma's branch alone, and
    // the first part would be lost.
    out += (out.empty() ? "" : ", ") + part;
  };
  if (end.LookAgain) add("look again if changed");
  if (end.KeepRow) add("keep row");
  // Dereferenced to reach the Found overload; StartSent below goes in as an optional, whose
  // overload adds the words "start sent".
  if (end.Send) add(text(*end.Send));
  if (end.StartSent) add(text(end.StartSent));
  return out.empty() ? "nothing" : out;
}

std::string text(bool yes) { return yes ? "yes" : "no"; }

// One row of a table: tell gives the plan the event and returns its decision as text, which must
// equal want.
struct Event {
  const char* what;
  std::function<std::string(Plan&)> tell;
  const char* want;
};

// A check of `path` as NextCheck hands it out.
Plan::TouchedFile check(const std::string& path, bool ofStart = false) {
  // CheckEnded reads only Path and OfStart, so an empty Row will do. OfStart must match what the
  // plan queued, or the start's checks are miscounted.
  return {.Path = path, .Row = {}, .OfStart = ofStart};
}

void run(const std::vector<Event>& events) {
  // One plan serves the whole table, so each row builds on the state the rows above it left, and
  // moving a row can change the answers below it.
  Plan plan;
  for (const Event& e : events) {
    SCOPED_TRACE(e.what);
    // Compares by content, as the right side is a std::string. A failed row does not end the run,
    // so the rows after it may fail in its wake.
    EXPECT_EQ(e.want, e.tell(plan));
  }
}

// Steps out go 1, 2 with a and b, so c waits until StepBack makes it 1 again. The pause's StepOut
// then brings them to 3. Steps and tasks are counted apart: the plan is idle at the end with 3
// steps still out, since Idle looks at the paths in flight alone.
TEST(PlanTest, SettledPathsGoOutInOrderAFewAhead) {
  run({
      {"a settles", [](Plan& p) { p.Settled("a"); return text(p.Idle()); }, "no"},
      {"b settles", [](Plan& p) { p.Settled("b"); return std::string("-"); }, "-"},
      {"c settles", [](Plan& p) { p.Settled("c"); return std::string("-"); }, "-"},
      {"task, 2 ahead", [](Plan& p) { return text(p.NextTask(2)); }, "a"},
      {"task, 2 ahead", [](Plan& p) { return text(p.NextTask(2)); }, "b"},
      {"two steps out", [](Plan& p) { return text(p.NextTask(2)); }, "none"},
      {"a step back", [](Plan& p) { p.StepBack(); return text(p.NextTask(2)); }, "c"},
      {"a pause's step out", [](Plan& p) { p.StepOut(); return text(p.NextTask(3)); }, "none"},
      {"a's task ends", [](Plan& p) { return text(p.TaskEnded("a")); }, "no"},
      {"b's task ends", [](Plan& p) { return text(p.TaskEnded("b")); }, "no"},
      {"c's task ends", [](Plan& p) { return text(p.TaskEnded("c")); }, "no"},
      {"idle", [](Plan& p) { return text(p.Idle()); }, "yes"},
  });
}

// Settling twice gives a the count 2. The two finds leave a single mark, as lookAgain is a set,
// and neither they nor the refused offer raise the count. So the second end reaches 0, answers yes
// and uses the mark up, which is why the later offer's end answers no. CatchUpSend does not put a
// in flight itself, so the offer after it is still taken.
TEST(PlanTest, APathInFlightIsLookedAtAgainAfterItsLastTask) {
  run({
      {"a settles twice",
       [](Plan& p) {
         p.Settled("a");
         p.Settled("a");
         return std::string("-");
       },
       "-"},
      {"a catch-up finds a changed", [](Plan& p) { return text(p.CatchUpSend("a")); },
       "look again later"},
      {"a catch-up finds a touched",
       [](Plan& p) { return text(p.CatchUpCheck("a", {})); }, "no"},
      {"no offer of a", [](Plan& p) { return text(p.TakeOffer("a")); }, "no"},
      {"a's first task ends", [](Plan& p) { return text(p.TaskEnded("a")); }, "no"},
      {"a's last task ends", [](Plan& p) { return text(p.TaskEnded("a")); }, "yes"},
      {"idle", [](Plan& p) { return text(p.Idle()); }, "yes"},
      {"found again: sent now", [](Plan& p) { return text(p.CatchUpSend("a")); }, "send"},
      {"an offer of a", [](Plan& p) { return text(p.TakeOffer("a")); }, "yes"},
      {"no second offer", [](Plan& p) { return text(p.TakeOffer("a")); }, "no"},
      {"the offer ends", [](Plan& p) { return text(p.TaskEnded("a")); }, "no"},
      {"an end of nothing in flight", [](Plan& p) { return text(p.TaskEnded("z")); }, "no"},
  });
}

// Three checks queued before Started make startChecks 3. The end of x leaves 2 and frees a place
// for z; y's end leaves 1 and counts one file sent. Started(1) raises the sent files to 2 but must
// wait for z, whose end brings the checks to 0 and gives "start sent 2".
TEST(PlanTest, ChecksAreReadAFewAtATimeAndSayWhatToDo) {
  run({
      {"x touched", [](Plan& p) { return text(p.CatchUpCheck("x", {})); }, "yes"},
      {"y touched", [](Plan& p) { return text(p.CatchUpCheck("y", {})); }, "yes"},
      {"z touched", [](Plan& p) { return text(p.CatchUpCheck("z", {})); }, "yes"},
      {"x, found again", [](Plan& p) { return text(p.CatchUpCheck("x", {})); }, "no"},
      {"read, 2 at most", [](Plan& p) { return text(p.NextCheck(2)); }, "x of the start"},
      {"read, 2 at most", [](Plan& p) { return text(p.NextCheck(2)); }, "y of the start"},
      {"two out", [](Plan& p) { return text(p.NextCheck(2)); }, "none"},
      {"x the same, found meanwhile",
       [](Plan& p) { return text(p.CheckEnded(check("x", true), true, false, false)); },
       "look again if changed, keep row"},
      {"z goes", [](Plan& p) { return text(p.NextCheck(2)); }, "z of the start"},
      {"y changed",
       [](Plan& p) { return text(p.CheckEnded(check("y", true), false, false, false)); },
       "send"},
      {"the start handed on, 1 sent at once",
       [](Plan& p) { return text(p.Started(1)); }, "none"},
      {"z the same: the start is over",
       [](Plan& p) { return text(p.CheckEnded(check("z", true), true, false, false)); },
       "keep row, start sent 2"},
      {"idle", [](Plan& p) { return text(p.Idle()); }, "yes"},
      {"a later catch-up's check",
       [](Plan& p) {
         // The answer is dropped, since this row looks at the flag: started is true by now, so the
         // check is not marked as the start's and its end leaves the start's counts alone.
         p.CatchUpCheck("w", {});
         return text(p.NextCheck(2));
       },
       "w"},
      {"changed, after the start: no count",
       [](Plan& p) { return text(p.CheckEnded(check("w"), false, false, false)); },
       "send"},
  });
}

TEST(PlanTest, TheStartsCountComesOnceAndNotForNothing) {
  struct Case {
    const char* what;
    int sentAtOnce;
    const char* want;
  };
  const Case kCases[] = {{"3 sent", 3, "start sent 3"}, {"none sent", 0, "none"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new plan for each case, because nothing sets startReported back.
    Plan plan;
    EXPECT_EQ(c.want, text(plan.Started(c.sentAtOnce)));
    // A second call adds 0 files. After 3 sent it is startReported that keeps the count from
    // coming again; after none sent it is startSent, still 0.
    EXPECT_EQ("none", text(plan.Started(0)));
  }
}

// Both checks are queued before Started, so the count waits for two ends. The drop of s2 leaves
// one and the end of s1 none, which gives the 1 file sent at once: s1 has changed, but under a
// stop it is neither sent nor counted.
TEST(PlanTest, AStopDropsTheChecksNotBegunAndEndsTheStartsCount) {
  run({
      {"s1 touched", [](Plan& p) { return text(p.CatchUpCheck("s1", {})); }, "yes"},
      {"s2 touched", [](Plan& p) { return text(p.CatchUpCheck("s2", {})); }, "yes"},
      {"s2 found again", [](Plan& p) { return text(p.CatchUpCheck("s2", {})); }, "no"},
      {"the start handed on, 1 sent", [](Plan& p) { return text(p.Started(1)); }, "none"},
      {"s1 being read", [](Plan& p) { return text(p.NextCheck(1)); }, "s1 of the start"},
      {"s2 dropped at the stop",
       [](Plan& p) {
         // The limit is 2 because s1 is still out. The mark from finding s2 again is used up by
         // its end, yet a dropped check reports nothing of it.
         std::optional<Plan::TouchedFile> c = p.NextCheck(2);
         return text(p.CheckEnded(*c, false, true, true));
       },
       "nothing"},
      {"s1 read while stopping, changed: not sent",
       [](Plan& p) { return text(p.CheckEnded(check("s1", true), false, false, true)); },
       "start sent 1"},
      {"idle", [](Plan& p) { return text(p.Idle()); }, "yes"},
  });
}

}  // namespace
}  // namespace velt::daemon
