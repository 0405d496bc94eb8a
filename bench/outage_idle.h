#pragma once
// The idle daemon during an outage, part of the outage part of the daemon
// benchmark: two daemons over the same few files with the API down (nothing
// listens at its address), one whose record holds them as waiting for the
// API, the other as delivered, watched side by side over one fixed window.
// The waiting files become eligible 20 s after the start, so that the
// window holds the daemon's first probe; the next comes 4 to 6 minutes
// later. It gives the context switches of all threads of each daemon
// (sampled, so that the threads a probe starts and ends count too), the
// probes in the window, and from them a daemon's wake-ups in an hour at 12
// probes an hour. Prints "raw:" lines.

#include <optional>
#include <string>

#include "bench/bench_daemon.h"

namespace velt::bench {

// The cells of the idle rows, formatted: *Waiting of the daemon with files
// waiting, *None of the one with none.
struct OutageIdleFigures {
  std::string WindowSecs, Files;
  std::string SwitchesWaiting, SwitchesNone;
  std::string ProbesWaiting, ProbesNone;  // in the window
  std::string SwitchesAProbe;             // the difference, a probe
  std::string HourWaiting, HourNone;      // wake-ups an hour, computed
  std::string CpuMsWaiting, CpuMsNone;
  std::string ThreadsWaiting, ThreadsNone;  // threads seen in the window
};

// Nothing when a daemon did not start, or the files or the record could
// not be written (said on standard error).
std::optional<OutageIdleFigures> RunOutageIdle(const BenchSetup& setup);

}  // namespace velt::bench
