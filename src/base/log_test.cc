#include "base/log.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "gtest/gtest.h"

namespace velt::base {
namespace {

std::timespec at(std::time_t sec, long nsec) {
  std::timespec t{};
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

constexpr std::time_t kSec = 1797363067;      // 2026-12-15T19:31:07Z
// One second before midnight UTC on a leap day: zones east of UTC are already in March, zones west
// of it still in February.
constexpr std::time_t kLeapSec = 1709251199;  // 2024-02-29T23:59:59Z

// Sets TZ for its lifetime and restores the previous value.
class ScopedTz {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // follows because localtime_r need not read TZ again by itself. The environment belongs to the
  // whole process, so no other thread may use it meanwhile.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which is not the same as TZ set to an empty string; the
  // destructor keeps the two apart.
  std::optional<std::string> saved;
};

// A sink that keeps each line it is handed, and the line's level.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<Level> levels;
  // The returned function holds `this`, so the Recorder must stay in place and outlive the Logger.
  // It copies each line, since the view points into a string local to Logger::Log, and takes no
  // lock, so it suits one logging thread.
  Logger::Sink Sink() {
    return [this](Level level, std::string_view line) {
      lines.emplace_back(line);
      levels.push_back(level);
    };
  }
};

// A sink of runs that keeps the messages of each run it is handed, checking
// that a run's text is its lines one after another.
struct RunRecorder {
  std::vector<std::vector<std::string>> runs;
  Logger::RunSink Sink() {
    return [this](const LogRecords& records) {
      std::string text;
      std::vector<std::string>& run = runs.emplace_back();
      for (std::size_t i = 0; i < records.Count(); ++i) {
        const std::string_view line = records.Line(i);
        text += line;
        Result<json::Value> doc = json::Parse(line);
        EXPECT_TRUE(doc.has_value()) << line;
        if (!doc.has_value()) continue;
        run.push_back(doc->Members[2].second.Text);
        EXPECT_EQ(LevelName(records.LevelOf(i)), doc->Members[1].second.Text);
      }
      EXPECT_EQ(text, records.Text());
    };
  }
};

TEST(LogTest, FormatTime) {
  struct Case {
    const char* tz;
    std::timespec t;
    const char* want;
  };
  // POSIX TZ strings count hours west of UTC, so "-5:30" is east and prints as +05:30: 19:31:07
  // plus 5:30 is 01:01:07 on the next day. Nanoseconds count forward from the second even before
  // the epoch, so {-1, 999999999} is one nanosecond before 1970.
  const Case kCases[] = {
      {"UTC", at(kSec, 0), "2026-12-15T19:31:07Z"},
      {"UTC", at(kSec, 500000000), "2026-12-15T19:31:07.5Z"},
      {"UTC", at(kSec, 1), "2026-12-15T19:31:07.000000001Z"},
      {"UTC", at(kSec, 123456789), "2026-12-15T19:31:07.123456789Z"},
      {"UTC", at(kSec, 120000000), "2026-12-15T19:31:07.12Z"},
      {"UTC", at(kSec, 999999999), "2026-12-15T19:31:07.999999999Z"},
      {"UTC", at(0, 0), "1970-01-01T00:00:00Z"},
      {"UTC", at(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
      // Past the end of a 32-bit time: every build has a 64-bit time_t.
      {"UTC", at(2147483648, 0), "2038-01-19T03:14:08Z"},
      {"<+0530>-5:30", at(2240524800, 250000000),
       "2040-12-31T05:30:00.25+05:30"},
      {"<+01>-1", at(kSec, 123450000), "2026-12-15T20:31:07.12345+01:00"},
      {"<+0530>-5:30", at(kSec, 0), "2026-12-16T01:01:07+05:30"},
      {"<+0530>-5:30", at(kSec, 1), "2026-12-16T01:01:07.000000001+05:30"},
      {"<+0530>-5:30", at(kLeapSec, 0), "2024-03-01T05:29:59+05:30"},
      {"<-03>3", at(kSec, 500000000), "2026-12-15T16:31:07.5-03:00"},
      {"<-03>3", at(kLeapSec, 0), "2024-02-29T20:59:59-03:00"},
      {"<-0330>3:30", at(kSec, 0), "2026-12-15T16:01:07-03:30"},
      // A zone with summer time, as a rule so no zone files are read.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(kSec, 0), "2026-12-15T20:31:07+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1782907200, 0),
       "2026-07-01T14:00:00+02:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    ScopedTz tz(c.tz);
    EXPECT_EQ(c.want, FormatTime(c.t));
  }
}

TEST(LogTest, Records) {
  ScopedTz tz("UTC");
  struct Case {
    std::function<void(Logger&)> log;
    const char* want;
  };
  // These two reach Attr through its std::string and string_view constructors. The lambdas below
  // capture them by reference, so they must live until the loop has run.
  const std::string path = "/home/pi/pdfs/a.pdf";
  const std::string_view view = "seen";
  const Case kCases[] = {
      {[](Logger& l) { l.Info("started"); },
       R"({"time":"2026-12-15T19:31:07.5Z","level":"INFO","msg":"started"})"},
      {[&](Logger& l) {
         l.Warn("Upload attempt failed",
                {{"file", path},
                 {"attempt", 2},
                 {"error", "Post \"http://x/api\": context canceled"}});
       },
       R"({"time":"2026-12-15T19:31:07.5Z","level":"WARN",)"
       R"("msg":"Upload attempt failed","file":"/home/pi/pdfs/a.pdf",)"
       R"("attempt":2,"error":"Post \"http://x/api\": context canceled"})"},
      {[&](Logger& l) {
         // The extremes need all of a number's 21 bytes at most: the unsigned maximum has 20
         // digits, the signed minimum 19 and a sign. An int8_t is a signed char, which AttrInteger
         // accepts, so -7 prints as a number and not as a character.
         l.Error("numbers",
                 {{"min", std::numeric_limits<std::int64_t>::min()},
                  {"max", std::numeric_limits<std::int64_t>::max()},
                  {"umax", std::numeric_limits<std::uint64_t>::max()},
                  {"neg", -1},
                  {"zero", 0u},
                  {"small", static_cast<std::int8_t>(-7)},
                  {"view", view}});
       },
       R"({"time":"2026-12-15T19:31:07.5Z","level":"ERROR","msg":"numbers",)"
       R"("min":-9223372036854775808,"max":9223372036854775807,)"
       R"("umax":18446744073709551615,"neg":-1,"zero":0,"small":-7,)"
       R"("view":"seen"})"},
      {[](Logger& l) {
         l.Log(Level::Info,
               "a\tb\x01"
               "c\"\n",
               {{"k\"e\ny", "\xff<>&\xe2\x80\xa8\xe2\x80\xa9\\\r\x1f"}});
       },
       R"({"time":"2026-12-15T19:31:07.5Z","level":"INFO",)"
       R"("msg":"a\tb\u0001c\"\n","k\"e\ny":"\ufffd<>&\u2028\u2029\\\r\u001f"})"},
      {[](Logger& l) {
         // Empty texts are still written: the record keeps its msg member, and an empty key makes
         // a member of its own.
         l.Warn("", {{"", ""}});
       },
       R"({"time":"2026-12-15T19:31:07.5Z","level":"WARN","msg":"","":""})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Recorder rec;
    Logger logger(rec.Sink(), [] { return at(kSec, 500000000); });
    c.log(logger);
    ASSERT_EQ(1u, rec.lines.size());
    EXPECT_EQ(std::string(c.want) + "\n", rec.lines[0]);
  }
}

TEST(LogTest, TimeInLocalZone) {
  ScopedTz tz("<+0530>-5:30");
  Recorder rec;
  Logger logger(rec.Sink(), [] { return at(kSec, 120000000); });
  // Log formats the time through the same helper as FormatTime, so the record carries the local
  // date, here already the 16th.
  logger.Info("x");
  ASSERT_EQ(1u, rec.lines.size());
  EXPECT_EQ(
      R"({"time":"2026-12-16T01:01:07.12+05:30","level":"INFO","msg":"x"})"
      "\n",
      rec.lines[0]);
}

TEST(LogTest, DebugIsNeitherFormattedNorWritten) {
  Recorder rec;
  // Log reads the clock right after its level check and before it builds the line, so a count of
  // zero shows that it returned at the check.
  int clockCalls = 0;
  Logger logger(rec.Sink(), [&] {
    ++clockCalls;
    return at(kSec, 0);
  });
  logger.Debug("hidden", {{"k", "v"}});
  logger.Log(Level::Debug, "hidden");
  EXPECT_EQ(0, clockCalls);
  EXPECT_TRUE(rec.lines.empty());
  logger.Info("shown");
  EXPECT_EQ(1, clockCalls);
  EXPECT_EQ(1u, rec.lines.size());
}

TEST(LogTest, DefaultLogger) {
  // Holds only if no earlier code in this process left a logger published.
  ASSERT_EQ(nullptr, DefaultLogger());
  Log(Level::Error, "dropped");  // nothing set: must not crash
  Recorder rec;
  Logger logger(rec.Sink(), [] { return at(kSec, 0); });
  SetLogger(&logger);
  EXPECT_EQ(&logger, DefaultLogger());
  Log(Level::Warn, "kept", {{"n", 1}});
  // The free function does not check the level itself; Logger::Log drops this record.
  Log(Level::Debug, "below the minimum");
  // The published pointer does not own the logger, so it must be unset before the local `logger`
  // is destroyed.
  SetLogger(nullptr);
  Log(Level::Error, "dropped");
  EXPECT_EQ(nullptr, DefaultLogger());
  ASSERT_EQ(1u, rec.lines.size());
  // The closing brace in the pattern shows that the attribute is the last member.
  EXPECT_NE(std::string::npos, rec.lines[0].find(R"("msg":"kept","n":1})"));
  EXPECT_EQ(std::vector<Level>{Level::Warn}, rec.levels);
}

// Many threads log at once: the sink gets exactly one whole, valid record per
// call, each record once.
TEST(LogTest, ConcurrentRecordsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  const std::string payload(200, 'p');
  // Logger takes no lock around the sink, so the threads would otherwise append to `lines` at the
  // same time.
  std::mutex sinkMu;
  std::vector<std::string> lines;  // guarded by sinkMu
  Logger logger([&](Level, std::string_view line) {
    std::scoped_lock lock(sinkMu);
    lines.emplace_back(line);
  });

  // Guards `go` and `done`.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int done = 0;
  {
    // Declared before `lock` below, so on leaving the block mu is released first and the threads
    // are joined after. In the other order, a join could wait forever for a worker that needs mu
    // to finish.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        {
          std::unique_lock lock(mu);
          // Holds the workers back so that they start logging together; one that arrives after the
          // notify finds `go` already true.
          cv.wait(lock, [&] { return go; });
        }
        for (int i = 0; i < kRecords; ++i) {
          logger.Info(payload, {{"thread", t}, {"seq", i}});
        }
        std::scoped_lock lock(mu);
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    go = true;
    cv.notify_all();
    // Waiting releases mu, which lets the workers pass the gate and later count themselves done.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return done == kThreads; }));
  }

  // The workers have been joined, so `lines` is read without sinkMu. 8 threads with 300 records
  // each give 2400 lines.
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kRecords), lines.size());
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.starts_with(R"({"time":")")) << line;
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    // The first newline must be the last byte, so no line holds two records.
    ASSERT_EQ(line.size() - 1, line.find('\n')) << line;
    Result<json::Value> doc = json::Parse(line);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text() << ": " << line;
    const auto& members = doc->Members;
    ASSERT_EQ(5u, members.size()) << line;
    EXPECT_EQ("msg", members[2].first);
    EXPECT_EQ(payload, members[2].second.Text);
    EXPECT_EQ("thread", members[3].first);
    EXPECT_EQ("seq", members[4].first);
    // emplace reports false for a thread and seq pair already seen, so a record delivered twice
    // fails here.
    EXPECT_TRUE(
        seen.emplace(members[3].second.Text, members[4].second.Text).second)
        << line;
  }
}

// Records of a batch reach the sink in one run as the batch ends; a record
// outside a batch in a run of its own at once; an inner batch's end writes
// what the thread logged so far.
TEST(LogTest, BatchesHandTheirRecordsOverAsTheyEnd) {
  using Runs = std::vector<std::vector<std::string>>;
  RunRecorder rec;
  Logger logger(rec.Sink(), [] { return at(kSec, 0); });
  logger.Info("alone");
  EXPECT_EQ((Runs{{"alone"}}), rec.runs);
  {
    LogBatch batch;
    logger.Info("a");
    logger.Warn("b");
    logger.Debug("hidden");
    {
      LogBatch inner;
      logger.Error("c");
    }
    EXPECT_EQ((Runs{{"alone"}, {"a", "b", "c"}}), rec.runs);
    logger.Info("d");
    logger.Info("e");
    EXPECT_EQ(2u, rec.runs.size());
  }
  EXPECT_EQ((Runs{{"alone"}, {"a", "b", "c"}, {"d", "e"}}), rec.runs);
  { LogBatch empty; }
  EXPECT_EQ(3u, rec.runs.size());
}

// A batch that logs a great deal writes before it ends, in several runs,
// and loses nothing.
TEST(LogTest, LongBatchWritesBeforeItsEnd) {
  constexpr int kRecords = 1000;
  const std::string payload(1000, 'p');
  RunRecorder rec;
  Logger logger(rec.Sink(), [] { return at(kSec, 0); });
  {
    LogBatch batch;
    for (int i = 0; i < kRecords; ++i) logger.Info(payload);
    EXPECT_FALSE(rec.runs.empty());
  }
  std::size_t records = 0;
  for (const std::vector<std::string>& run : rec.runs) records += run.size();
  EXPECT_EQ(static_cast<std::size_t>(kRecords), records);
  EXPECT_LT(1u, rec.runs.size());
}

// A batch that ends while another thread writes leaves its records to that
// thread, which writes them before it stops, with no other record to make
// it write again; a batch that ends Written returns once they are written.
TEST(LogTest, BatchEndingWhileAnotherThreadWrites) {
  using Messages = std::vector<std::string>;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;    // the sink holds its run until the test lets it go
  bool inSink = false;  // a run is held
  Messages messages;    // all guarded by mu
  Logger logger(
      [&](const LogRecords& records) {
        std::unique_lock lock(mu);
        for (std::size_t i = 0; i < records.Count(); ++i) {
          const std::string_view line = records.Line(i);
          const std::size_t at = line.find(R"("msg":")") + 7;
          messages.emplace_back(line.substr(at, line.find('"', at) - at));
        }
        if (!hold) return;
        inSink = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return !hold; });
        inSink = false;
      },
      [] { return at(kSec, 0); });
  const auto delivered = [&] {
    std::scoped_lock lock(mu);
    return messages;
  };
  // Has `msg` logged on a thread of its own, whose run the sink holds.
  const auto heldWriter = [&](const char* msg) {
    {
      std::scoped_lock lock(mu);
      hold = true;
    }
    std::jthread writer([&logger, msg] { logger.Info(msg); });
    std::unique_lock lock(mu);
    EXPECT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return inSink; }));
    return writer;
  };
  const auto letGo = [&] {
    {
      std::scoped_lock lock(mu);
      hold = false;
    }
    cv.notify_all();
  };

  std::jthread writer = heldWriter("first");
  {
    LogBatch batch(LogBatch::End::Handed);
    logger.Info("handed");
  }
  EXPECT_EQ((Messages{"first"}), delivered());
  letGo();
  writer.join();
  EXPECT_EQ((Messages{"first", "handed"}), delivered());

  writer = heldWriter("second");
  std::jthread waiter([&] {
    {
      LogBatch batch(LogBatch::End::Written);
      logger.Info("waited");
    }
    EXPECT_EQ((Messages{"first", "handed", "second", "waited"}), delivered());
  });
  // Meant to let the waiter's batch end while the run is held; the
  // expectations hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  letGo();
  writer.join();
  waiter.join();
}

// Threads log numbered records, some in batches (as workers do), one
// outside any batch; the numbers are drawn in the same lock as the Log
// call, so their order is the order of the calls. The sink must get every
// record whole and once, in the order of the calls, from one thread at a
// time; the records of a batch that ends Written must be with it once the
// batch has ended, and a record outside a batch once Log has returned.
TEST(LogTest, BatchesOfManyThreadsKeepTheOrderOfTheCalls) {
  constexpr int kBatchThreads = 4;
  constexpr int kBatches = 200;
  constexpr int kPerBatch = 5;
  constexpr int kAlone = 500;
  constexpr int kTotal = kBatchThreads * kBatches * kPerBatch + kAlone;
  ScopedTz tz("UTC");
  // The line of record `seq` of `thread` (-1: the thread outside batches).
  const auto lineOf = [](int thread, int seq) {
    const std::string payload(seq % 300, 'p');
    return std::string(R"({"time":"2026-12-15T19:31:07Z","level":")") +
           (thread < 0 ? "WARN" : "INFO") + R"(","msg":")" + payload +
           R"(","thread":)" + std::to_string(thread) + R"(,"seq":)" +
           std::to_string(seq) + "}\n";
  };

  std::atomic<int> inSink{0};
  std::atomic<bool> overlapped{false};
  std::mutex outMu;
  std::vector<std::string> lines;          // guarded by outMu
  std::vector<char> delivered(kTotal, 0);  // by seq; guarded by outMu
  Logger logger(
      [&](const LogRecords& records) {
        if (inSink.fetch_add(1) != 0) overlapped = true;
        {
          std::scoped_lock lock(outMu);
          for (std::size_t i = 0; i < records.Count(); ++i) {
            const std::string_view line = records.Line(i);
            lines.emplace_back(line);
            const std::size_t at = line.rfind(":");
            int seq = -1;
            std::from_chars(line.data() + at + 1, line.data() + line.size(),
                            seq);
            if (seq >= 0 && seq < kTotal) delivered[seq] = 1;
          }
        }
        // A second writer let in meanwhile would be seen.
        std::this_thread::yield();
        inSink.fetch_sub(1);
      },
      [] { return at(kSec, 0); });
  const auto isDelivered = [&](int seq) {
    std::scoped_lock lock(outMu);
    return delivered[seq] != 0;
  };

  std::mutex orderMu;
  int next = 0;  // guarded by orderMu
  const auto logNext = [&](int thread) {
    std::scoped_lock lock(orderMu);
    const int seq = next++;
    logger.Log(thread < 0 ? Level::Warn : Level::Info,
               std::string(seq % 300, 'p'), {{"thread", thread}, {"seq", seq}});
    return seq;
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kBatchThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int b = 0; b < kBatches; ++b) {
          // Every other batch, as the daemon's loop does, waits for its
          // records at its end; the others may leave them to a writer.
          const bool written = (b + t) % 2 == 0;
          int last = -1;
          {
            LogBatch batch(written ? LogBatch::End::Written
                                   : LogBatch::End::Handed);
            for (int i = 0; i < kPerBatch; ++i) last = logNext(t);
          }
          if (written) {
            EXPECT_TRUE(isDelivered(last)) << "batch ended before its records";
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kAlone; ++i) {
        const int seq = logNext(-1);
        EXPECT_TRUE(isDelivered(seq)) << "Log returned before its record";
      }
    });
  }

  EXPECT_FALSE(overlapped) << "two threads wrote at once";
  std::scoped_lock lock(outMu);
  ASSERT_EQ(static_cast<std::size_t>(kTotal), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t at = lines[i].find(R"("thread":)");
    ASSERT_NE(std::string::npos, at) << lines[i];
    const int thread = std::atoi(lines[i].c_str() + at + 9);
    ASSERT_EQ(lineOf(thread, static_cast<int>(i)), lines[i]);
  }
}

}  // namespace
}  // namespace velt::base
