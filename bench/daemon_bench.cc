// velt-bench: measures the velt-connect daemon against a receiver of its
// own on 127.0.0.1 and prints one table:
//   1. bursts of small PDFs (1,000 and 10,000 files of 10 KiB by default):
//      latency after the last write, lost / duplicated / quarantined files,
//      peak threads and memory;
//   2. one large file (1 GiB by default): upload time after the 2 s debounce
//      next to curl posting a copy written the same way, and the daemon's
//      peak memory;
//   3. the idle daemon: memory, CPU time and context switches over 30 s.
// Each run gets a fresh daemon (and receiver), so peaks are per run. The
// daemon reads /etc/tarvon-velt-connect.json; it gets one inside a private
// mount namespace with a copy-on-write /etc, so the machine's own /etc is
// never touched. Needs root. It measures; it asserts nothing.
// bench/daemon_bench.sh builds it and passes its environment on as flags.
//
//   velt-bench [--bursts "N ..."] [--burst-kib N] [--big-mib N]
//              [--big-sparse 0|1] [--big-runs N] [--idle-secs N]
//              [--keep-work 0|1] [--work-root DIR] [--daemon PATH]
//              [--tree TEXT] [--started-us EPOCH_MICROSECONDS]

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/daemon_program.h"
#include "bench/big_file_run.h"
#include "bench/burst_run.h"
#include "bench/idle_run.h"
#include "bench/machine.h"
#include "bench/process_figures.h"
#include "bench/text_table.h"
#include "testutil/sandbox.h"

namespace {

using velt::bench::BenchSetup;
using velt::bench::BigFileFigures;
using velt::bench::BurstFigures;
using velt::bench::IdleFigures;
using velt::bench::TextTable;

constexpr char kUsage[] =
    "usage: velt-bench [--bursts \"N ...\"] [--burst-kib N] [--big-mib N]\n"
    "                  [--big-sparse 0|1] [--big-runs N] [--idle-secs N]\n"
    "                  [--keep-work 0|1] [--work-root DIR] [--daemon PATH]\n"
    "                  [--tree TEXT] [--started-us EPOCH_MICROSECONDS]\n";

struct Options {
  std::vector<long> Bursts = {1000, 10000};
  long BurstKib = 10;
  long BigMib = 1024;
  bool BigSparse = false;
  long BigRuns = 5;
  long IdleSecs = 30;
  bool KeepWork = false;
  std::string WorkRoot = "/tmp";
  std::string Daemon;
  std::string Tree = "?";
  long long StartedUs = 0;  // 0: when this program started
};

// A number in [low, high].
bool parseNumber(std::string_view text, long long low, long long high,
                 long long& out) {
  const auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out >= low &&
         out <= high;
}

bool parseBursts(std::string_view text, std::vector<long>& out) {
  out.clear();
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) {
    long long n = 0;
    if (!parseNumber(word, 1, 100'000, n)) return false;
    out.push_back(static_cast<long>(n));
  }
  return true;
}

bool parseArgs(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string_view flag = argv[i], value = argv[i + 1];
    long long n = 0;
    const auto number = [&](long long low, long long high, auto& field) {
      if (!parseNumber(value, low, high, n)) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    };
    bool ok = true;
    if (flag == "--bursts") {
      ok = parseBursts(value, opts.Bursts);
    } else if (flag == "--burst-kib") {
      ok = number(1, 1 << 20, opts.BurstKib);
    } else if (flag == "--big-mib") {
      ok = number(1, 1 << 16, opts.BigMib);
    } else if (flag == "--big-sparse") {
      ok = number(0, 1, opts.BigSparse);
    } else if (flag == "--big-runs") {
      ok = number(0, 100, opts.BigRuns);
    } else if (flag == "--idle-secs") {
      ok = number(0, 24 * 3600, opts.IdleSecs);
    } else if (flag == "--keep-work") {
      ok = number(0, 1, opts.KeepWork);
    } else if (flag == "--started-us") {
      ok = number(0, 1LL << 62, opts.StartedUs);
    } else if (flag == "--work-root") {
      opts.WorkRoot = value;
    } else if (flag == "--daemon") {
      opts.Daemon = value;
    } else if (flag == "--tree") {
      opts.Tree = value;
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

long long epochMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// velt-connect in the directory of this program.
void printMachine(const Options& opts) {
  using namespace velt::bench;
  std::printf(
      "\n== Machine\n"
      "nproc: %d   uname -m: %s   kernel: %s\n"
      "memory: %s   date: %s\n"
      "tree: %s\n"
      "load average at start: %s (other work on the machine makes timings "
      "noisy)\n",
      CoreCount(), MachineName().c_str(), KernelRelease().c_str(),
      MemoryTotal().c_str(), UtcNow().c_str(), opts.Tree.c_str(),
      LoadAverage().c_str());
}

void printBurstTable(const Options& opts,
                     const std::vector<BurstFigures>& bursts) {
  TextTable t;
  std::vector<std::string> head = {"Burst of " + std::to_string(opts.BurstKib) +
                                   " KiB PDFs"};
  for (long n : opts.Bursts) head.push_back(std::to_string(n) + " files");
  head.emplace_back();
  t.Add(head);
  const auto row = [&](const char* label, std::string BurstFigures::*cell) {
    std::vector<std::string> cells = {label};
    for (const BurstFigures& b : bursts) cells.push_back(b.*cell);
    cells.emplace_back();
    t.Add(cells);
  };
  row("  writing the files (s)", &BurstFigures::Write);
  row("  last write -> last upload (s)", &BurstFigures::Latency);
  row("  lost", &BurstFigures::Lost);
  row("  received more than once", &BurstFigures::Dupes);
  row("  quarantined", &BurstFigures::Quarantined);
  row("  peak threads", &BurstFigures::Threads);
  row("  peak memory VmHWM (MiB)", &BurstFigures::HwmMib);
  row("  max sampled VmRSS (MiB)", &BurstFigures::RssMib);
  row("  daemon CPU (ms)", &BurstFigures::DaemonCpuMs);
  row("  receiver CPU (ms)", &BurstFigures::ReceiverCpuMs);
  row("  receiver alone, curl x16 (s)", &BurstFigures::Reference);
  std::fputs(t.Text().c_str(), stdout);
}

void printBigTable(const Options& opts, const BigFileFigures& f) {
  std::printf("Large file: %ld MiB, %s\n", opts.BigMib, f.Kind.c_str());
  const std::string runs = std::to_string(opts.BigRuns);
  TextTable t;
  t.Add({"  daemon: write end -> received, minus 2 s debounce (s, median of " +
             runs + ")",
         f.Daemon});
  t.Add({"  daemon: its log, debounce fired -> answer (s, median of " + runs +
             ")",
         f.DaemonLog});
  t.Add(
      {"  curl -F started 2 s after its write: write end -> received, "
       "minus 2 s (s, median of " +
           runs + ")",
       f.Curl});
  t.Add({"  daemon speed / curl speed (by receiver; daemon by its log)",
         f.Ratio + "x; " + f.RatioLog + "x"});
  t.Add({"  best runs: daemon by receiver; daemon by log; curl (s)",
         f.DaemonBest + "; " + f.DaemonLogBest + "; " + f.CurlBest});
  t.Add({"  daemon peak memory VmHWM (MiB, max of runs)", f.HwmMib});
  std::fputs(t.Text().c_str(), stdout);
}

void printIdleTable(const Options& opts, const IdleFigures& f) {
  TextTable t;
  t.Add({"Idle daemon (" + std::to_string(opts.IdleSecs) + " s)", ""});
  t.Add({"  VmRSS start -> end (MiB)", f.RssStartMib + " -> " + f.RssEndMib});
  t.Add({"  CPU time used (ms)", f.CpuMs});
  t.Add({"  context switches, all threads", f.ContextSwitches});
  t.Add({"  threads", f.Threads});
  std::fputs(t.Text().c_str(), stdout);
}

// The three parts, then the table; false when a part could not run.
bool runAll(const Options& opts, const BenchSetup& setup, long long startUs) {
  std::vector<BurstFigures> bursts;
  for (long n : opts.Bursts) {
    std::optional<BurstFigures> b =
        velt::bench::RunBurst(setup, n, opts.BurstKib);
    if (!b) return false;
    bursts.push_back(*b);
  }
  const std::optional<BigFileFigures> big = velt::bench::RunBigFile(
      setup, opts.BigMib, opts.BigSparse, static_cast<int>(opts.BigRuns));
  if (!big) return false;
  const std::optional<IdleFigures> idle =
      velt::bench::RunIdle(setup, std::chrono::seconds(opts.IdleSecs));
  if (!idle) return false;

  std::printf("\n== Results (%d cores, %s; total run time %s s)\n",
              velt::bench::CoreCount(), velt::bench::MachineName().c_str(),
              velt::bench::UsToS(epochMicros() - startUs).c_str());
  std::printf("load average at the end: %s\n",
              velt::bench::LoadAverage().c_str());
  printBurstTable(opts, bursts);
  std::printf("\n");
  printBigTable(opts, *big);
  std::printf("\n");
  printIdleTable(opts, *idle);
  return true;
}

int run(const Options& opts) {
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
                           .ClockTicks = velt::bench::ClockTicksPerSecond()};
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
  Options opts;
  if (!parseArgs(argc, argv, opts)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!velt::bench::ReadyToRunDaemon("velt-bench", opts.Daemon)) return 2;
  return run(opts);
}
