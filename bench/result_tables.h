#pragma once
// The tables velt-bench prints at the end, one for each part that ran,
// aligned as `column -t` aligns them, so that figures from earlier runs
// stay comparable. Used by one thread.

#include <optional>
#include <vector>

#include "bench/bench_options.h"
#include "bench/big_file_run.h"
#include "bench/burst_compare.h"
#include "bench/burst_run.h"
#include "bench/idle_run.h"
#include "bench/outage_run.h"
#include "bench/restart_run.h"

namespace velt::bench {

// What the parts measured; the optional ones are empty when not asked for.
struct BenchResults {
  std::vector<BurstFigures> Bursts;
  std::optional<CompareFigures> Compare;
  BigFileFigures Big;
  IdleFigures Idle;
  std::optional<RestartFigures> Restart;
  std::optional<OutageFigures> Outage;
};

// Prints the tables of `results` to standard output, in the order bursts,
// large file, idle, restart, outage, comparison.
void PrintResultTables(const BenchOptions& opts, const BenchResults& results);

}  // namespace velt::bench
