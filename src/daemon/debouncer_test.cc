#include "daemon/debouncer.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/notifier.h"
#include "testutil/log_capture.h"

namespace velt::daemon {
namespace {

using std::chrono::milliseconds;
using Clock = Debouncer::Clock;
using platform::EventKind;
using platform::KindBit;

constexpr unsigned kCreate = KindBit(EventKind::Create);
constexpr unsigned kWrite = KindBit(EventKind::Write);
constexpr unsigned kRemove = KindBit(EventKind::Remove);
constexpr unsigned kRename = KindBit(EventKind::Rename);
constexpr unsigned kChmod = KindBit(EventKind::Chmod);
constexpr milliseconds kDelay(2000);

// Made-up time: the debouncer only ever sees the times it is given.
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

// One moment of a run as the loop drives it: what is due is taken, then the
// event (if any) is handed over.
struct Step {
  int atMs;
  const char* path = nullptr;  // none: the loop only wakes
  unsigned kinds = 0;
};
// A call, and when it came (ms after kT0).
struct Call {
  std::string path;
  int atMs;
  bool operator==(const Call&) const = default;
};
void PrintTo(const Call& c, std::ostream* os) {
  *os << c.path << "@" << c.atMs;
}

// Runs `steps` through a debouncer with the daemon's delay; `again`, when
// set, is handed back for every call at the moment of the call.
std::vector<Call> run(const std::vector<Step>& steps, unsigned again = 0) {
  Debouncer d(kDelay);
  std::vector<Call> calls;
  for (const Step& s : steps) {
    const Clock::time_point now = kT0 + milliseconds(s.atMs);
    d.TakeDue(now, [&](std::string path) {
      if (again != 0) d.Handle(path, again, now);
      calls.push_back({std::move(path), s.atMs});
    });
    if (s.path != nullptr) d.Handle(s.path, s.kinds, now);
  }
  return calls;
}

TEST(DebouncerTest, CallsComeADelayAfterTheLastEventThatArmed) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Call> want;
    unsigned again = 0;
  };
  const Case kCases[] = {
      {"a quiet path, one call on time and none early",
       {{0, "in/a.pdf", kCreate}, {1999}, {2000}, {9000}},
       {{"in/a.pdf", 2000}}},
      {"a burst of writes, one call after the last",
       {{0, "in/a.pdf", kCreate},
        {10, "in/a.pdf", kWrite},
        {20, "in/a.pdf", kWrite | kChmod},
        {30, "in/a.pdf", kWrite},
        {40, "in/a.pdf", kCreate | kWrite},
        {2039},
        {2040}},
       {{"in/a.pdf", 2040}}},
      {"other kinds neither arm nor push back",
       {{0, "in/a.pdf", kWrite},
        {500, "in/a.pdf", kRemove},
        {1000, "in/a.pdf", kRename},
        {1500, "in/a.pdf", kChmod},
        {1900, "in/a.pdf", kRemove | kRename | kChmod},
        {2000},
        {3000, "in/b.pdf", kChmod},
        {9000}},
       {{"in/a.pdf", 2000}}},
      {"waits end in order, not first events: a path written again goes "
       "behind",
       {{0, "in/a.pdf", kCreate},
        {0, "in/b.pdf", kCreate},
        {0, "in/c.pdf", kCreate},
        {20, "in/a.pdf", kWrite},
        {20, "in/b.pdf", kWrite},
        {2000},
        {2020}},
       {{"in/c.pdf", 2000}, {"in/a.pdf", 2020}, {"in/b.pdf", 2020}}},
      {"due paths are taken in one wake-up, in order",
       {{0, "in/a.pdf", kWrite}, {5, "out/b.json", kCreate}, {5000}},
       {{"in/a.pdf", 5000}, {"out/b.json", 5000}}},
      {"a write during the call makes the path wait afresh",
       {{0, "in/a.pdf", kWrite}, {2000}, {3999}, {4000}},
       {{"in/a.pdf", 2000}, {"in/a.pdf", 4000}},
       kWrite},
      {"paths are taken exactly as given",
       {{0, "in/a.pdf", kWrite},
        {1, "in//a.pdf", kWrite},
        {2, "IN/A.PDF", kWrite},
        {3, "", kWrite},
        {9000}},
       {{"in/a.pdf", 9000}, {"in//a.pdf", 9000}, {"IN/A.PDF", 9000},
        {"", 9000}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, run(c.steps, c.again));
  }
}

TEST(DebouncerTest, OnlyCreateOrWriteMakesAPathWait) {
  struct Case {
    unsigned kinds;
    std::size_t waiting;
  };
  const Case kCases[] = {
      {0, 0},
      {kRemove, 0},
      {kRename, 0},
      {kChmod, 0},
      {kRemove | kRename | kChmod, 0},
      {kCreate, 1},
      {kWrite, 1},
      {kCreate | kRemove, 1},
      {kWrite | kRename | kChmod, 1},
      {kCreate | kWrite | kRemove | kRename | kChmod, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kinds);
    Debouncer d(kDelay);
    d.Handle("in/a.pdf", c.kinds, kT0);
    EXPECT_EQ(c.waiting, d.Waiting());
    EXPECT_EQ(c.waiting > 0, d.NextDeadline().has_value());
  }
}

// The next deadline is that of the earliest wait, past the stale arms of a
// path written again; the call writes its record first.
TEST(DebouncerTest, NextDeadlineAndRecord) {
  testutil::LogCapture log;
  Debouncer d(kDelay);
  EXPECT_FALSE(d.NextDeadline());
  d.Handle("in/a.pdf", kCreate, kT0);
  d.Handle("in/b.pdf", kCreate, kT0 + milliseconds(50));
  d.Handle("in/a.pdf", kWrite, kT0 + milliseconds(100));
  EXPECT_EQ(kT0 + milliseconds(2050), d.NextDeadline());
  std::vector<std::string> calls;
  d.TakeDue(kT0 + milliseconds(2050), [&](std::string path) {
    calls.push_back(path);
    EXPECT_EQ(1u, log.Records().size());
  });
  EXPECT_EQ(std::vector<std::string>{"in/b.pdf"}, calls);
  EXPECT_EQ(kT0 + milliseconds(2100), d.NextDeadline());
  EXPECT_EQ(std::vector<std::string>{R"({"level":"INFO","msg":)"
                                     R"("Debouncer: event triggered",)"
                                     R"("file":"in/b.pdf"})"},
            log.Records());
  EXPECT_EQ(1u, d.Waiting());
}

}  // namespace
}  // namespace velt::daemon
