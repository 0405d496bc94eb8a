// velt-bench: measures the velt-connect daemon against a receiver of its
// own on 127.0.0.1 and prints one table:
//   1. bursts of small PDFs (1,000 and 10,000 files of 10 KiB by default):
//      latency after the last write, lost / duplicated / quarantined files,
//      peak threads and memory;
//   2. one large file (1 GiB by default): upload time after the 2 s debounce
//      next to curl posting a copy written the same way, the CPU time of
//      both, and the daemon's peak memory;
//   3. the idle daemon: memory, CPU time and context switches over 30 s,
//      and the size of its record of deliveries before and after;
//   4. a start over 100,000 files that the record holds unchanged: how long
//      until the daemon watches, the requests it makes, whether it reads a
//      file, its peak memory and the record's size on disk;
//   5. an outage: a start over 100,000 files that wait for the API, which
//      answers again: the probe, the round that sends them all again, lost
//      and repeated requests, and the peak memory next to the same start
//      over them delivered; and an idle daemon with a few files waiting and
//      the API down: its context switches and probes, next to one with
//      none waiting;
//   6. with --compare-daemon, another build of the daemon (the one before
//      a change) and this one take bursts of 10,000 files in turn: the
//      time after the last write, and the bytes written beside the log.
// Each burst also says what the daemon wrote to its record per file.
// Each run gets a fresh daemon (and receiver), so peaks are per run. The
// daemon reads /etc/tarvon-velt-connect.json; it gets one inside a private
// mount namespace with a copy-on-write /etc, so the machine's own /etc is
// never touched. Needs root. It measures; it asserts nothing.
// bench/daemon_bench.sh builds it and passes its environment on as flags.
//
//   velt-bench [--bursts "N ..."] [--burst-kib N] [--big-mib N]
//              [--big-sparse 0|1] [--big-runs N] [--idle-secs N]
//              [--restart-files N] [--waiting-files N]
//              [--compare-daemon PATH]
//              [--compare-files N] [--compare-runs N]
//              [--keep-work 0|1] [--work-root DIR] [--daemon PATH]
//              [--tree TEXT] [--started-us EPOCH_MICROSECONDS]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/bench_options.h"
#include "bench/daemon_program.h"
#include "bench/machine.h"
#include "bench/result_tables.h"
#include "bench/text_table.h"
#include "testutil/epoch_ns.h"
#include "testutil/process_stats.h"
#include "testutil/sandbox.h"

namespace {

using velt::bench::BenchOptions;
using velt::bench::BenchResults;
using velt::bench::BenchSetup;
using velt::bench::BigFileFigures;
using velt::bench::BurstFigures;
using velt::bench::IdleFigures;

long long epochMicros() { return velt::testutil::NowNs() / 1000; }

// What the figures are to be read against: the machine, the tree and the
// sizes of the runs.
void printMachine(const BenchOptions& opts) {
  using namespace velt::bench;
  std::printf(
      "\n== Machine\n"
      "nproc: %d   uname -m: %s   kernel: %s\n"
      "cpu: %s\n"
      "memory: %s   date: %s\n"
      "tree: %s\n"
      "settings: %s\n"
      "load average at start: %s (other work on the machine makes timings "
      "noisy)\n",
      CoreCount(), MachineName().c_str(), KernelRelease().c_str(),
      CpuModel().c_str(), MemoryTotal().c_str(), UtcNow().c_str(),
      opts.Tree.c_str(), SettingsText(opts).c_str(), LoadAverage().c_str());
}

// The parts in turn; false when one could not run.
bool measureEach(const BenchOptions& opts, const BenchSetup& setup,
                 BenchResults& r) {
  for (long n : opts.Bursts) {
    std::optional<BurstFigures> b =
        velt::bench::RunBurst(setup, n, opts.BurstKib);
    if (!b) return false;
    r.Bursts.push_back(*b);
  }
  if (!opts.CompareDaemon.empty()) {
    r.Compare = velt::bench::CompareBursts(setup, opts.CompareDaemon,
                                           opts.CompareFiles, opts.BurstKib,
                                           static_cast<int>(opts.CompareRuns));
    if (!r.Compare) return false;
  }
  const std::optional<BigFileFigures> big = velt::bench::RunBigFile(
      setup, opts.BigMib, opts.BigSparse, static_cast<int>(opts.BigRuns));
  if (!big) return false;
  r.Big = *big;
  const std::optional<IdleFigures> idle =
      velt::bench::RunIdle(setup, std::chrono::seconds(opts.IdleSecs));
  if (!idle) return false;
  r.Idle = *idle;
  if (opts.RestartFiles > 0) {
    r.Restart = velt::bench::RunRestart(setup, opts.RestartFiles);
    if (!r.Restart) return false;
  }
  if (opts.WaitingFiles > 0) {
    r.Outage = velt::bench::RunOutage(setup, opts.WaitingFiles);
    if (!r.Outage) return false;
  }
  return true;
}

// The parts, then the tables; false when a part could not run.
bool runAll(const BenchOptions& opts, const BenchSetup& setup,
            long long startUs) {
  BenchResults r;
  if (!measureEach(opts, setup, r)) return false;
  std::printf("\n== Results (%d cores, %s; total run time %s s)\n",
              velt::bench::CoreCount(), velt::bench::MachineName().c_str(),
              velt::bench::UsToS(epochMicros() - startUs).c_str());
  std::printf("load average at the end: %s\n",
              velt::bench::LoadAverage().c_str());
  velt::bench::PrintResultTables(opts, r);
  return true;
}

int run(const BenchOptions& opts) {
  const long long startUs = opts.StartedUs > 0 ? opts.StartedUs : epochMicros();
  printMachine(opts);
  std::string work = opts.WorkRoot + "/velt-bench-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    std::perror(("velt-bench: mkdtemp " + work).c_str());
    return 1;
  }
  std::printf("work directory: %s (%s)\n", work.c_str(),
              velt::bench::FileSystemOf(work).c_str());
  std::fflush(stdout);
  bool ok = false;
  {
    const velt::testutil::Sandbox sandbox;
    const BenchSetup setup{.Daemon = opts.Daemon,
                           .Work = work,
                           .Sandbox = &sandbox,
                           .ClockTicks = velt::testutil::ClockTicksPerSecond()};
    ok = runAll(opts, setup, startUs);
  }
  if (opts.KeepWork) {
    std::printf("work directory kept: %s\n", work.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so that progress shows when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  BenchOptions opts;
  if (!velt::bench::ParseBenchArgs(argc, argv, opts)) {
    std::fputs(velt::bench::kBenchUsage, stderr);
    return 2;
  }
  if (!velt::bench::ReadyToRunDaemon("velt-bench", opts.Daemon)) return 2;
  if (!opts.CompareDaemon.empty() &&
      access(opts.CompareDaemon.c_str(), X_OK) != 0) {
    std::fprintf(stderr,
                 "velt-bench: no daemon program at %s "
                 "(--compare-daemon)\n",
                 opts.CompareDaemon.c_str());
    return 2;
  }
  return run(opts);
}
