/*
 * Times uploads of one large file by the daemon and by curl in turn and boils the runs down to
 * table cells. RunBigFile makes the source, keeps one receiver for the whole series and calls
 * daemonRun, then curlRun, each adding its cells to the shared Runs. File names carry the run
 * number, by which WaitForFile picks out the right arrival. Figures travel as printed text, with
 * "none" for a missing one, and median, best and ratio parse them again.
 */
#include "bench/big_file_run.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/file_writes.h"
#include "bench/received_files.h"
#include "bench/text_table.h"
#include "testutil/child.h"
#include "testutil/log_records.h"
#include "testutil/process_stats.h"

namespace velt::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Has to stay equal to kCurlStartsAfter: curl sits out the same 2 s, so one subtraction serves
// both sides.
constexpr long long kDebounceUs = 2'000'000;
constexpr seconds kArrivalLimit{120};
constexpr milliseconds kLogAnswer{200};  // lets the daemon log the answer
constexpr seconds kCurlStartsAfter{2};
constexpr seconds kCurlLimit{180};

long long microsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

void raw(const std::string& text) { std::printf("  raw: %s\n", text.c_str()); }

// Seconds after the debounce from the end of the write to the arrival.
std::string afterDebounce(Clock::time_point writeEnd,
                          const std::optional<Arrival>& got) {
  if (!got) return "none";
  // An arrival 2,350,000 µs after the write's end leaves 350,000 µs.
  return UsToS(microsBetween(writeEnd, got->At) - kDebounceUs);
}

std::vector<double> numbers(const std::vector<std::string>& cells) {
  std::vector<double> out;
  for (const std::string& c : cells) {
    if (c != "none") out.push_back(std::strtod(c.c_str(), nullptr));
  }
  // Sorted because median picks the two middle values by index.
  std::sort(out.begin(), out.end());
  return out;
}

std::string formatted(const char* format, double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// The middle figure as it was printed, or the mean of the two middle ones.
std::string median(const std::vector<std::string>& cells) {
  std::vector<std::string> kept;
  for (const std::string& c : cells) {
    if (c != "none") kept.push_back(c);
  }
  if (kept.empty()) return "none";
  // Compares values, not text, since as text "10.5" would come before "9.2".
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::strtod(a.c_str(), nullptr) < std::strtod(b.c_str(), nullptr);
  });
  const std::size_t n = kept.size();
  if (n % 2 == 1) return kept[n / 2];
  const std::vector<double> v = numbers(kept);
  // Of four cells, v[1] and v[2] are averaged: 0.300 and 0.400 give "0.350". The mean has three
  // decimals whatever the cells had, so 120 and 131 give "125.500".
  return formatted("%.3f", (v[n / 2 - 1] + v[n / 2]) / 2);
}

std::string best(const std::vector<std::string>& cells) {
  std::string out;
  double min = 0;
  for (const std::string& c : cells) {
    if (c == "none") continue;
    const double v = std::strtod(c.c_str(), nullptr);
    // An empty `out` means no figure was seen yet, so `min` does not count until then. The strict
    // comparison keeps the earlier of two equal cells.
    if (out.empty() || v < min) {
      out = c;
      min = v;
    }
  }
  return out;
}

// `over` / `under`, two figures as printed.
std::string ratio(const std::string& over, const std::string& under) {
  const double o = std::strtod(over.c_str(), nullptr);
  const double u = std::strtod(under.c_str(), nullptr);
  // strtod reads "none" as 0, so a missing figure on either side ends as "n/a", and nothing is
  // divided by zero.
  return o > 0 && u > 0 ? formatted("%.2f", o / u) : "n/a";
}

std::string joined(const std::vector<std::string>& cells) {
  std::string out;
  for (const std::string& c : cells) out += (out.empty() ? "" : " ") + c;
  return out;
}

// The CPU time (user and system, in µs) of the children this process has
// waited for so far.
long long waitedChildrenCpuUs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  const auto us = [](const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_usec;
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

// One cell per run in each vector, in run order, so the same index in Curl and Daemon belongs to
// the same run.
struct Runs {
  std::vector<std::string> Curl, Daemon, DaemonLog, Hwm;
  std::vector<std::string> DaemonCpuMs, CurlCpuMs;
};

// One daemon run; false when the daemon did not start.
bool daemonRun(const BenchSetup& setup, const std::string& g, int r,
               const std::string& src, const ReceivedFiles& received,
               Runs& runs) {
  // A new process for each run confines the peak memory read below to this run's upload.
  BenchDaemon daemon(setup, BenchConfig(received.Url(), g));
  if (!daemon.Started()) return false;
  const std::string name = "big" + std::to_string(r) + ".pdf";
  const long long cpu0 = testutil::CpuTicks(daemon.Pid());
  const Clock::time_point w0 = Clock::now();
  CopyInBlocks(src, g + "/pdfs/" + name);
  const Clock::time_point tEnd = Clock::now();
  const std::optional<Arrival> got = received.WaitForFile(name, kArrivalLimit);
  // Read as soon as the wait ends, so that the daemon's work during the pause below is not
  // counted.
  const long long cpu1 = testutil::CpuTicks(daemon.Pid());
  std::this_thread::sleep_for(kLogAnswer);
  // Read before Stop(), because /proc has no entry for a process that is gone.
  const std::string hwm =
      std::to_string(testutil::StatsOf(daemon.Pid()).HwmKib);
  daemon.Stop();
  const std::vector<std::string> lines = daemon.Lines();
  SaveLines(g + "/daemon" + std::to_string(r) + ".log", lines);
  const std::vector<testutil::LogRecord> log = testutil::ParseRecords(lines);

  // An upload that never came gives "none" and the run still counts; only a daemon that did not
  // start ends the series.
  runs.Daemon.push_back(afterDebounce(tEnd, got));
  const auto fired = testutil::FirstTimeNs(log, "Debouncer: event triggered");
  const auto sent = testutil::FirstTimeNs(log, "File sent successfully");
  // Both times come from the daemon's log, after its debounce, so nothing is subtracted here. Each
  // is cut to whole microseconds first: 5,000,999 ns and 7,000,001 ns give 7000 - 5000 = 2000 µs.
  runs.DaemonLog.push_back(fired && sent ? UsToS(*sent / 1000 - *fired / 1000)
                                         : "none");
  runs.Hwm.push_back(hwm);
  // At 100 ticks a second this figure moves in steps of 10 ms: 37 ticks are 370 ms.
  runs.DaemonCpuMs.push_back(
      // A daemon just started may have used no tick yet; after the
      // upload, 0 means its /proc could not be read.
      got && cpu1 > 0 ? TicksToMs(cpu1 - cpu0, setup.ClockTicks) : "none");
  raw("large daemon run=" + std::to_string(r) +
      " write_s=" + UsToS(microsBetween(w0, tEnd)) +
      " write_end_to_received_minus_2s=" + runs.Daemon.back() +
      " log_triggered_to_sent_s=" + runs.DaemonLog.back() +
      " cpu_ms=" + runs.DaemonCpuMs.back() +
      " vmhwm_kib=" + hwm + " attempt_failed=" +
      std::to_string(testutil::CountMessage(log, "Upload attempt failed")) +
      " received=\"" + (got ? got->Line : "") + "\"");
  // The copy is as large as the source, so it goes before the next one is written; an error here
  // does not touch the figures already taken.
  std::error_code ec;
  std::filesystem::remove(g + "/pdfs/" + name, ec);
  return true;
}

// One curl -F run, timed the same way.
void curlRun(const std::string& g, int r, const std::string& src,
             const ReceivedFiles& received, Runs& runs) {
  const std::string name = "curl-big" + std::to_string(r) + ".pdf";
  // Lies outside the two watched directories, so that no daemon takes it for a file to send.
  const std::string copy = g + "/" + name;
  CopyInBlocks(src, copy);
  const Clock::time_point tEnd = Clock::now();
  std::this_thread::sleep_for(kCurlStartsAfter);
  // curl is the only child waited for between the two readings.
  const long long cpu0 = waitedChildrenCpuUs();
  testutil::Child curl({"curl", "-sS", "-o", "/dev/null", "-F", "file=@" + copy,
                        received.Url() + "/api"});
  const bool started = curl.Ok();
  const std::optional<Arrival> got = received.WaitForFile(name, kArrivalLimit);
  // Must come before the second CPU reading: the system adds a child's time to RUSAGE_CHILDREN
  // only once it has been waited for.
  const int status = curl.Wait(kCurlLimit);
  // WEXITSTATUS has a meaning only after a normal exit, so a curl ended by a signal counts as
  // failed.
  const bool ok = started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) std::fprintf(stderr, "curl run %d failed\n", r);
  runs.Curl.push_back(afterDebounce(tEnd, got));
  // Adding 500 rounds to the nearest millisecond: 1,499 µs give 1 and 1,500 µs give 2.
  runs.CurlCpuMs.push_back(
      ok ? std::to_string((waitedChildrenCpuUs() - cpu0 + 500) / 1000)
         : "none");
  raw("large curl run=" + std::to_string(r) +
      " write_end_to_received_minus_2s=" + runs.Curl.back() +
      " cpu_ms=" + runs.CurlCpuMs.back() + " received=\"" +
      (got ? got->Line : "") + "\"");
  std::error_code ec;
  std::filesystem::remove(copy, ec);
}

}  // namespace

std::optional<BigFileFigures> RunBigFile(const BenchSetup& setup, long mib,
                                         bool sparse, int runs) {
  std::printf("\n== Large file: %ld MiB\n", mib);
  const std::string g = setup.Work + "/big";
  std::filesystem::create_directories(g + "/pdfs");
  std::filesystem::create_directories(g + "/jsons");
  const std::string src = g + "/source.bin";
  BigFileFigures f;
  f.Kind = sparse ? "sparse (truncate), copied in with dd bs=1M"
                  : "random data (dd from /dev/urandom once), copied in with "
                    "dd bs=1M";
  // Synced before any run, so that its write-back does not slow the first.
  if (!MakeSource(src, static_cast<std::size_t>(mib), sparse)) {
    std::fprintf(stderr, "cannot write %s\n", src.c_str());
    return std::nullopt;
  }
  std::printf("source: %s\n", f.Kind.c_str());
  std::fflush(stdout);
  struct stat st {};
  // Taken now because the source is deleted before the summary line prints its size.
  stat(src.c_str(), &st);

  Runs all;
  {
    // Lives for all runs and ends with this block, so its arrivals are saved inside it.
    ReceivedFiles received;
    if (!received.Ok()) {
      std::fputs("receiver did not start\n", stderr);
      return std::nullopt;
    }
    for (int r = 1; r <= runs; ++r) {
      // The daemon has been stopped by the time curlRun starts, so the two do not compete for the
      // machine. Taking turns also spreads a slow change in load over both.
      if (!daemonRun(setup, g, r, src, received, all)) return std::nullopt;
      curlRun(g, r, src, received, all);
      std::fflush(stdout);
    }
    std::vector<std::string> lines;
    for (const Arrival& a : received.Arrivals()) lines.push_back(a.Line);
    SaveLines(g + "/receiver.out", lines);
  }
  std::error_code ec;
  std::filesystem::remove(src, ec);

  f.Curl = median(all.Curl);
  f.Daemon = median(all.Daemon);
  f.DaemonLog = median(all.DaemonLog);
  long hwm = 0;
  // The largest run is kept, not the median, as the figure is a peak.
  for (const std::string& h : all.Hwm)
    hwm = std::max(hwm, std::atol(h.c_str()));
  f.HwmMib = KibToMib(hwm);
  f.Ratio = ratio(f.Curl, f.Daemon);
  f.RatioLog = ratio(f.Curl, f.DaemonLog);
  f.CurlBest = best(all.Curl);
  f.DaemonBest = best(all.Daemon);
  f.DaemonLogBest = best(all.DaemonLog);
  f.DaemonCpuMs = median(all.DaemonCpuMs);
  f.CurlCpuMs = median(all.CurlCpuMs);
  // The other way round from the time ratios: above 1 here means the daemon used more CPU than
  // curl, while above 1 in Ratio means the daemon was faster.
  f.CpuRatio = ratio(f.DaemonCpuMs, f.CurlCpuMs);
  raw("large bytes=" + std::to_string(st.st_size) + " curl_s=[" +
      joined(all.Curl) + "] daemon_s_after_debounce=[" + joined(all.Daemon) +
      "] daemon_log_s=[" + joined(all.DaemonLog) + "] vmhwm_kib=[" +
      joined(all.Hwm) + "] daemon_cpu_ms=[" + joined(all.DaemonCpuMs) +
      "] curl_cpu_ms=[" + joined(all.CurlCpuMs) + "]");
  return f;
}

}  // namespace velt::bench
