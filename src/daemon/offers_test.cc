#include "daemon/offers.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "testutil/log_capture.h"
#include "testutil/log_records.h"
#include "testutil/temp_dir.h"

namespace velt::daemon {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Cause = upload::Delivery::Cause;
using Clock = Offers::Clock;
using Offered = upload::Uploader::Offered;
using record::Outcome;
using record::Row;

// Made-up time: Offers only ever sees the moments it is given. The run
// starts at kT0 on the steady clock, kReal0 on the real-time one
// (2027-01-04T08:00:00Z), and both go on together.
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);
constexpr std::int64_t kReal0 = 1'799'049'600'000'000'000;
constexpr minutes kEligibleAfter{5};
constexpr minutes kProbeInterval{5};
constexpr const char* kDir = "/watched/pdf";

// The moment `since` after the start.
Moment at(Clock::duration since) {
  return {
      kT0 + since,
      kReal0 +
          std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()};
}

std::int64_t realAt(Clock::duration since) { return at(since).RealNs; }

// The row of the file `name` of kDir that failed for `cause` at `failed`
// (from the start: negative before it), quarantined.
Row waiting(std::string name, Cause cause, Clock::duration failed,
            std::uint64_t size = 100) {
  Row row;
  row.Dir = kDir;
  row.Name = std::move(name);
  row.File.Size = size;
  row.File.MtimeNs = realAt(failed) - 3'000'000'000;
  row.File.CtimeNs = row.File.MtimeNs;
  row.File.Inode = 1000 + size;
  row.File.Device = 2049;
  row.Outcome = Outcome::Quarantined;
  row.AtNs = realAt(failed);
  row.FailedAs = cause;
  return row;
}

// Rows in memory, read as the record reads its own: only quarantined or
// failed rows with a cause wait.
class FakeRows final : public WaitingRows {
 public:
  std::vector<Row> rows;
  // FailedPage fails from its `failFrom`-th read on (1 the first; 0 never).
  int failFrom = 0;
  // What each FailedPage was asked: its cause, cut, key and limit.
  struct PageRead {
    Cause cause;
    std::int64_t atMostNs;
    std::string after;  // the key's name; empty from the start
    std::size_t limit;
  };
  std::vector<PageRead> pageReads;

  base::Result<std::vector<Row>> FailedPage(Cause cause, std::int64_t atMostNs,
                                            const Row* after,
                                            std::size_t limit) override {
    pageReads.push_back({cause, atMostNs, after ? after->Name : "", limit});
    if (failFrom > 0 && static_cast<int>(pageReads.size()) >= failFrom) {
      return base::Error::New("read state.db: disk I/O error");
    }
    std::vector<Row> page = waitingAt(cause, atMostNs);
    std::erase_if(page, [&](const Row& row) {
      return after && !(keyOf(*after) < keyOf(row));
    });
    std::sort(page.begin(), page.end(),
              [](const Row& a, const Row& b) { return keyOf(a) < keyOf(b); });
    if (page.size() > limit) page.resize(limit);
    return page;
  }
  base::Result<std::vector<Row>> SmallestFailed(Cause cause,
                                                std::int64_t atMostNs,
                                                std::size_t limit) override {
    std::vector<Row> smallest = waitingAt(cause, atMostNs);
    std::sort(smallest.begin(), smallest.end(), [](const Row& a, const Row& b) {
      return std::tuple(a.File.Size, a.AtNs, a.Dir, a.Name) <
             std::tuple(b.File.Size, b.AtNs, b.Dir, b.Name);
    });
    if (smallest.size() > limit) smallest.resize(limit);
    return smallest;
  }
  base::Result<std::optional<std::int64_t>> EarliestFailed(
      Cause cause, std::int64_t afterNs) override {
    std::optional<std::int64_t> earliest;
    for (const Row& row : rows) {
      if (waits(row, cause) && row.AtNs > afterNs) {
        earliest = std::min(earliest.value_or(row.AtNs), row.AtNs);
      }
    }
    return earliest;
  }
  base::Result<std::int64_t> CountFailed(Cause cause) override {
    return std::count_if(rows.begin(), rows.end(),
                         [&](const Row& row) { return waits(row, cause); });
  }

  // Writes `outcomes` as the daemon does at the end of a turn: each
  // replaces the row of its file.
  void Put(const std::vector<Row>& outcomes) {
    for (const Row& outcome : outcomes) {
      std::erase_if(rows, [&](const Row& row) {
        return row.Dir == outcome.Dir && row.Name == outcome.Name;
      });
      rows.push_back(outcome);
    }
  }

 private:
  static std::tuple<std::int64_t, std::string, std::string> keyOf(
      const Row& row) {
    return {row.AtNs, row.Dir, row.Name};
  }
  static bool waits(const Row& row, Cause cause) {
    return (row.Outcome == Outcome::Quarantined ||
            row.Outcome == Outcome::Failed) &&
           row.FailedAs == cause;
  }
  std::vector<Row> waitingAt(Cause cause, std::int64_t atMostNs) const {
    std::vector<Row> found;
    for (const Row& row : rows) {
      if (waits(row, cause) && row.AtNs <= atMostNs) found.push_back(row);
    }
    return found;
  }
};

// How an offer ended.
Offered unanswered() {
  Offered offered;
  offered.Ended.FailedAs = Cause::Unreachable;
  offered.Answered = false;
  offered.Err = base::Error::New("connect to 127.0.0.1 port 9: refused");
  return offered;
}
Offered refused() {
  Offered offered;
  offered.Ended.FailedAs = Cause::Refused;
  offered.Answered = true;
  offered.Err = base::Error::New("HTTP 422");
  return offered;
}
Offered unreadable() {
  Offered offered;
  offered.Ended.FailedAs = Cause::Unreadable;
  offered.Err = base::Error::New("open: Permission denied");
  return offered;
}
Offered changed() {  // no exchange: the file is no longer the row's
  Offered offered;
  offered.Changed = true;
  return offered;
}
const platform::Digest kDigest = {1, 2,  3,  4,  5,  6,  7,  8,
                                  9, 10, 11, 12, 13, 14, 15, 16};
// Sent, the file as the attempt read it being `file`.
Offered sent(const platform::FileIdentity& file) {
  Offered offered;
  offered.Ended.Final = upload::Delivery::Outcome::Uploaded;
  offered.Ended.File = file;
  offered.Ended.Digest = kDigest;
  offered.Answered = true;
  return offered;
}
Offered sent() {
  platform::FileIdentity file;
  file.Size = 7;
  return sent(file);
}

// What a test can compare of a row, in one line.
std::string textOf(const Row& row) {
  std::string text =
      row.Dir + "/" + row.Name + " size=" + std::to_string(row.File.Size) +
      " mtime=" + std::to_string(row.File.MtimeNs) +
      " ctime=" + std::to_string(row.File.CtimeNs) +
      " inode=" + std::to_string(row.File.Inode) +
      " device=" + std::to_string(row.File.Device) +
      " digest=" + (row.Digest ? "set" : "none") +
      " outcome=" + std::string(record::OutcomeText(row.Outcome)) +
      " at=" + std::to_string(row.AtNs) + " cause=";
  if (row.FailedAs) text += std::to_string(static_cast<int>(*row.FailedAs));
  text += " copied=" + std::string(row.Copied ? "yes" : "no");
  if (row.Digest && *row.Digest != kDigest) text += " (another digest)";
  return text;
}

std::vector<std::string> textsOf(const std::vector<Row>& rows) {
  std::vector<std::string> texts;
  for (const Row& row : rows) texts.push_back(textOf(row));
  return texts;
}

// The messages of `lines`, as a LogCapture holds them (without a time).
std::vector<std::string> messagesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    base::Result<testutil::LogRecord> record =
        testutil::ParseRecord("{\"time\":\"\"," + line.substr(1));
    messages.push_back(record ? record->Msg : line);
  }
  return messages;
}

// A run of Offers over FakeRows, with a loop that hands each offer to a
// worker unless its file is `busy`.
class OffersTest : public ::testing::Test {
 protected:
  struct Handed {
    Row row;
    bool probe = false;
    bool ended = false;
  };

  // A new run over the rows of `record`, at the start: what an earlier one
  // handed out is forgotten.
  void start(int maxOut = 4, std::string quarantineDir = "") {
    handed.clear();
    seen = 0;
    mostOut = 0;
    offers = std::make_unique<Offers>(
        record, std::move(quarantineDir), maxOut,
        [this](const Row& row, bool probe) {
          if (busy.contains(row.Name)) return false;
          handed.push_back({row, probe});
          const long out = std::count_if(
              handed.begin(), handed.end(),
              [](const Handed& h) { return !h.ended && !h.probe; });
          mostOut = std::max(mostOut, out);
          return true;
        },
        at({}), kEligibleAfter, [] { return Clock::duration(kProbeInterval); });
  }

  // The same, and an answer: a round, not a probe, hands out offers.
  void startRound(int maxOut = 4, std::string quarantineDir = "") {
    start(maxOut, std::move(quarantineDir));
    offers->Exchanged(true, at({}));
    offers->Turn(at({}));
  }

  // The offers handed to workers since the last call: "probe NAME" for the
  // probe's, "NAME" for a round's.
  std::vector<std::string> taken() {
    std::vector<std::string> names;
    for (; seen < handed.size(); ++seen) {
      names.push_back((handed[seen].probe ? "probe " : "") +
                      handed[seen].row.Name);
    }
    return names;
  }

  // The offer of `name` under way ends as `offered` at `when`; its
  // outcomes are written to the record, as the loop does.
  std::vector<Row> end(const std::string& name, const Offered& offered,
                       Clock::duration when = {}) {
    for (Handed& h : handed) {
      if (h.ended || h.row.Name != name) continue;
      h.ended = true;
      std::vector<Row> outcomes;
      offers->Ended(h.row, h.probe, offered, at(when), outcomes);
      record.Put(outcomes);
      return outcomes;
    }
    ADD_FAILURE() << name << " is not under way";
    return {};
  }

  // Ends every offer under way as `offered`, one at a time with a turn
  // after each, until none is left (at most `bound` of them).
  void drain(const Offered& offered, Clock::duration when = {},
             std::size_t bound = 1000) {
    for (std::size_t i = 0; i < bound; ++i) {
      auto next = std::find_if(handed.begin(), handed.end(),
                               [](const Handed& h) { return !h.ended; });
      if (next == handed.end()) return;
      end(next->row.Name, offered, when);
      offers->Turn(at(when));
    }
    ADD_FAILURE() << "offers still under way after " << bound;
  }

  // NextDeadline as a time from the start.
  std::optional<Clock::duration> deadline() const {
    const std::optional<Clock::time_point> due = offers->NextDeadline();
    if (!due) return std::nullopt;
    return *due - kT0;
  }

  FakeRows record;
  std::set<std::string> busy;
  std::vector<Handed> handed;
  std::size_t seen = 0;
  long mostOut = 0;  // a round's offers under way at once, at most
  std::unique_ptr<Offers> offers;
};

TEST_F(OffersTest, TheProbeOffersTheSmallestEligibleFile) {
  const Clock::duration kNow{};  // the start
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::set<std::string> busy;
    std::optional<Clock::duration> due;  // the start's deadline
    std::vector<std::string> want;
    // The deadline after the turn, from it.
    std::optional<Clock::duration> next;
  };
  // Seventeen eligible files, f00 the smallest.
  std::vector<Row> seventeen;
  std::set<std::string> first15, first16;
  for (int i = 0; i < 17; ++i) {
    const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
    seventeen.push_back(waiting(name, Cause::Unreachable,
                                -minutes(20) + seconds(i),
                                static_cast<std::uint64_t>(10 + i)));
    if (i < 15) first15.insert(name);
    if (i < 16) first16.insert(name);
  }
  const Case kCases[] = {
      {"the smallest of the eligible",
       {waiting("big", Cause::Unreachable, -minutes(10), 300),
        waiting("small", Cause::Unreachable, -minutes(6), 100),
        waiting("young", Cause::Unreachable, -minutes(1), 50)},
       {},
       -minutes(5),
       {"probe small"},
       std::nullopt},
      {"of equal sizes the earlier failure",
       {waiting("later", Cause::Unreachable, -minutes(7), 100),
        waiting("earlier", Cause::Unreachable, -minutes(9), 100)},
       {},
       -minutes(4),
       {"probe earlier"},
       std::nullopt},
      {"the smallest under way: the next",
       {waiting("big", Cause::Unreachable, -minutes(10), 300),
        waiting("small", Cause::Unreachable, -minutes(6), 100)},
       {"small"},
       -minutes(5),
       {"probe big"},
       std::nullopt},
      {"the sixteenth candidate goes",
       seventeen,
       first15,
       -minutes(15),
       {"probe f15"},
       std::nullopt},
      {"no seventeenth: an interval later",
       seventeen,
       first16,
       -minutes(15),
       {},
       kProbeInterval},
      {"refused files of an earlier run, nothing else: at once",
       {waiting("r-big", Cause::Refused, -minutes(30), 50),
        waiting("r-small", Cause::Refused, -minutes(20), 10)},
       {},
       kNow,
       {"probe r-small"},
       std::nullopt},
      {"a file refused at the start is of this run",
       {waiting("r-old", Cause::Refused, -minutes(30), 50),
        waiting("r-now", Cause::Refused, kNow, 10)},
       {},
       kNow,
       {"probe r-old"},
       std::nullopt},
      {"an eligible unreachable file before refused ones",
       {waiting("u", Cause::Unreachable, -minutes(10), 900),
        waiting("r", Cause::Refused, -minutes(20), 1)},
       {},
       -minutes(5),
       {"probe u"},
       std::nullopt},
      {"an unreachable file not yet eligible: at its eligibility",
       {waiting("young", Cause::Unreachable, -minutes(1), 900),
        waiting("r", Cause::Refused, -minutes(20), 1)},
       {},
       minutes(4),
       {"probe young"},
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    record.rows = c.rows;
    busy = c.busy;
    start();
    ASSERT_EQ(c.due, deadline());
    const Clock::duration when = std::max(*c.due, kNow);
    offers->Turn(at(*c.due - seconds(1)));
    EXPECT_EQ(std::vector<std::string>(), taken()) << "before it is due";
    offers->Turn(at(when));
    EXPECT_EQ(c.want, taken());
    EXPECT_EQ(c.next ? std::optional(when + *c.next) : std::nullopt,
              deadline());
  }
}

TEST_F(OffersTest, AProbeThatMakesNoExchangeTriesTheNextCandidate) {
  record.rows = {waiting("a", Cause::Unreachable, -minutes(10), 1),
                 waiting("b", Cause::Unreachable, -minutes(10), 2),
                 waiting("c", Cause::Unreachable, -minutes(10), 3)};
  start();
  offers->Turn(at({}));
  EXPECT_EQ(std::vector<std::string>{"probe a"}, taken());
  end("a", changed());
  EXPECT_EQ(std::vector<std::string>{"probe b"}, taken());
  end("b", unreadable(), seconds(1));
  EXPECT_EQ(std::vector<std::string>{"probe c"}, taken());
  // The first exchange ends the probe: an interval after it, the next.
  end("c", unanswered(), seconds(2));
  EXPECT_EQ(std::vector<std::string>(), taken());
  EXPECT_EQ(seconds(2) + kProbeInterval, deadline());
  offers->Turn(at(seconds(2) + kProbeInterval));
  // b is unreadable now: it waits no more.
  EXPECT_EQ(std::vector<std::string>{"probe a"}, taken());
  // Candidates that all make no exchange: an interval later too.
  end("a", changed(), minutes(6));
  EXPECT_EQ(std::vector<std::string>{"probe c"}, taken());
  end("c", changed(), minutes(6));
  EXPECT_EQ(std::vector<std::string>(), taken());
  EXPECT_EQ(minutes(6) + kProbeInterval, deadline());
}

TEST_F(OffersTest, TheDeadlineIsTheEarliestEligibility) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::optional<Clock::duration> want;
  };
  const Case kCases[] = {
      {"nothing waits", {}, std::nullopt},
      {"an unreadable file does not wait",
       {waiting("x", Cause::Unreadable, -minutes(10))},
       std::nullopt},
      {"five minutes after the earliest failure",
       {waiting("b", Cause::Unreachable, -minutes(1)),
        waiting("a", Cause::Unreachable, -minutes(2))},
       minutes(3)},
      {"eligible before the start",
       {waiting("a", Cause::Unreachable, -minutes(10))},
       -minutes(5)},
      {"refused files of an earlier run: at once",
       {waiting("r", Cause::Refused, -minutes(10))},
       Clock::duration{}},
      {"refused files beside an unreachable one: its eligibility",
       {waiting("r", Cause::Refused, -minutes(10)),
        waiting("u", Cause::Unreachable, -minutes(1))},
       minutes(4)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    record.rows = c.rows;
    start();
    EXPECT_EQ(c.want, deadline());
    offers->Stop();
    EXPECT_EQ(std::nullopt, deadline()) << "stopped";
  }
  // A file that begins to wait is eligible five minutes later.
  record.rows.clear();
  start();
  offers->Waits(at(minutes(1)));
  EXPECT_EQ(minutes(6), deadline());
}

TEST_F(OffersTest, ARoundOffersEveryEligibleFileInPagesOldestFirst) {
  struct Case {
    int files;
    int maxOut;
    std::size_t pageReads;
  };
  const Case kCases[] = {{1, 4, 1},  {63, 4, 1},  {64, 4, 2},
                         {65, 1, 2}, {129, 4, 3}, {3, 8, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.files) + " files, " +
                 std::to_string(c.maxOut) + " out");
    record = FakeRows();
    // Three files fail in each second, in two directories, named against
    // their order; one file fails too late for the round.
    for (int i = 0; i < c.files; ++i) {
      Row row = waiting("f" + std::to_string(1000 - i), Cause::Unreachable,
                        -minutes(30) + seconds(i / 3));
      if (i % 2) row.Dir = "/watched/json";
      record.rows.push_back(row);
    }
    record.rows.push_back(waiting("young", Cause::Unreachable, -minutes(1)));
    std::vector<Row> oldestFirst(record.rows.begin(), record.rows.end() - 1);
    std::sort(oldestFirst.begin(), oldestFirst.end(),
              [](const Row& a, const Row& b) {
                return std::tie(a.AtNs, a.Dir, a.Name) <
                       std::tie(b.AtNs, b.Dir, b.Name);
              });
    std::vector<std::string> want;
    for (const Row& row : oldestFirst) want.push_back(row.Dir + "/" + row.Name);

    startRound(c.maxOut);
    drain(sent());

    std::vector<std::string> got;
    for (const Handed& h : handed) {
      EXPECT_FALSE(h.probe);
      got.push_back(Offers::PathOf(h.row));
    }
    EXPECT_EQ(want, got);
    EXPECT_EQ(std::min(c.files, c.maxOut), mostOut);
    ASSERT_EQ(c.pageReads, record.pageReads.size());
    for (const FakeRows::PageRead& read : record.pageReads) {
      EXPECT_EQ(Cause::Unreachable, read.cause);
      EXPECT_EQ(realAt(-kEligibleAfter), read.atMostNs);
      EXPECT_EQ(Offers::kPageRows, read.limit);
    }
    EXPECT_EQ("", record.pageReads[0].after);
    // The file that failed after the round's cut: at its eligibility.
    seen = handed.size();
    EXPECT_EQ(minutes(4), deadline());
    offers->Turn(at(minutes(4)));
    EXPECT_EQ(std::vector<std::string>{"young"}, taken());
  }
}

TEST_F(OffersTest, APageThatCannotBeReadEndsTheRound) {
  for (int i = 0; i < 100; ++i) {
    record.rows.push_back(waiting("f" + std::to_string(100 + i),
                                  Cause::Unreachable,
                                  -minutes(30) + seconds(i)));
  }
  record.failFrom = 2;
  startRound();
  drain(sent());
  EXPECT_EQ(Offers::kPageRows, taken().size());
  ASSERT_EQ(2u, record.pageReads.size());
  offers->Turn(at(seconds(1)));
  EXPECT_EQ(std::vector<std::string>(), taken());
  EXPECT_EQ(std::nullopt, deadline());
  // The next round, when a file fails later, reads anew from the start.
  record.failFrom = 0;
  record.rows.push_back(waiting("later", Cause::Unreachable, minutes(1)));
  offers->Waits(at(minutes(1)));
  ASSERT_EQ(minutes(6), deadline());
  offers->Turn(at(minutes(6)));
  drain(sent(), minutes(6));
  EXPECT_EQ(37u, taken().size());  // the 36 left and the later one
  ASSERT_EQ(3u, record.pageReads.size());
  EXPECT_EQ("", record.pageReads[2].after);
}

TEST_F(OffersTest, RefusedFilesOfAnEarlierRunFollowTheRunsFirstRoundOnce) {
  record.rows = {waiting("u1", Cause::Unreachable, -minutes(10), 5),
                 waiting("u2", Cause::Unreachable, -minutes(9), 10),
                 waiting("r1", Cause::Refused, -minutes(30)),
                 waiting("r2", Cause::Refused, -minutes(20))};
  start();
  // Refused in this run, by an upload of its own.
  record.rows.push_back(waiting("r-new", Cause::Refused, seconds(1)));
  offers->Turn(at(seconds(2)));
  EXPECT_EQ(std::vector<std::string>{"probe u1"}, taken());
  end("u1", sent(), seconds(3));
  offers->Turn(at(seconds(3)));
  EXPECT_EQ((std::vector<std::string>{"u2", "r1", "r2"}), taken());
  end("u2", sent(), seconds(4));
  end("r1", refused(), seconds(4));
  end("r2", refused(), seconds(4));
  offers->Turn(at(seconds(4)));
  EXPECT_EQ(std::nullopt, deadline());
  // Once in a run: a later round has the unreachable files alone.
  record.rows.push_back(waiting("u3", Cause::Unreachable, minutes(1)));
  offers->Waits(at(minutes(1)));
  offers->Turn(at(minutes(6)));
  EXPECT_EQ(std::vector<std::string>{"u3"}, taken());
}

TEST_F(OffersTest, ARefusedFileTheProbeOfferedIsNotOfferedAgainByTheRound) {
  record.rows = {waiting("r1", Cause::Refused, -minutes(30), 1),
                 waiting("r2", Cause::Refused, -minutes(20), 2),
                 waiting("r3", Cause::Refused, -minutes(10), 3)};
  start(1);
  offers->Turn(at({}));
  EXPECT_EQ(std::vector<std::string>{"probe r1"}, taken());
  end("r1", refused(), seconds(1));  // an answer: the round starts
  offers->Turn(at(seconds(1)));
  drain(refused(), seconds(1));
  EXPECT_EQ((std::vector<std::string>{"r2", "r3"}), taken());
  ASSERT_EQ(2u, record.pageReads.size());
  EXPECT_EQ(Cause::Refused, record.pageReads[1].cause);
  EXPECT_EQ(kReal0 - 1, record.pageReads[1].atMostNs);
}

// A file an offer finds refused in this run keeps the time of its first
// failure, before the start: the pass over refused files leaves it out,
// whether a round's offer or the probe found it so.
TEST_F(OffersTest, AFileRefusedInThisRunIsNotOfferedAgainInIt) {
  {
    SCOPED_TRACE("by a round's offer");
    record.rows = {waiting("u1", Cause::Unreachable, -minutes(10)),
                   waiting("u2", Cause::Unreachable, -minutes(9)),
                   waiting("r1", Cause::Refused, -minutes(30))};
    startRound(1);
    end("u1", refused(), seconds(1));
    offers->Turn(at(seconds(1)));
    drain(refused(), seconds(2));
    EXPECT_EQ((std::vector<std::string>{"u1", "u2", "r1"}), taken());
  }
  {
    SCOPED_TRACE("by the probe");
    record.rows = {waiting("u1", Cause::Unreachable, -minutes(10), 1),
                   waiting("r1", Cause::Refused, -minutes(30), 2)};
    start();
    offers->Turn(at({}));
    end("u1", refused(), seconds(1));
    offers->Turn(at(seconds(1)));
    drain(refused(), seconds(2));
    EXPECT_EQ((std::vector<std::string>{"probe u1", "r1"}), taken());
  }
}

TEST_F(OffersTest, EndedWritesTheRowThatChanged) {
  platform::FileIdentity read;
  read.Device = 77;
  read.Inode = 88;
  read.Size = 99;
  read.MtimeNs = kReal0 + 5;
  read.CtimeNs = kReal0 + 6;
  const Row unreachable = waiting("a.pdf", Cause::Unreachable, -minutes(10));
  const Row refusedRow = waiting("a.pdf", Cause::Refused, -minutes(10));
  Row sentRow = record::RowOf(kDir, "a.pdf", read);
  sentRow.Digest = kDigest;
  const auto as = [](Row row, Cause cause) {
    row.FailedAs = cause;
    return row;
  };
  struct Case {
    const char* name;
    Row row;
    Offered offered;
    std::vector<Row> want;
  };
  const Case kCases[] = {
      {"sent: uploaded, as the attempt read it",
       unreachable,
       sent(read),
       {sentRow}},
      {"a refused file sent", refusedRow, sent(read), {sentRow}},
      {"unreachable again: unchanged", unreachable, unanswered(), {}},
      {"refused again: unchanged", refusedRow, refused(), {}},
      {"refused now",
       unreachable,
       refused(),
       {as(unreachable, Cause::Refused)}},
      {"unreachable now",
       refusedRow,
       unanswered(),
       {as(refusedRow, Cause::Unreachable)}},
      {"unreadable now",
       unreachable,
       unreadable(),
       {as(unreachable, Cause::Unreadable)}},
      {"changed, nothing sent", unreachable, changed(), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    record.rows = {c.row};
    startRound();
    ASSERT_EQ(std::vector<std::string>{"a.pdf"}, taken());
    EXPECT_EQ(textsOf(c.want), textsOf(end("a.pdf", c.offered)));
    const std::vector<std::string> records = log.Records();
    if (c.offered.Ended.Final) {
      ASSERT_EQ(std::vector<std::string>{"Sent a file that had failed"},
                messagesOf(records));
      const std::string prefix =
          "{\"level\":\"INFO\",\"msg\":\"Sent a file "
          "that had failed\",\"file\":\"" +
          std::string(kDir) + "/a.pdf\",\"failed_at\":\"";
      ASSERT_TRUE(records[0].starts_with(prefix)) << records[0];
      // The text is the time of the row's failure.
      testutil::LogRecord failedAt;
      failedAt.Time = records[0].substr(prefix.size(),
                                        records[0].size() - prefix.size() - 2);
      EXPECT_EQ(c.row.AtNs, failedAt.TimeNs()) << failedAt.Time;
    } else {
      EXPECT_EQ(std::vector<std::string>(), messagesOf(records));
    }
  }
}

TEST_F(OffersTest, AProbeNotAnsweredSaysHowManyFilesWait) {
  struct Case {
    const char* name;
    Cause probed;
    Offered offered;
    const char* want;  // the WARN, if any
  };
  const Case kCases[] = {
      {"an unreachable file", Cause::Unreachable, unanswered(),
       "{\"level\":\"WARN\",\"msg\":\"Files are waiting for the API\","
       "\"count\":3,\"error\":\"connect to 127.0.0.1 port 9: refused\"}"},
      {"a refused file, which waits for the API now", Cause::Refused,
       unanswered(),
       "{\"level\":\"WARN\",\"msg\":\"Files are waiting for the API\","
       "\"count\":3,\"error\":\"connect to 127.0.0.1 port 9: refused\"}"},
      {"sent", Cause::Unreachable, sent(), nullptr},
      {"refused", Cause::Unreachable, refused(), nullptr},
      {"no exchange", Cause::Unreachable, changed(), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    // The probe's file, and two files of the unreachable kind that failed
    // too late to be its candidates.
    record.rows = {waiting("p", c.probed, -minutes(30), 1)};
    start();
    record.rows.push_back(waiting("u1", Cause::Unreachable, -minutes(1), 2));
    record.rows.push_back(waiting("u2", Cause::Unreachable, -minutes(1), 3));
    offers->Turn(at({}));
    ASSERT_EQ(std::vector<std::string>{"probe p"}, taken());
    end("p", c.offered, seconds(1));
    std::vector<std::string> want;
    if (c.want) want.push_back(c.want);
    std::vector<std::string> warnings = log.Records();
    std::erase_if(warnings, [](const std::string& line) {
      return !line.starts_with("{\"level\":\"WARN\"");
    });
    EXPECT_EQ(want, warnings);
  }
}

TEST_F(OffersTest, ASentFileLosesTheCopyTheDaemonMade) {
  testutil::TempDir tmp;
  const std::string quarantine = tmp.Join("quarantine");
  const std::string copy = quarantine + "/a.pdf";
  struct Case {
    const char* name;
    bool quarantineOn;
    Outcome result;
    bool withCopy;  // the row holds the copy as made
    bool send;
    bool removed;
  };
  const Case kCases[] = {
      {"sent, its copy in quarantine", true, Outcome::Quarantined, true, true,
       true},
      {"not sent", true, Outcome::Quarantined, true, false, false},
      {"quarantine off now", false, Outcome::Quarantined, true, true, false},
      {"failed with quarantine off", true, Outcome::Failed, false, true, false},
      {"a row of an older record, no copy", true, Outcome::Quarantined, false,
       true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    ASSERT_FALSE(platform::MakeDirs(quarantine, 0755));
    ASSERT_FALSE(platform::WriteWholeFile(copy, "the copy", 0644));
    base::Result<platform::UniqueFd> fd = platform::OpenForReading(copy);
    ASSERT_TRUE(fd);
    base::Result<platform::FileIdentity> made =
        platform::Identify(fd->Get(), copy);
    ASSERT_TRUE(made);
    Row row = waiting("a.pdf", Cause::Unreachable, -minutes(10));
    row.Outcome = c.result;
    if (c.withCopy) row.Copied = {made->Inode, made->Size, made->MtimeNs};
    record.rows = {row};
    startRound(4, c.quarantineOn ? quarantine : "");
    ASSERT_EQ(std::vector<std::string>{"a.pdf"}, taken());
    end("a.pdf", c.send ? sent() : unanswered());
    EXPECT_EQ(!c.removed, std::filesystem::exists(copy));
    const std::vector<std::string> messages = messagesOf(log.Records());
    EXPECT_EQ(c.removed ? 1 : 0,
              std::count(messages.begin(), messages.end(),
                         "Removed quarantine copy of a file sent later"));
  }
}

TEST_F(OffersTest, AfterStopNothingMoreStarts) {
  for (int i = 0; i < 6; ++i) {
    record.rows.push_back(waiting("f" + std::to_string(i), Cause::Unreachable,
                                  -minutes(10), static_cast<std::uint64_t>(i)));
  }
  // A round under way.
  startRound(2);
  EXPECT_EQ((std::vector<std::string>{"f0", "f1"}), taken());
  offers->Stop();
  end("f0", sent());
  offers->Turn(at(seconds(1)));
  EXPECT_EQ(std::vector<std::string>(), taken());
  EXPECT_EQ(std::nullopt, deadline());
  // A probe under way: its next candidate does not go, nor another probe.
  start(2);
  offers->Turn(at({}));
  EXPECT_EQ(std::vector<std::string>{"probe f1"}, taken());
  offers->Stop();
  end("f1", changed());
  offers->Turn(at(minutes(30)));
  EXPECT_EQ(std::vector<std::string>(), taken());
}

TEST_F(OffersTest, AnExchangeNotAnsweredEndsTheRound) {
  struct Case {
    const char* name;
    bool byOffer;  // the round's own offer, or an upload of a new file
  };
  const Case kCases[] = {{"an upload of a new file", false},
                         {"an offer of the round", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    record.rows.clear();
    for (int i = 0; i < 10; ++i) {
      record.rows.push_back(waiting("f" + std::to_string(i), Cause::Unreachable,
                                    -minutes(10) + seconds(i),
                                    static_cast<std::uint64_t>(10 - i)));
    }
    startRound(2);
    EXPECT_EQ((std::vector<std::string>{"f0", "f1"}), taken());
    if (c.byOffer) {
      end("f0", unanswered(), seconds(10));
    } else {
      offers->Exchanged(false, at(seconds(10)));
      end("f0", changed(), seconds(10));
    }
    end("f1", changed(), seconds(10));
    offers->Turn(at(seconds(10)));
    EXPECT_EQ(std::vector<std::string>(), taken());
    // A probe an interval later, of the smallest.
    ASSERT_EQ(seconds(10) + kProbeInterval, deadline());
    offers->Turn(at(seconds(10) + kProbeInterval));
    EXPECT_EQ(std::vector<std::string>{"probe f9"}, taken());
  }
}

}  // namespace
}  // namespace velt::daemon
