#pragma once
// The large-file part of the daemon benchmark: in each run a fresh daemon
// uploads a fresh copy of one large file, then curl -F posts another copy
// written the same way, started 2 s after its write, so both read a file
// just written. Both are timed alike: from the end of the write until the
// receiver has the whole request, minus the 2 s debounce. Their CPU times
// are taken too: the daemon's from the start of the write until the
// receiver has the request, curl's whole run. Prints "raw:" lines as it
// goes.

#include <optional>
#include <string>

#include "bench/bench_daemon.h"

namespace velt::bench {

// The cells of the large-file table, formatted ("none" for no figure).
struct BigFileFigures {
  std::string Kind;                     // how the source was made and copied in
  std::string Daemon, DaemonLog, Curl;  // medians
  std::string Ratio, RatioLog;          // curl time / daemon time
  std::string DaemonBest, DaemonLogBest, CurlBest;
  std::string HwmMib;  // the daemon's VmHWM, max of runs
  std::string DaemonCpuMs, CurlCpuMs;  // medians
  std::string CpuRatio;                // daemon CPU / curl CPU
};

// Nothing when a daemon, the receiver or the source file failed (said on
// standard error).
std::optional<BigFileFigures> RunBigFile(const BenchSetup& setup, long mib,
                                         bool sparse, int runs);

}  // namespace velt::bench
