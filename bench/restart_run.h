#pragma once
// The restart part of the daemon benchmark: a daemon starts over many
// files that its record of deliveries already holds, unchanged. A first
// daemon meets the two directories for the first time and records the
// files in them as present, sending nothing; a second one, on the same
// sandbox and so on the same record, must take every file for delivered.
// It measures the first start's peak memory, the second start (until "File
// watcher started"), the requests that followed, whether any file was read,
// the daemon's peak memory and the record's size on disk. Prints "raw:"
// lines.

#include <optional>
#include <string>

#include "bench/bench_daemon.h"

namespace velt::bench {

// The cells of the restart table, formatted.
struct RestartFigures {
  std::string FirstStart, Recorded, FirstHwmMib, Start, StartByLog, Requests,
      CaughtUp, FilesRead, ReadCalls, HwmMib, Record;
};

// Runs with a sandbox of its own, so that the record holds these files
// only. Nothing when a daemon or the receiver did not start, or the files
// could not be written (said on standard error).
std::optional<RestartFigures> RunRestart(const BenchSetup& setup, long files);

}  // namespace velt::bench
