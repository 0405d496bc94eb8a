#pragma once
// The daemon benchmark's comparison of two daemon programs on one burst of
// small PDFs: this build's daemon and another (the build before a change,
// say) take the same burst in turn, a fresh daemon and receiver each time,
// in the order ABBA ABBA..., so that a drift of the machine's load falls on
// both alike. For each: the time from the last write to the last upload,
// and what the daemon wrote to disk beside its log. Prints "raw:" lines.

#include <optional>
#include <string>

#include "bench/bench_daemon.h"

namespace velt::bench {

// One program's cells of the comparison table, formatted.
struct CompareSide {
  std::string Latency;    // last write -> last upload, median of the runs
  std::string Runs;       // each run's, in the order they ran
  std::string Missed;     // "lost; received more than once", all runs
  std::string WriteKib;   // per file delivered: "write_bytes (write calls)"
  std::string GrowthKib;  // state.db + -wal, all runs
  std::string CpuMs;      // daemon CPU time, median of the runs
};

struct CompareFigures {
  CompareSide This, Other;
  std::string Change;  // of the median latency, this against other: "+1.2 %"
};

// `runs` bursts of `files` files of `fileKib` KiB for each program; the
// other is `other`. Nothing when a daemon or a receiver did not start
// (said on standard error).
std::optional<CompareFigures> CompareBursts(const BenchSetup& setup,
                                            const std::string& other,
                                            long files, long fileKib, int runs);

}  // namespace velt::bench
