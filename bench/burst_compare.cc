/*
 * Sends the same random files through two daemon programs in turn and compares how fast and with
 * how much writing each delivered them. Each MeasureBurst result is added to its program's Tally,
 * and cells() formats the totals once the runs are over. Latency and CPU time are medians of runs,
 * while losses, duplicates and disk writes are summed over them. If one run cannot start, no
 * figures are returned.
 */
#include "bench/burst_compare.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/burst_measure.h"
#include "bench/file_writes.h"
#include "bench/text_table.h"

namespace velt::bench {
namespace {

void raw(const std::string& text) { std::printf("  raw: %s\n", text.c_str()); }

// From the last write to the last upload.
long long latencyUs(const BurstMeasured& m) {
  // Last equals End when no upload came, so such a run counts as 0 latency. The receiver is polled
  // every 50 ms, which bounds the precision.
  return std::chrono::duration_cast<std::chrono::microseconds>(m.Last - m.End)
      .count();
}

void rawRun(const std::string& name, const BurstMeasured& m) {
  const RecordWrites w = RecordWritesPerFile(m);
  raw("compare " + name + " last_write_to_last_upload_s=" +
      UsToS(latencyUs(m)) + " delivered=" + std::to_string(m.Delivered) +
      " dupes=" + std::to_string(m.Dupes) +
      " daemon_cpu_ticks=" + std::to_string(m.DaemonCpu) +
      " per_file: write_bytes=" + std::to_string(w.Storage) +
      " wchar_less_log=" + std::to_string(w.Calls) +
      " record_growth=" + std::to_string(w.Growth));
}

// What one program's runs added up to.
struct Tally {
  // Kept per run and in run order, for the medians and the list of runs; the other members are
  // plain sums.
  std::vector<long long> LatencyUs, CpuTicks;
  long Files = 0, Delivered = 0, Dupes = 0;
  long long WriteBytes = 0, WriteCalls = 0, Growth = 0;

  void Add(const BurstMeasured& m) {
    LatencyUs.push_back(latencyUs(m));
    CpuTicks.push_back(m.DaemonCpu);
    Files += m.Files;
    Delivered += m.Delivered;
    Dupes += m.Dupes;
    WriteBytes += m.IoEnd.WriteBytes - m.IoStart.WriteBytes;
    WriteCalls +=
        m.IoEnd.Wchar - m.IoStart.Wchar - (m.LogBytesEnd - m.LogBytesStart);
    Growth += m.RecordEnd.Total() - m.RecordStart.Total();
  }
};

// The middle value, or the mean of the two middle ones; 0 for none.
long long median(std::vector<long long> values) {
  // Sorts its own copy, so the caller's run order survives. The mean is an integer division: 3 and
  // 4 give 3.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

CompareSide cells(const Tally& t, long hz) {
  CompareSide c;
  c.Latency = UsToS(median(t.LatencyUs));
  for (long long us : t.LatencyUs) {
    if (!c.Runs.empty()) c.Runs += ' ';
    c.Runs += UsToS(us);
  }
  // With 30000 files written, 29998 delivered and one received twice, this reads "2; 1".
  c.Missed =
      std::to_string(t.Files - t.Delivered) + "; " + std::to_string(t.Dupes);
  // Avoids a division by zero when nothing arrived. Dividing sums by sums weights the runs by
  // their delivered files.
  const long files = std::max(1L, t.Delivered);
  c.WriteKib = BytesToKib(t.WriteBytes / files) + " (" +
               BytesToKib(t.WriteCalls / files) + ")";
  c.GrowthKib = BytesToKib(t.Growth);
  c.CpuMs = TicksToMs(median(t.CpuTicks), hz);
  return c;
}

std::string percentChange(long long now, long long before) {
  // Without a positive base there is no percentage. 1100 against 1000 gives "+10.0 %", so a
  // negative change means this daemon was faster.
  if (before <= 0) return "n/a";
  char buf[32];
  std::snprintf(
      buf, sizeof buf, "%+.1f %%",
      100.0 * static_cast<double>(now - before) / static_cast<double>(before));
  return buf;
}

}  // namespace

std::optional<CompareFigures> CompareBursts(const BenchSetup& setup,
                                            const std::string& other, long n,
                                            long fileKib, int runs) {
  std::printf(
      "\n== Two daemons in turn: %d bursts each of %ld files of %ld KiB\n"
      "this:  %s\nother: %s\n",
      runs, n, fileKib, setup.Daemon.c_str(), other.c_str());
  std::fflush(stdout);
  const std::size_t size = static_cast<std::size_t>(fileKib) * 1024;
  // Holds the whole burst in memory: 10000 files of 10 KiB take 102400000 bytes. Reusing it gives
  // both programs identical content.
  const std::string blob = RandomBytes(static_cast<std::size_t>(n) * size);
  // Differs from setup in the program alone; the sandbox and work directory are shared.
  BenchSetup otherSetup = setup;
  otherSetup.Daemon = other;
  Tally mine, theirs;
  for (int i = 0; i < 2 * runs; ++i) {
    // A B B A A B ...
    const bool isThis = (i % 4 == 0) || (i % 4 == 3);
    // Each pair of steps holds one run of either program, so i / 2 + 1 is its own run number:
    // this1, other1, other2, this2, this3, other3.
    const std::string name =
        std::string(isThis ? "this" : "other") + std::to_string(i / 2 + 1);
    const std::string d = setup.Work + "/compare-" + name;
    std::filesystem::create_directories(d + "/pdfs");
    std::filesystem::create_directories(d + "/jsons");
    const std::optional<BurstMeasured> m =
        MeasureBurst(isThis ? setup : otherSetup, n, d, blob, size);
    if (!m) return std::nullopt;
    (isThis ? mine : theirs).Add(*m);
    rawRun(name, *m);
    std::fflush(stdout);
    std::error_code ec;
    // Only the PDFs go; the logs, samples and receiver lines stay in the run's directory.
    std::filesystem::remove_all(d + "/pdfs", ec);
  }
  return CompareFigures{.This = cells(mine, setup.ClockTicks),
                        .Other = cells(theirs, setup.ClockTicks),
                        .Change = percentChange(median(mine.LatencyUs),
                                                median(theirs.LatencyUs))};
}

}  // namespace velt::bench
