/*
 * Compares what an idle daemon costs with and without waiting files by running one of each at the
 * same time. RunOutageIdle fills two Sides; prepare writes and records the files of both and turns
 * one side's rows into failed ones; watchBoth starts both daemons and reads their counters at the
 * two ends of the window. Probes are counted from the daemons' logs within the same bounds, and
 * format turns both Watched into table cells.
 */
#include "bench/outage_idle.h"

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/aged_files.h"
#include "bench/file_writes.h"
#include "bench/switch_counter.h"
#include "bench/text_table.h"
#include "bench/waiting_record.h"
#include "testutil/epoch_ns.h"
#include "testutil/log_records.h"
#include "testutil/process_stats.h"
#include "testutil/sandbox.h"

namespace velt::bench {
namespace {

using std::chrono::nanoseconds;

// Nothing listens there: every exchange fails before an answer.
constexpr char kUnusedUrl[] = "http://127.0.0.1:9";
constexpr long kFiles = 10;
constexpr std::size_t kFileBytes = 1024;
constexpr std::chrono::seconds kWindow{60};
// The threads the daemon starts beside its watcher come up a moment later.
constexpr std::chrono::seconds kSettle{2};
// After the start, when the waiting files become eligible: the first probe
// falls inside the window.
constexpr std::chrono::seconds kFirstProbeAfter{20};
// Eligible 5 minutes after the failure.
constexpr std::chrono::minutes kEligibleAfter{5};
// A probe every 5 minutes (4 to 6 at random).
constexpr int kProbesAnHour = 12;

// Probes are recognised by this log message alone: a daemon that words it otherwise gives 0 probes
// and "n/a" cells, not an error.
constexpr char kProbeFailed[] = "Files are waiting for the API";

void raw(const std::string& text) { std::printf("  raw: %s\n", text.c_str()); }

// One of the two daemons: its directory and sandbox of its own.
struct Side {
  std::string Dir;
  testutil::Sandbox Box;
  // Its Sandbox points at Box of the same Side, so a Side must stay where it is once makeSide has
  // filled it.
  BenchSetup Setup;
  std::vector<std::string> Paths;
};

void makeSide(Side& s, const BenchSetup& setup, const std::string& dir) {
  s.Dir = dir;
  for (const char* sub : {"/pdfs", "/jsons", "/quarantine"})
    std::filesystem::create_directories(dir + sub);
  s.Setup = setup;
  s.Setup.Sandbox = &s.Box;
  s.Paths = PdfAndJsonPaths(dir, kFiles, "i");
}

// What one daemon did in the window.
struct Watched {
  // Each starts as the negated first reading and has the last one added: 500 at the start and 620
  // at the end leave 120.
  long long Switches = 0, CpuTicks = 0;
  // ProbesInRun also counts probes outside the window and goes to the raw line only; the cells use
  // Probes.
  long Probes = 0, ProbesInRun = 0, Threads = 0;
};

// The probes in [fromNs, toNs] of `lines` and in the whole run.
void countProbes(const std::vector<std::string>& lines, std::int64_t fromNs,
                 std::int64_t toNs, Watched& w) {
  const std::vector<testutil::LogRecord> log = testutil::ParseRecords(lines);
  for (const testutil::LogRecord& r :
       testutil::WithMessage(log, kProbeFailed)) {
    ++w.ProbesInRun;
    const auto at = r.TimeNs();
    // Adds 1 or 0, both bounds included. A record without a readable time counts for the run but
    // not for the window.
    w.Probes += at && *at >= fromNs && *at <= toNs;
  }
}

// Prepares both sides, the files of `waiting` made to wait; false on a
// failure (said on standard error).
bool prepare(Side& waiting, Side& none) {
  std::vector<std::string> all = waiting.Paths;
  all.insert(all.end(), none.Paths.begin(), none.Paths.end());
  if (!WriteAgedFiles(all, RandomBytes(kFileBytes))) return false;
  for (Side* s : {&waiting, &none}) {
    if (!RecordAsPresent(s->Setup, s->Dir, kUnusedUrl)) return false;
  }
  // Now - 300 s + 20 s: a failure 280 s old turns 300 s old 20 s from here. The time runs from
  // this line, not from the daemons' start, so both starts and kSettle have to fit into those 20 s
  // for the probe to fall inside the window.
  const std::int64_t failedAt = testutil::NowNs() -
                                nanoseconds(kEligibleAfter).count() +
                                nanoseconds(kFirstProbeAfter).count();
  // The empty list: these files get no quarantine copies.
  const base::Result<long> rows =
      MakeWaiting(waiting.Box.StateDir() + "/state.db", failedAt, {});
  if (!rows) {
    std::fprintf(stderr, "cannot make the files wait: %s\n",
                 rows.error().Text().c_str());
    return false;
  }
  return true;
}

// Both daemons side by side over the window.
std::optional<std::pair<Watched, Watched>> watchBoth(Side& waiting,
                                                     Side& none) {
  BenchDaemon a(waiting.Setup, BenchConfig(kUnusedUrl, waiting.Dir));
  if (!a.Started()) return std::nullopt;
  BenchDaemon b(none.Setup, BenchConfig(kUnusedUrl, none.Dir));
  if (!b.Started()) return std::nullopt;
  SwitchCounter ca(a.Pid()), cb(b.Pid());
  std::this_thread::sleep_for(kSettle);
  // Taken before the first counter readings, as toNs is after the last, so the span searched for
  // probes encloses the span the counters cover.
  const std::int64_t fromNs = testutil::NowNs();
  Watched wa{.Switches = -ca.Total(), .CpuTicks = -testutil::CpuTicks(a.Pid())};
  Watched wb{.Switches = -cb.Total(), .CpuTicks = -testutil::CpuTicks(b.Pid())};
  std::this_thread::sleep_for(kWindow);
  wa.Switches += ca.Total();
  wb.Switches += cb.Total();
  wa.CpuTicks += testutil::CpuTicks(a.Pid());
  wb.CpuTicks += testutil::CpuTicks(b.Pid());
  const std::int64_t toNs = testutil::NowNs();
  // Finish comes before Stop, so that the shutdown adds nothing to the threads seen.
  ca.Finish();
  cb.Finish();
  wa.Threads = ca.Threads();
  wb.Threads = cb.Threads();
  a.Stop();
  b.Stop();
  SaveLines(waiting.Dir + "/daemon.log", a.Lines());
  SaveLines(none.Dir + "/daemon.log", b.Lines());
  // Read after Stop, so ProbesInRun covers the log up to the daemon's end.
  countProbes(a.Lines(), fromNs, toNs, wa);
  countProbes(b.Lines(), fromNs, toNs, wb);
  return std::pair{wa, wb};
}

// Scales a count to an hour: with a 60 s window, 150 becomes "9000".
std::string perHour(double inWindow) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f",
                inWindow * 3600.0 / static_cast<double>(kWindow.count()));
  return buf;
}

OutageIdleFigures format(const Watched& w, const Watched& n, long hz) {
  OutageIdleFigures f{.WindowSecs = std::to_string(kWindow.count()),
                      .Files = std::to_string(kFiles),
                      .SwitchesWaiting = std::to_string(w.Switches),
                      .SwitchesNone = std::to_string(n.Switches),
                      .ProbesWaiting = std::to_string(w.Probes),
                      .ProbesNone = std::to_string(n.Probes),
                      .SwitchesAProbe = "n/a (no probe in the window)",
                      .HourWaiting = "n/a (no probe in the window)",
                      .HourNone = perHour(static_cast<double>(n.Switches)),
                      .CpuMsWaiting = TicksToMs(w.CpuTicks, hz),
                      .CpuMsNone = TicksToMs(n.CpuTicks, hz),
                      .ThreadsWaiting = std::to_string(w.Threads),
                      .ThreadsNone = std::to_string(n.Threads)};
  // Without a probe there is nothing to divide by, and the "n/a" texts set above stay.
  if (w.Probes > 0) {
    // What one probe adds: 400 switches against 100, with 1 probe, give 300.0.
    const double aProbe = static_cast<double>(w.Switches - n.Switches) /
                          static_cast<double>(w.Probes);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", aProbe);
    f.SwitchesAProbe = buf;
    // The idle rate plus 12 probes an hour: 100 * 60 + 12 * 300 = 9600. Scaling the 400 directly
    // would give 24000, as if a probe came every minute.
    std::snprintf(buf, sizeof buf, "%.0f",
                  static_cast<double>(n.Switches) * 3600.0 /
                          static_cast<double>(kWindow.count()) +
                      kProbesAnHour * aProbe);
    f.HourWaiting = buf;
  }
  return f;
}

}  // namespace

std::optional<OutageIdleFigures> RunOutageIdle(const BenchSetup& setup) {
  std::printf(
      "\n== Outage, idle: %ld files waiting and none, the API down, %lld s\n",
      kFiles, static_cast<long long>(kWindow.count()));
  std::fflush(stdout);
  Side waiting, none;
  makeSide(waiting, setup, setup.Work + "/outage-idle-waiting");
  makeSide(none, setup, setup.Work + "/outage-idle-none");
  if (!prepare(waiting, none)) return std::nullopt;
  const auto watched = watchBoth(waiting, none);
  if (!watched) return std::nullopt;
  const auto& [w, n] = *watched;
  for (const auto& [name, x] :
       {std::pair{"waiting", w}, std::pair{"none", n}}) {
    raw("outage idle " + std::string(name) +
        " secs=" + std::to_string(kWindow.count()) +
        " ctxt_switches=" + std::to_string(x.Switches) +
        " probes_in_window=" + std::to_string(x.Probes) +
        " probes_in_run=" + std::to_string(x.ProbesInRun) +
        " cpu_ticks=" + std::to_string(x.CpuTicks) +
        " threads_seen=" + std::to_string(x.Threads));
  }
  return format(w, n, setup.ClockTicks);
}

}  // namespace velt::bench
