/*
 * Checks the metrics text and the timing of its writes without a file, a real clock or a record.
 * The callbacks of MetricsRun keep each text, answer with an error the test chose and hand out the
 * waiting figures it set. The tests call the event methods, move time forward through Start and
 * Turn, then look at the kept texts, the number of reads or the captured log.
 */
#include "daemon/metrics.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "base/build_info.h"
#include "testutil/log_capture.h"

namespace velt::daemon {
namespace {

using std::chrono::seconds;
using Clock = Metrics::Clock;
using Waiting = Metrics::Waiting;

// Made-up time: the metrics only ever see the times they are given.
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

// The metrics of a run, their writes kept, the record's answer the test's.
struct MetricsRun {
  // The callbacks hold the address of this object, so it must stay where it is; the deleted copy
  // of Metrics sees to that.
  explicit MetricsRun(Metrics::RecordState state = Metrics::RecordState::Sound)
      : metrics(
            "/run/x/metrics.prom",
            [this](const std::string& text) {
              writes.push_back(text);
              return failWith;
            },
            [this] {
              ++reads;
              return base::Result<Waiting>(waiting);
            },
            state, 1'767'513'000'500'000'000) {}

  std::vector<std::string> writes;
  // Returned from each write after the text was kept, so a failed write still counts in writes.
  base::Error failWith;
  Waiting waiting;
  int reads = 0;
  // Declared last, so that the members its callbacks use are built before it and destroyed after
  // it.
  Metrics metrics;
};

// The value of the series `series` in `text`, as written.
std::string valueOf(const std::string& text, const std::string& series) {
  // The line break in front and the space behind keep the name from matching inside a HELP or TYPE
  // line or as the start of a longer name.
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "absent";
  // Skips the line break, the series and the space: velt_connect_running has 20 characters, so its
  // value starts 22 after at.
  const std::size_t from = at + series.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// Compares the whole file, and so pins names, help texts, the order of families and series, and
// the number format.
TEST(MetricsTest, TextOfASetOfFigures) {
  MetricsRun run(Metrics::RecordState::NewAfterDamage);
  // The times here end in .25, .5 or .75 seconds or in none, which a double holds exactly, so the
  // text shows no stray digits.
  run.waiting = {.Unreachable = 3, .Refused = 1, .Unreadable = 0,
                 .OldestNs = 1'767'512'400'250'000'000};
  Metrics& m = run.metrics;
  // Gives pdf 2 and json 1; the JSON file came after a failure and so counts in two families. The
  // last call's time, 1767513201.75, is the one shown.
  m.Sent(true, 1'767'513'100'000'000'000, false);
  m.Sent(false, 1'767'513'160'000'000'000, true);
  m.Sent(true, 1'767'513'201'750'000'000, false);
  m.AttemptFailed();
  m.AttemptFailed();
  m.Quarantined();
  m.Exchanged(true);
  m.Start(kT0);
  ASSERT_EQ(run.writes.size(), 1u);
  EXPECT_EQ(run.writes[0], R"(# HELP velt_connect_files_sent_total Files delivered (a 2xx answer) since the daemon started, by watched directory.
# TYPE velt_connect_files_sent_total counter
velt_connect_files_sent_total{kind="json"} 1
velt_connect_files_sent_total{kind="pdf"} 2
# HELP velt_connect_files_sent_after_failure_total Files delivered when offered again after they had failed.
# TYPE velt_connect_files_sent_after_failure_total counter
velt_connect_files_sent_after_failure_total 1
# HELP velt_connect_upload_attempts_failed_total Upload attempts that failed, offers of waiting files included.
# TYPE velt_connect_upload_attempts_failed_total counter
velt_connect_upload_attempts_failed_total 2
# HELP velt_connect_files_quarantined_total Files whose attempts all failed and whose copy went to the quarantine directory.
# TYPE velt_connect_files_quarantined_total counter
velt_connect_files_quarantined_total 1
# HELP velt_connect_files_waiting Files of the watched directories not delivered, by why their last attempt failed.
# TYPE velt_connect_files_waiting gauge
velt_connect_files_waiting{cause="refused"} 1
velt_connect_files_waiting{cause="unreachable"} 3
velt_connect_files_waiting{cause="unreadable"} 0
# HELP velt_connect_oldest_waiting_failure_timestamp_seconds When the earliest final failure of a waiting file came (Unix time); 0 when none waits.
# TYPE velt_connect_oldest_waiting_failure_timestamp_seconds gauge
velt_connect_oldest_waiting_failure_timestamp_seconds 1767512400.25
# HELP velt_connect_last_sent_timestamp_seconds When the last file was delivered (Unix time); 0 until the first file of this run.
# TYPE velt_connect_last_sent_timestamp_seconds gauge
velt_connect_last_sent_timestamp_seconds 1767513201.75
# HELP velt_connect_api_reachable 1 while the API is believed to answer, else 0.
# TYPE velt_connect_api_reachable gauge
velt_connect_api_reachable 1
# HELP velt_connect_record_state 1 for the state of the record of deliveries in this run: sound, none (the run has no record) or new_after_damage.
# TYPE velt_connect_record_state gauge
velt_connect_record_state{state="new_after_damage"} 1
velt_connect_record_state{state="none"} 0
velt_connect_record_state{state="sound"} 0
# HELP velt_connect_start_time_seconds When the daemon started (Unix time).
# TYPE velt_connect_start_time_seconds gauge
velt_connect_start_time_seconds 1767513000.5
# HELP velt_connect_running 1 while the daemon runs; 0 once it has stopped.
# TYPE velt_connect_running gauge
velt_connect_running 1
# HELP velt_connect_build_info The daemon's version and processor architecture; always 1.
# TYPE velt_connect_build_info gauge
velt_connect_build_info{architecture=")" +
                              std::string(base::kArch) +
                              R"(",version="development"} 1
)");
}

TEST(MetricsTest, WritesAtMostOnceEveryTenSecondsWhileSomethingChanged) {
  MetricsRun run;
  Metrics& m = run.metrics;
  m.Start(kT0);
  ASSERT_EQ(run.writes.size(), 1u);
  // Nothing changed: no deadline, no write, however late.
  EXPECT_EQ(m.NextDeadline(), std::nullopt);
  m.Turn(kT0 + std::chrono::hours(1));
  EXPECT_EQ(run.writes.size(), 1u);
  // Changes within the ten seconds wait for them.
  m.Sent(true, 1, false);
  // Counted from the write at kT0, not from the change.
  EXPECT_EQ(m.NextDeadline(), kT0 + seconds(10));
  m.Turn(kT0 + seconds(3));
  m.AttemptFailed();
  m.Turn(kT0 + seconds(9));
  EXPECT_EQ(run.writes.size(), 1u);
  // Exactly ten seconds is late enough, and this one write carries both the delivery and the
  // failed attempt.
  m.Turn(kT0 + seconds(10));
  ASSERT_EQ(run.writes.size(), 2u);
  EXPECT_EQ(valueOf(run.writes[1], "velt_connect_upload_attempts_failed_total"),
            "1");
  EXPECT_EQ(m.NextDeadline(), std::nullopt);
  // A change long after the last write is written at once.
  m.Exchanged(true);
  // The last write was at 10 s, so the deadline of 20 s has already passed.
  m.Turn(kT0 + seconds(60));
  ASSERT_EQ(run.writes.size(), 3u);
  // The same belief again is no change.
  m.Exchanged(true);
  EXPECT_EQ(m.NextDeadline(), std::nullopt);
}

TEST(MetricsTest, WaitingIsReadFromTheRecordOnlyWhenItChanged) {
  MetricsRun run;
  Metrics& m = run.metrics;
  run.waiting = {.Unreachable = 2, .OldestNs = 5'000'000'000};
  m.Start(kT0);
  EXPECT_EQ(run.reads, 1);
  EXPECT_EQ(valueOf(run.writes[0], "velt_connect_files_waiting{cause=\"unreachable\"}"), "2");
  // A change, but not of the record: the write at 10 s goes out with the waiting figures of the
  // first read.
  m.AttemptFailed();
  m.Turn(kT0 + seconds(10));
  EXPECT_EQ(run.reads, 1);
  // Without RecordChanged this new answer would go unseen. With it, the third write shows 2 turned
  // to 0, and the missing OldestNs as 0.
  run.waiting = {};
  m.RecordChanged();
  m.Turn(kT0 + seconds(20));
  EXPECT_EQ(run.reads, 2);
  EXPECT_EQ(valueOf(run.writes[2], "velt_connect_files_waiting{cause=\"unreachable\"}"), "0");
  EXPECT_EQ(valueOf(run.writes[2], "velt_connect_oldest_waiting_failure_timestamp_seconds"), "0");
}

// No time passes and nothing changes after Start, so the second text comes from Stop alone.
TEST(MetricsTest, TheStopWritesThatTheDaemonNoLongerRuns) {
  MetricsRun run;
  run.metrics.Start(kT0);
  run.metrics.Stop();  // however soon after the last write
  ASSERT_EQ(run.writes.size(), 2u);
  EXPECT_EQ(valueOf(run.writes[0], "velt_connect_running"), "1");
  EXPECT_EQ(valueOf(run.writes[1], "velt_connect_running"), "0");
}

TEST(MetricsTest, AFailedWriteCostsOneWarnPerRun) {
  testutil::LogCapture log;
  MetricsRun run;
  run.failWith = base::Error::New("rename /run/x/metrics.prom: read-only file system");
  Metrics& m = run.metrics;
  m.Start(kT0);
  // Turn needs a change before it writes; Stop below needs none.
  m.Sent(true, 1, false);
  m.Turn(kT0 + seconds(10));
  m.Stop();
  EXPECT_EQ(run.writes.size(), 3u);  // each tried
  // Three failures, one record: the first sets warned, which silences the two after it.
  EXPECT_EQ(log.Records(),
            std::vector<std::string>{
                R"({"level":"WARN","msg":"Failed to write metrics file","path":"/run/x/metrics.prom","error":"rename /run/x/metrics.prom: read-only file system"})"});
}

}  // namespace
}  // namespace velt::daemon
