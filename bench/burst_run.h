#pragma once
// The burst part of the daemon benchmark: N small PDFs land in the watched
// directory at once; it measures how long the daemon takes to upload them
// all, what it lost, uploaded twice or quarantined, its peak threads and
// memory, the CPU time on both sides and what it wrote to its record of
// deliveries, then lets curl post the same files to a fresh receiver as a
// reference. Prints "raw:" lines as it goes.

#include <optional>
#include <string>

#include "bench/bench_daemon.h"

namespace velt::bench {

// One burst's cells of the results table, formatted.
struct BurstFigures {
  std::string Write, Latency, Lost, Dupes, Quarantined, Threads, HwmMib, RssMib,
      DaemonCpuMs, ReceiverCpuMs, Reference;
  // From the end of the 2 s quiet period after the last write to the last
  // upload, and that time over curl's with the same files.
  std::string AfterQuiet, PaceRatio;
  // CPU time (user and system) a delivered file, in µs: the daemon's over
  // its run and curl's posting the same files; the daemon's over curl's.
  // Context switches a file: the daemon's, all threads; curl's.
  std::string DaemonUsPerFile, CurlUsPerFile, CpuRatio, SwitchesPerFile;
  // Per delivered file: "write_bytes (write calls less the log)"; and the
  // growth of state.db + -wal over the burst.
  std::string RecordWriteKib, RecordGrowthKib;
};

// Nothing when the daemon or the receiver did not start (said on standard
// error).
std::optional<BurstFigures> RunBurst(const BenchSetup& setup, long files,
                                     long fileKib);

}  // namespace velt::bench
