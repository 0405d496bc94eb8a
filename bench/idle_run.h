#pragma once
// The idle part of the daemon benchmark: a daemon whose directories stay
// empty, watched for a while; what it costs doing nothing (memory, CPU
// time, context switches, threads), and that its record of deliveries
// stays as it was. Prints a "raw:" line.

#include <chrono>
#include <optional>
#include <string>

#include "bench/bench_daemon.h"

namespace velt::bench {

// The cells of the idle table, formatted.
struct IdleFigures {
  std::string RssStartMib, RssEndMib, CpuMs, ContextSwitches, Threads;
  std::string RecordStart, RecordEnd;  // state.db + -wal, bytes
  std::string WriteBytes;              // write_bytes over the run
};

// Nothing when the daemon did not start (said on standard error).
std::optional<IdleFigures> RunIdle(const BenchSetup& setup,
                                   std::chrono::seconds length);

}  // namespace velt::bench
