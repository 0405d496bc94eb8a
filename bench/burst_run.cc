/*
 * Runs one burst and turns it into table cells and "raw:" lines. RunBurst makes the contents, lets
 * MeasureBurst write them while a fresh daemon watches, formats the outcome in report, and then
 * has curlReference post the same files. The order matters: curl reads what the burst left in the
 * pdfs directory, so that directory goes last. The ratios are taken from the measured integers and
 * not from the formatted cells, so rounding does not add up. A curl run whose post count is off
 * carries a time of 0, and the cells that need it say "n/a".
 */
#include "bench/burst_run.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/burst_measure.h"
#include "bench/file_writes.h"
#include "bench/log_summary.h"
#include "bench/received_files.h"
#include "bench/text_table.h"
#include "testutil/child.h"

namespace velt::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Handed to Wait as the limit for curl's whole run, whatever the number of files.
constexpr std::chrono::minutes kCurlLimit{10};

long long microsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

void raw(const std::string& text) { std::printf("  raw: %s\n", text.c_str()); }

// Regular files under `dir`, at any depth.
long filesUnder(const std::string& dir) {
  long n = 0;
  std::error_code ec;
  // A missing directory sets `ec` at once, so the count is 0 and nothing is thrown. An error on
  // the way ends the walk with what was counted until then.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, which the loop condition tests: an entry whose type cannot be read
    // adds 0 and the walk goes on.
    std::error_code typeEc;
    n += it->is_regular_file(typeEc);
  }
  return n;
}

// The daemon's quiet period: a file is sent once its writes have been
// quiet this long.
constexpr long long kQuietPeriodUs = 2'000'000;

// `a` over `b`, two decimals.
std::string ratioOf(long long a, long long b) {
  char text[32];
  // `b` must not be 0, which both uses in RunBurst check first; the division would otherwise print
  // "inf" or "nan". 3,300,000 over 1,500,000 gives "2.20".
  std::snprintf(text, sizeof text, "%.2f",
                static_cast<double>(a) / static_cast<double>(b));
  return text;
}

// What curl's run of a burst took.
struct CurlRun {
  std::string Cell;  // the table cell
  long long Us = 0;  // 0 when not every file got through
  long long CpuUs = 0;     // user and system time
  long long Switches = 0;  // voluntary and involuntary
};

long long microsOf(const timeval& t) {
  // Widened before the multiplication, so the product is 64 bits wide even where tv_sec is
  // narrower.
  return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_usec;
}

// One decimal of `a` over `b`, or "n/a" when `b` is 0.
std::string perFile(long long a, long b) {
  if (b <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                static_cast<double>(a) / static_cast<double>(b));
  return text;
}

// curl posts the burst's files, 16 at a time, to a fresh receiver: the
// receiver alone, for reference.
CurlRun curlReference(const std::string& dir, long n) {
  ReceivedFiles received;
  const std::string config = dir + "/curl.cfg";
  {
    // The block closes the stream, which flushes it, before curl opens the file.
    std::ofstream cfg(config);
    for (long i = 0; i < n; ++i) {
      // "next" gives the following transfer options of its own, so it stands between entries and
      // not before the first. Each entry then has its own url, output and form.
      if (i > 0) cfg << "next\n";
      cfg << "url = \"" << received.Url() << "/api\"\noutput = \"/dev/null\"\n"
          << "form = \"file=@" << dir << "/pdfs/" << BurstFileName(i) << "\"\n";
    }
  }
  // curl is the only child reaped while it runs: what the children used
  // grows by its time alone.
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const Clock::time_point t0 = Clock::now();
  // The shell takes the two arguments after the script as $0 and $1, so the paths need no quoting
  // inside it. With exec, curl replaces the shell and no second process stays around. The shell's
  // short start is part of the measured time.
  testutil::Child curl({"/bin/sh", "-c",
                        "exec curl -sS --no-progress-meter --parallel "
                        "--parallel-max 16 -K \"$0\" >/dev/null 2>\"$1\"",
                        config, dir + "/curl.err"});
  curl.Wait(kCurlLimit);
  const long long us = microsBetween(t0, Clock::now());
  // RUSAGE_CHILDREN counts a child only once it has been waited for, so this reading has to follow
  // Wait. The differences below leave out the children reaped before.
  getrusage(RUSAGE_CHILDREN, &after);
  const long long cpuUs = microsOf(after.ru_utime) + microsOf(after.ru_stime) -
                          microsOf(before.ru_utime) - microsOf(before.ru_stime);
  const long long switches = after.ru_nvcsw + after.ru_nivcsw -
                             before.ru_nvcsw - before.ru_nivcsw;
  const std::string took = UsToS(us);
  const long posted = received.ApiPosts();
  SaveReceived(dir + "/receiver-curl.out", received);
  std::error_code ec;
  std::filesystem::remove(config, ec);
  raw("burst n=" + std::to_string(n) + " receiver_reference: curl " +
      "--parallel-max 16 posted " + std::to_string(posted) + " files in " +
      took + " s, cpu_us=" + std::to_string(cpuUs) + " switches=" +
      std::to_string(switches));
  // The cell shows the time in any case, but Us is set only when the count matches exactly. With
  // 999 posts of 1000 files the cell still reads "(999/1000)", while the time is 0 and RunBurst
  // makes no comparison with curl.
  return {took + " (" + std::to_string(posted) + "/" + std::to_string(n) + ")",
          posted == n ? us : 0, cpuUs, switches};
}

// The "raw:" line of what the daemon wrote beside its log.
void rawRecord(const std::string& run, const BurstMeasured& m) {
  const RecordWrites w = RecordWritesPerFile(m);
  const long long logBytes = m.LogBytesEnd - m.LogBytesStart;
  raw(run + " io write_bytes=" +
      std::to_string(m.IoEnd.WriteBytes - m.IoStart.WriteBytes) +
      " cancelled_write_bytes=" +
      std::to_string(m.IoEnd.CancelledWriteBytes -
                     m.IoStart.CancelledWriteBytes) +
      " wchar=" + std::to_string(m.IoEnd.Wchar - m.IoStart.Wchar) +
      " log_bytes=" + std::to_string(logBytes) +
      " delivered=" + std::to_string(m.Delivered) + " per_file: write_bytes=" +
      std::to_string(w.Storage) + " wchar_less_log=" + std::to_string(w.Calls) +
      " record_growth=" + std::to_string(w.Growth));
  raw(run + " record: start " + RecordText(m.RecordStart) + ", after the " +
      "burst " + RecordText(m.RecordEnd) + ", after the stop " +
      RecordText(m.RecordStopped));
}

// Formats a burst's figures and prints its "raw:" lines.
BurstFigures report(const BenchSetup& setup, const BurstMeasured& m,
                    const std::string& dir) {
  BurstFigures f;
  f.Write = UsToS(microsBetween(m.Start, m.End));
  f.Latency = UsToS(microsBetween(m.End, m.Last));
  // Counted from distinct files, so a repeated upload cannot hide a missing one: 1000 files with
  // 1000 posts of 999 distinct names still show 1 lost.
  f.Lost = std::to_string(m.Files - m.Delivered);
  f.Dupes = std::to_string(m.Dupes);
  f.Quarantined = std::to_string(filesUnder(dir + "/quarantine"));
  f.Threads = std::to_string(m.PeakThreads);
  // HwmKib starts at -1. The cell shows a negative value as 0, while the raw line below prints it
  // as it is.
  f.HwmMib = KibToMib(std::max(0L, m.HwmKib));
  f.RssMib = KibToMib(m.PeakRssKib);
  f.DaemonCpuMs = TicksToMs(m.DaemonCpu, setup.ClockTicks);
  f.ReceiverCpuMs = TicksToMs(m.ReceiverCpu, setup.ClockTicks);
  const RecordWrites w = RecordWritesPerFile(m);
  f.RecordWriteKib = BytesToKib(w.Storage) + " (" + BytesToKib(w.Calls) + ")";
  f.RecordGrowthKib = BytesToKib(m.RecordEnd.Total() - m.RecordStart.Total());
  const std::string run = "burst n=" + std::to_string(m.Files);
  raw(run + " write_s=" + f.Write + " posts=" + std::to_string(m.Posts) +
      " distinct=" + std::to_string(m.Delivered) + " lost=" + f.Lost +
      " dupes=" + f.Dupes + " quarantined=" + f.Quarantined);
  raw(run + " last_write_to_last_upload_s=" + f.Latency +
      " (includes the 2 s debounce; 50 ms polling)");
  raw(run + " peak_threads=" + f.Threads +
      " vmhwm_kib=" + std::to_string(m.HwmKib) + " max_sampled_vmrss_kib=" +
      std::to_string(m.PeakRssKib) + " samples=" + std::to_string(m.Samples));
  raw(run + " daemon_cpu_ms=" + f.DaemonCpuMs + " receiver_cpu_ms=" +
      f.ReceiverCpuMs + " daemon_shutdown_ms=" + std::to_string(m.ShutdownMs));
  rawRecord(run, m);
  PrintLogSummary(run, m.Log);
  return f;
}

}  // namespace

std::optional<BurstFigures> RunBurst(const BenchSetup& setup, long n,
                                     long fileKib) {
  std::printf(
      "\n== Burst: %ld files of %ld KiB written into the PDF directory\n", n,
      fileKib);
  const std::string d = setup.Work + "/burst" + std::to_string(n);
  const std::size_t size = static_cast<std::size_t>(fileKib) * 1024;
  std::filesystem::create_directories(d + "/pdfs");
  std::filesystem::create_directories(d + "/jsons");
  // The contents, made before the daemon starts; the files are then
  // written at the speed of plain write calls.
  const std::string blob = RandomBytes(static_cast<std::size_t>(n) * size);
  const std::optional<BurstMeasured> m = MeasureBurst(setup, n, d, blob, size);
  if (!m) return std::nullopt;
  BurstFigures f = report(setup, *m, d);
  const CurlRun curl = curlReference(d, n);
  f.Reference = curl.Cell;
  // The daemon holds a file back for the quiet period and curl does not, so that period is taken
  // off before the two are compared. A last upload 5.3 s after the last write leaves 3.3 s;
  // against 1.5 s for curl the ratio is "2.20".
  const long long afterQuietUs =
      microsBetween(m->End, m->Last) - kQuietPeriodUs;
  f.AfterQuiet = UsToS(afterQuietUs);
  f.PaceRatio = curl.Us > 0 ? ratioOf(afterQuietUs, curl.Us) : "n/a";
  raw("burst n=" + std::to_string(n) + " after_quiet_s=" + f.AfterQuiet +
      " over_curl=" + f.PaceRatio);
  // Multiplied before dividing, so parts of a second survive: 150 ticks at 100 a second are
  // 1,500,000 µs. The lower bound of 1 keeps a tick rate of 0 from dividing by zero.
  const long long daemonCpuUs =
      m->DaemonCpu * 1'000'000 / std::max(1L, setup.ClockTicks);
  f.DaemonUsPerFile = perFile(daemonCpuUs, m->Delivered);
  // A time above 0 means that all `n` files were posted, so `n` is the right divisor here, where
  // the daemon's figure needs the delivered count.
  f.CurlUsPerFile = curl.Us > 0 ? perFile(curl.CpuUs, n) : "n/a";
  // The two costs per file divided by each other, cross-multiplied so that neither is rounded
  // first. 990,000 µs for 990 delivered files against curl's 500,000 µs for 1000 is 1000 over 500
  // µs a file, or "2.00".
  f.CpuRatio = curl.Us > 0 && m->Delivered > 0 && curl.CpuUs > 0
                   ? ratioOf(daemonCpuUs * n, curl.CpuUs * m->Delivered)
                   : "n/a";
  f.SwitchesPerFile = perFile(m->DaemonSwitches, m->Delivered) + "; " +
                      (curl.Us > 0 ? perFile(curl.Switches, n) : "n/a");
  raw("burst n=" + std::to_string(n) + " cpu_us_per_file daemon=" +
      f.DaemonUsPerFile + " curl=" + f.CurlUsPerFile + " daemon_over_curl=" +
      f.CpuRatio + " switches_per_file daemon=" +
      perFile(m->DaemonSwitches, m->Delivered));
  // The contents are needed no more once curl has posted them. The logs and the receiver's lines
  // lie beside pdfs and stay; a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(d + "/pdfs", ec);
  return f;
}

}  // namespace velt::bench
