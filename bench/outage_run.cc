/*
 * Times a daemon's start over files that wait for the API and, for comparison, over the same files
 * recorded as delivered. RunOutage writes the files, has them recorded, runs the baseline, then
 * adds quarantine copies and makes the rows failed, runs the waiting start and formats the cells;
 * the idle comparison comes last. The steps share one sandbox, whose state.db hands the record
 * from step to step, so their order is fixed. They also share one receiver, whose counts only
 * grow, so each run works with the difference from its own beginning. A failed preparation or
 * start ends the run without figures.
 */
#include "bench/outage_run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bench/aged_files.h"
#include "bench/file_writes.h"
#include "bench/peak_sampler.h"
#include "bench/received_files.h"
#include "bench/text_table.h"
#include "bench/waiting_record.h"
#include "testutil/epoch_ns.h"
#include "testutil/file_contents.h"
#include "testutil/log_records.h"
#include "testutil/process_stats.h"
#include "testutil/sandbox.h"

namespace velt::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr std::size_t kFileBytes = 1024;
// Far above what a start over the default 100,000 files should take.
constexpr std::chrono::seconds kStartLimit{120};
// Longer than the 2 s debounce: a file taken for changed is sent by then,
// and a file sent twice has come twice.
constexpr std::chrono::seconds kQuiet{4};
// Well past the 5 minutes after which a waiting file is offered again.
constexpr std::chrono::minutes kFailedAgo{10};
constexpr std::chrono::milliseconds kPoll{50};

constexpr char kSentAgain[] = "Sent a file that had failed";
constexpr char kCopyRemoved[] = "Removed quarantine copy of a file sent later";

void raw(const std::string& text) { std::printf("  raw: %s\n", text.c_str()); }

long long usBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<microseconds>(to - from).count();
}

// How long the round may take: a minute, and 5 ms a file, far above the
// pace of a burst.
Clock::duration roundLimit(long files) {
  // For 100,000 files 60 + 500 = 560 s, which with kQuiet stays within the 10 minutes a
  // PeakSampler runs at most.
  return std::chrono::minutes(1) + std::chrono::milliseconds(5) * files;
}

std::string baseName(const std::string& path) {
  // Without a slash, rfind gives npos, and npos + 1 is 0: the whole path is kept.
  return path.substr(path.rfind('/') + 1);
}

// The baseline: a start over the files as the first daemon recorded them,
// left kQuiet.
struct BaselineRun {
  microseconds StartTook{0};
  // A -1 stands for no reading; the raw line prints it as it is, while the cells show 0.
  long HwmKib = -1, HwmAtStartKib = -1, RssKib = 0;  // RssKib: sampled peak
  long Requests = 0;
  RecordSize Record;  // before the start
};

std::optional<BaselineRun> runBaseline(const BenchSetup& setup,
                                       const std::string& dir,
                                       const ReceivedFiles& received) {
  // The receiver is shared with the other starts, so only the growth from here on is this run's.
  const long before = received.ApiPosts();
  BaselineRun r;
  r.Record = RecordSizeOf(setup);
  BenchDaemon daemon(setup, BenchConfig(received.Url(), dir), kStartLimit);
  if (!daemon.Started()) return std::nullopt;
  r.StartTook = daemon.StartTook();
  // VmHWM does not fall when memory is freed, so this reading, taken before the quiet time,
  // separates the start's own peak from what follows.
  r.HwmAtStartKib = testutil::StatsOf(daemon.Pid()).HwmKib;
  PeakSampler peaks(daemon.Pid());
  std::this_thread::sleep_for(kQuiet);
  // /proc has these figures only while the process lives, so they are read before Stop.
  r.HwmKib = testutil::StatsOf(daemon.Pid()).HwmKib;
  r.RssKib = std::get<1>(peaks.Finish());
  daemon.Stop();
  r.Requests = received.ApiPosts() - before;
  SaveLines(dir + "/baseline.log", daemon.Lines());
  raw("outage baseline start_s=" + UsToS(r.StartTook.count()) +
      " vmhwm_kib=" + std::to_string(r.HwmKib) +
      " vmhwm_at_watching_kib=" + std::to_string(r.HwmAtStartKib) +
      " max_sampled_vmrss_kib=" + std::to_string(r.RssKib) +
      " requests=" + std::to_string(r.Requests) + " record_after=\"" +
      RecordText(RecordSizeOf(setup)) + "\"");
  return r;
}

// What the start over the waiting files did.
struct WaitingRun {
  microseconds StartTook{0};
  // Taken just before the daemon is created, on the clock of Arrival::At; the times of the probe
  // and the round count from here.
  Clock::time_point Forked;
  std::vector<Arrival> Arrivals;  // after the start
  long HwmKib = -1, HwmAtStartKib = -1, RssKib = 0, Threads = 0;
  RecordSize Record;  // before the start
  long long CpuTicks = 0;
  std::vector<testutil::LogRecord> Log;
};

// Starts the daemon over the waiting files, waits until `files` requests
// came (or the round's limit passed) and kQuiet more, stops it.
std::optional<WaitingRun> runWaiting(const BenchSetup& setup,
                                     const std::string& dir,
                                     const ReceivedFiles& received,
                                     long files) {
  // An index into Arrivals, which holds every request and not only those to the API; a count from
  // ApiPosts might not fit.
  const std::size_t before = received.Arrivals().size();
  WaitingRun r;
  r.Record = RecordSizeOf(setup);
  r.Forked = Clock::now();
  BenchDaemon daemon(setup, BenchConfig(received.Url(), dir), kStartLimit);
  if (!daemon.Started()) return std::nullopt;
  r.StartTook = daemon.StartTook();
  r.HwmAtStartKib = testutil::StatsOf(daemon.Pid()).HwmKib;
  PeakSampler peaks(daemon.Pid());
  const long target = received.ApiPosts() + files;
  const Clock::time_point limit = Clock::now() + roundLimit(files);
  // Lost files make this run to the limit, and repeated ones can end it early; either way the run
  // goes on and perFile tells them apart.
  while (received.ApiPosts() < target && Clock::now() < limit)
    std::this_thread::sleep_for(kPoll);
  std::this_thread::sleep_for(kQuiet);
  r.HwmKib = testutil::StatsOf(daemon.Pid()).HwmKib;
  r.CpuTicks = testutil::CpuTicks(daemon.Pid());
  std::tie(r.Threads, r.RssKib, std::ignore) = peaks.Finish();
  daemon.Stop();
  std::vector<Arrival> all = received.Arrivals();
  // Drops the requests of the earlier starts, so that index 0 is the first one of this start.
  r.Arrivals.assign(all.begin() + static_cast<std::ptrdiff_t>(before),
                    all.end());
  const std::vector<std::string> lines = daemon.Lines();
  SaveLines(dir + "/waiting.log", lines);
  r.Log = testutil::ParseRecords(lines);
  return r;
}

// The requests per file: how many of `paths` came, came not at all, came
// more than once (the extra requests), and requests of no such file.
struct PerFile {
  // Received counts every API request, so it equals paths - Lost + Dupes + Other. For files a, b,
  // c and requests a, a, x: 2 lost, 1 repeated, 1 other, and 3 - 2 + 1 + 1 = 3 received.
  long Received = 0, Lost = 0, Dupes = 0, Other = 0;
};

PerFile perFile(const std::vector<std::string>& paths,
                const std::vector<Arrival>& arrivals) {
  std::unordered_map<std::string, long> count;
  count.reserve(paths.size());
  // Entered with 0 up front, so that a file never sent is found as lost and an unknown name is
  // told apart. Matching is by base name, so names must differ across /pdfs and /jsons.
  for (const std::string& path : paths) count[baseName(path)] = 0;
  PerFile f;
  for (const Arrival& a : arrivals) {
    if (!a.ApiPost) continue;
    ++f.Received;
    auto it = count.find(a.FileName);
    if (it == count.end()) {
      ++f.Other;
      continue;
    }
    // Before the increment: the first request of a file adds 0 and each later one 1, so three
    // requests make 2 repeats.
    f.Dupes += it->second > 0;
    ++it->second;
  }
  for (const auto& [name, n] : count) f.Lost += n == 0;
  return f;
}

// "first -> last" of the records `msg` by the log's times, in seconds after
// its "Starting" record; "none" without them.
std::string byLog(const std::vector<testutil::LogRecord>& log,
                  const char* msg) {
  const auto started =
      testutil::FirstTimeNs(log, "Starting velt-connect daemon");
  const std::vector<testutil::LogRecord> found =
      testutil::WithMessage(log, msg);
  if (!started || found.empty()) return "none";
  const auto last = found.back().TimeNs();
  const auto first = found.front().TimeNs();
  if (!first || !last) return "none";
  return UsToS((*first - *started) / 1000) + " -> " +
         UsToS((*last - *started) / 1000);
}

// The cells of the start over the waiting files.
void formatWaiting(const WaitingRun& w, const std::vector<std::string>& paths,
                   long ticksPerSecond, OutageFigures& f) {
  const PerFile p = perFile(paths, w.Arrivals);
  const auto at = [&](std::size_t i) {
    return i < w.Arrivals.size() ? UsToS(usBetween(w.Forked, w.Arrivals[i].At))
                                 : std::string("none");
  };
  f.Start = UsToS(w.StartTook.count());
  // Nothing marks a request as the probe: arrival 0 is taken for it and arrival 1 for the round's
  // first, which relies on the probe going out ahead of the round.
  f.Probe = at(0);
  f.RoundFirst = at(1);
  // Two views of the end: the last arrival at the receiver, then the first and last log record of
  // a file sent again.
  f.RoundLast =
      (w.Arrivals.empty() ? std::string("none") : at(w.Arrivals.size() - 1)) +
      "; " + byLog(w.Log, kSentAgain);
  // The round's requests, from the probe's on.
  const long long roundUs =
      w.Arrivals.size() > 1 ? usBetween(w.Arrivals[0].At, w.Arrivals.back().At)
                            : 0;
  // n arrivals span n - 1 intervals: 1001 arrivals over 2,000,000 us give 1000 * 1e6 / 2,000,000 =
  // 500 a second. A single arrival or no measurable time gives "n/a".
  f.Pace = roundUs > 0 ? std::to_string(static_cast<long long>(
                             (w.Arrivals.size() - 1) * 1e6 / roundUs))
                       : "n/a";
  f.Received =
      std::to_string(p.Received) + " of " + std::to_string(paths.size()) +
      (p.Other > 0 ? " (" + std::to_string(p.Other) + " of no such file)" : "");
  f.Lost = std::to_string(p.Lost);
  f.Dupes = std::to_string(p.Dupes);
  f.SentLogged = std::to_string(testutil::CountMessage(w.Log, kSentAgain));
  f.CopiesRemoved = std::to_string(testutil::CountMessage(w.Log, kCopyRemoved));
  f.Warnings = std::to_string(testutil::CountLevel(w.Log, "WARN"));
  f.HwmMib = KibToMib(std::max(0L, w.HwmKib));
  f.HwmAtStartMib = KibToMib(std::max(0L, w.HwmAtStartKib));
  f.RssMib = KibToMib(w.RssKib);
  f.Record = RecordText(w.Record);
  f.Threads = std::to_string(w.Threads);
  f.CpuMs = TicksToMs(w.CpuTicks, ticksPerSecond);
  raw("outage waiting start_s=" + f.Start + " probe_s=" + f.Probe +
      " round_first_s=" + f.RoundFirst + " round_last_s=\"" + f.RoundLast +
      "\" files_a_second=" + f.Pace +
      " requests=" + std::to_string(p.Received) + " lost=" + f.Lost +
      " dupes=" + f.Dupes + " other=" + std::to_string(p.Other) +
      " sent_again_logged=" + f.SentLogged +
      " copies_removed=" + f.CopiesRemoved + " warn=" + f.Warnings +
      " vmhwm_kib=" + std::to_string(w.HwmKib) +
      " vmhwm_at_watching_kib=" + std::to_string(w.HwmAtStartKib) +
      " max_sampled_vmrss_kib=" + std::to_string(w.RssKib) +
      " peak_threads=" + f.Threads + " cpu_ms=" + f.CpuMs);
}

}  // namespace

std::optional<OutageFigures> RunOutage(const BenchSetup& setup, long files) {
  std::printf("\n== Outage: %ld files of %zu bytes waiting for the API\n",
              files, kFileBytes);
  std::fflush(stdout);
  const std::string d = setup.Work + "/outage";
  for (const char* sub : {"/pdfs", "/jsons", "/quarantine"})
    std::filesystem::create_directories(d + sub);
  const testutil::Sandbox own;
  BenchSetup mine = setup;
  // Only a pointer is held, so own must outlive every daemon started with mine.
  mine.Sandbox = &own;
  const std::vector<std::string> paths = PdfAndJsonPaths(d, files, "w");
  const std::string content = RandomBytes(kFileBytes);
  const Clock::time_point w0 = Clock::now();
  if (!WriteAgedFiles(paths, content)) return std::nullopt;
  const long long writeUs = usBetween(w0, Clock::now());
  ReceivedFiles received;
  if (!received.Ok()) {
    std::fputs("receiver did not start\n", stderr);
    return std::nullopt;
  }
  // The baseline needs the files recorded and not yet failed, so it runs between this call and
  // MakeWaiting.
  const std::optional<long> present = RecordAsPresent(mine, d, received.Url());
  if (!present) return std::nullopt;
  raw("outage first start recorded_present=" + std::to_string(*present) +
      " of " + std::to_string(files));
  const std::optional<BaselineRun> baseline = runBaseline(mine, d, received);
  if (!baseline) return std::nullopt;

  const Clock::time_point c0 = Clock::now();
  const std::optional<std::vector<QuarantineCopy>> copies =
      WriteQuarantineCopies(paths, d + "/quarantine", content);
  if (!copies) return std::nullopt;
  const std::int64_t failedAt =
      testutil::NowNs() -
      std::chrono::duration_cast<std::chrono::nanoseconds>(kFailedAgo).count();
  // The baseline's daemon has been stopped by now and the next is not yet started, so no daemon of
  // this run has state.db open while the rows change.
  const base::Result<long> waiting =
      MakeWaiting(own.StateDir() + "/state.db", failedAt, *copies);
  if (!waiting) {
    std::fprintf(stderr, "cannot make the files wait: %s\n",
                 waiting.error().Text().c_str());
    return std::nullopt;
  }
  const long long copyUs = usBetween(c0, Clock::now());
  raw("outage files_written_synced_and_aged_s=" + UsToS(writeUs) +
      " copies_and_rows_s=" + UsToS(copyUs) +
      " rows_waiting=" + std::to_string(*waiting) + " record=\"" +
      RecordText(RecordSizeOf(mine)) + "\"");

  const std::optional<WaitingRun> run = runWaiting(mine, d, received, files);
  if (!run) return std::nullopt;
  OutageFigures f;
  f.Prepared =
      UsToS(writeUs) + "; " + UsToS(copyUs) + "; " + std::to_string(*waiting);
  formatWaiting(*run, paths, setup.ClockTicks, f);
  f.BaselineStart = UsToS(baseline->StartTook.count());
  f.BaselineRequests = std::to_string(baseline->Requests);
  f.BaselineHwmMib = KibToMib(std::max(0L, baseline->HwmKib));
  f.BaselineHwmAtStartMib = KibToMib(std::max(0L, baseline->HwmAtStartKib));
  f.BaselineRssMib = KibToMib(baseline->RssKib);
  f.BaselineRecord = RecordText(baseline->Record);
  const long raise = run->HwmKib - baseline->HwmKib;
  f.HwmRaiseMib = (raise >= 0 ? "+" : "") + KibToMib(raise);
  // Counted after the stop, when the daemon makes no more changes. A failed count goes into the
  // cell as "?" with its text and does not end the run.
  const base::Result<long> left = CountFailedRows(own.StateDir() + "/state.db");
  f.LeftWaiting =
      (left ? std::to_string(*left) : "? (" + left.error().Text() + ")") +
      "; " + std::to_string(testutil::Entries(d + "/quarantine").size());
  raw("outage after the stop failed_rows_and_copies_left=\"" + f.LeftWaiting +
      "\"");

  // With an error code, a failed removal throws nothing. The logs saved in the directory itself
  // stay.
  std::error_code ec;
  for (const char* sub : {"/pdfs", "/jsons", "/quarantine"})
    std::filesystem::remove_all(d + sub, ec);
  // Gets setup, not mine: the idle part makes sandboxes of its own. When it fails, the outage
  // cells are dropped too, though their raw lines are already printed.
  const std::optional<OutageIdleFigures> idle = RunOutageIdle(setup);
  if (!idle) return std::nullopt;
  f.Idle = *idle;
  return f;
}

}  // namespace velt::bench
