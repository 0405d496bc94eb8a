/*
 * Starts a daemon on empty directories, reads its figures twice with `length` between the
 * readings, and reports them as cells and one "raw:" line. CPU ticks, context switches and written
 * bytes are running totals, so their difference is what the idle time cost. Memory, threads and
 * record size are levels and are shown as read. Both readings go by the daemon's pid and so come
 * before Stop.
 */
#include "bench/idle_run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/text_table.h"
#include "testutil/process_stats.h"

namespace velt::bench {
namespace {

// Nothing listens there, and nothing is written, so it is never contacted.
constexpr char kUnusedUrl[] = "http://127.0.0.1:9";
// The threads the daemon starts beside its watcher come up a moment later.
constexpr std::chrono::seconds kSettle{1};

// One reading of the daemon; RunIdle takes two and compares them.
struct Snapshot {
  testutil::ProcessStats Stats;  // memory and threads
  long long CpuTicks = 0, ContextSwitches = 0;
  RecordSize Record;
  long long WriteBytes = 0;
};

// The values are read one after another and not at one instant. The record's size is found through
// `setup`, the rest through the pid.
Snapshot snapshot(const BenchSetup& setup, pid_t pid) {
  return {testutil::StatsOf(pid), testutil::CpuTicks(pid),
          testutil::ContextSwitches(pid), RecordSizeOf(setup),
          testutil::IoOf(pid).WriteBytes};
}

}  // namespace

std::optional<IdleFigures> RunIdle(const BenchSetup& setup,
                                   std::chrono::seconds length) {
  const long long secs = length.count();
  std::printf("\n== Idle daemon: %lld s\n", secs);
  std::fflush(stdout);
  const std::string dir = setup.Work + "/idle";
  std::filesystem::create_directories(dir + "/pdfs");
  std::filesystem::create_directories(dir + "/jsons");
  BenchDaemon daemon(setup, BenchConfig(kUnusedUrl, dir));
  if (!daemon.Started()) return std::nullopt;
  // Without this pause, the work of starting the remaining threads would count as idle cost.
  std::this_thread::sleep_for(kSettle);
  const Snapshot start = snapshot(setup, daemon.Pid());
  std::this_thread::sleep_for(length);
  const Snapshot end = snapshot(setup, daemon.Pid());
  daemon.Stop();
  // Taken after Stop, so the line count can include what the daemon logs while it stops.
  const std::vector<std::string> log = daemon.Lines();
  SaveLines(dir + "/daemon.log", log);

  std::printf(
      "  raw: idle secs=%lld vmrss_kib start=%ld end=%ld cpu_ticks start=%lld "
      "end=%lld (CLK_TCK=%ld) ctxt_switches start=%lld end=%lld threads "
      "start=%ld end=%ld log_lines=%zu record_bytes start=%lld end=%lld "
      "write_bytes=%lld\n",
      secs, start.Stats.RssKib, end.Stats.RssKib, start.CpuTicks, end.CpuTicks,
      setup.ClockTicks, start.ContextSwitches, end.ContextSwitches,
      start.Stats.Threads, end.Stats.Threads, log.size(), start.Record.Total(),
      end.Record.Total(), end.WriteBytes - start.WriteBytes);
  // Negative memory readings show as 0 in the cells; the raw line above keeps them.
  return IdleFigures{
      .RssStartMib = KibToMib(std::max(0L, start.Stats.RssKib)),
      .RssEndMib = KibToMib(std::max(0L, end.Stats.RssKib)),
      .CpuMs = TicksToMs(end.CpuTicks - start.CpuTicks, setup.ClockTicks),
      .ContextSwitches =
          std::to_string(end.ContextSwitches - start.ContextSwitches),
      .Threads = std::to_string(end.Stats.Threads),
      .RecordStart = std::to_string(start.Record.Total()),
      .RecordEnd = std::to_string(end.Record.Total()),
      .WriteBytes = std::to_string(end.WriteBytes - start.WriteBytes)};
}

}  // namespace velt::bench
