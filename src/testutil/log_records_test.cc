/*
 * Checks the log reader from both ends: one test captures a line that base::Logger really writes,
 * under a fixed clock, and parses it back, so writer and reader must agree on the format. The
 * others feed handwritten lines and times, mostly as tables in which each row runs under
 * SCOPED_TRACE so that a failure names its input. The last parses a small run once and puts the
 * finders to work on it.
 */
#include "testutil/log_records.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "gtest/gtest.h"
#include "testutil/outcome.h"

namespace velt::testutil {
namespace {

constexpr std::int64_t kSec = 1797363067;  // 2026-12-15T19:31:07Z

TEST(LogRecordsTest, ReadsWhatTheLoggerWrites) {
  std::vector<std::string> lines;
  base::Logger logger(
      [&](base::Level, std::string_view line) {
        lines.emplace_back(line.substr(0, line.size() - 1));  // no line feed
      },
      [] {
        std::timespec t{};
        t.tv_sec = kSec;
        // All nine digits are in use, so a fraction cut short on writing or reading changes the
        // TimeNs expected below.
        t.tv_nsec = 123456789;
        return t;
      });
  logger.Warn("Upload attempt failed",
              {{"file", "/a \"b\".pdf"}, {"attempt", 2}, {"error", "x"}});
  // ASSERT, not EXPECT: it leaves the test on failure, before lines[0] is read from an empty
  // vector.
  ASSERT_EQ(1u, lines.size());
  base::Result<LogRecord> r = ParseRecord(lines[0]);
  ASSERT_TRUE(Succeeded(r));
  EXPECT_EQ(lines[0], r->Line);
  EXPECT_EQ("WARN", r->Level);
  EXPECT_EQ("Upload attempt failed", r->Msg);
  ASSERT_EQ(3u, r->Attrs.size());
  EXPECT_EQ("file", r->Attrs[0].first);
  // The quotes come back without the escapes JSON needs for them in the line.
  EXPECT_EQ("/a \"b\".pdf", r->Attr("file")->Text);
  EXPECT_EQ(2, r->IntAttr("attempt"));
  EXPECT_EQ(std::nullopt, r->IntAttr("error"));  // a string
  EXPECT_EQ(std::nullopt, r->IntAttr("missing"));
  EXPECT_EQ(nullptr, r->Attr("missing"));
  // Whatever the local time zone, the offset takes it back to UTC.
  EXPECT_EQ(kSec * 1'000'000'000 + 123456789, r->TimeNs());
}

TEST(LogRecordsTest, LinesThatAreNoRecord) {
  // In turn: empty, not JSON, not an object, msg missing, members out of order, msg not a string,
  // text after the object.
  const char* const kLines[] = {
      "",
      "not json",
      "[1,2]",
      R"({"time":"t","level":"INFO"})",
      R"({"level":"INFO","time":"t","msg":"m"})",
      R"({"time":"t","level":"INFO","msg":3})",
      R"({"time":"t","level":"INFO","msg":"m"} x)",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(Failed(ParseRecord(line)));
  }
}

TEST(LogRecordsTest, TimeNs) {
  struct Case {
    const char* time;
    std::optional<std::int64_t> want;
  };
  constexpr std::int64_t kNs = kSec * 1'000'000'000;
  // An offset is subtracted: 20:31:07 at +01:00 and 14:01:07 at -05:30 are both 19:31:07Z. A short
  // fraction counts from the left, so .12 is 120,000,000 ns. Before the epoch, second -1 plus
  // 999,999,999 ns gives -1.
  const Case kCases[] = {
      {"2026-12-15T19:31:07Z", kNs},
      {"2026-12-15T19:31:07.5Z", kNs + 500'000'000},
      {"2026-12-15T19:31:07.000000001Z", kNs + 1},
      {"2026-12-15T20:31:07.12+01:00", kNs + 120'000'000},
      {"2026-12-15T14:01:07-05:30", kNs},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2026-12-15T19:31:07", std::nullopt},
      {"2026-12-15T19:31:07.Z", std::nullopt},
      {"2026-12-15T19:31:07.0000000001Z", std::nullopt},
      {"2026-02-30T19:31:07Z", std::nullopt},
      {"2026-12-15 19:31:07Z", std::nullopt},
      {"2026-12-15T19:31:07+0100", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.time);
    LogRecord r;
    r.Time = c.time;
    EXPECT_EQ(c.want, r.TimeNs());
  }
}

TEST(LogRecordsTest, Finders) {
  const std::vector<std::string> lines = {
      R"({"time":"2026-12-15T19:31:07Z","level":"INFO","msg":"a","count":1})",
      "a line of standard error",
      R"({"time":"2026-12-15T19:31:08Z","level":"WARN","msg":"b"})",
      R"({"time":"2026-12-15T19:31:09Z","level":"INFO","msg":"a","count":2})",
  };
  const std::vector<LogRecord> records = ParseRecords(lines);
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "a"}), Messages(records));
  EXPECT_EQ(2, CountMessage(records, "a"));
  EXPECT_EQ(0, CountMessage(records, "c"));
  EXPECT_EQ(2, CountLevel(records, "INFO"));
  EXPECT_EQ(1, CountLevel(records, "WARN"));
  const std::vector<LogRecord> a = WithMessage(records, "a");
  ASSERT_EQ(2u, a.size());
  // The second line is no record, so from there on indexes differ by one: lines[3] is records[2].
  EXPECT_EQ(lines[3], a[1].Line);
  // Compares addresses: a pointer to a copy would fail.
  EXPECT_EQ(&records[1], FirstWithMessage(records, "b"));
  EXPECT_EQ(nullptr, FirstWithMessage(records, "c"));
  EXPECT_EQ(1, FirstIntAttr(records, "a", "count"));
  // Record b exists but has no count; c below has no record at all.
  EXPECT_EQ(std::nullopt, FirstIntAttr(records, "b", "count"));
  EXPECT_EQ(std::nullopt, FirstIntAttr(records, "c", "count"));
  EXPECT_EQ(kSec * 1'000'000'000 + 1'000'000'000, FirstTimeNs(records, "b"));
  EXPECT_EQ(std::nullopt, FirstTimeNs(records, "c"));
  EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", LogText({lines[0], lines[1]}));
}

}  // namespace
}  // namespace velt::testutil
