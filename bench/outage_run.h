#pragma once
// The outage part of the daemon benchmark: a daemon starts over many files
// that wait for the API, each quarantined after a failure of the
// unreachable kind more than 5 minutes ago and unchanged since, against a
// receiver that answers again. It measures the start (until "File watcher
// started"), the probe's request, the round that sends every file again
// (until the last "Sent a file that had failed"), the requests received
// per file (lost and repeated ones), the daemon's peak memory next to the
// same start over the same files recorded as delivered, and what it left
// waiting; then the idle daemon with a few files waiting and the API down
// (outage_idle.h). Prints "raw:" lines.

#include <optional>
#include <string>

#include "bench/bench_daemon.h"
#include "bench/outage_idle.h"

namespace velt::bench {

// The cells of the outage table, formatted; Baseline* of the start over the
// files recorded as delivered.
struct OutageFigures {
  std::string Prepared;              // writing the files; the copies and rows
  std::string Start, BaselineStart;  // process start -> watching (s)
  std::string Probe;                 // process start -> the probe's request (s)
  std::string RoundFirst;  // process start -> the round's first request (s)
  std::string RoundLast;   // process start -> last request; by its log (s)
  std::string Pace;        // files sent again a second, in the round
  std::string Received, Lost, Dupes;  // requests; per file name
  std::string BaselineRequests;
  std::string SentLogged, CopiesRemoved;  // its log's records
  std::string LeftWaiting;  // rows still failed; copies still there
  std::string Warnings;     // WARN records of its log
  std::string HwmMib, BaselineHwmMib, HwmRaiseMib;
  std::string HwmAtStartMib, BaselineHwmAtStartMib;  // at watching
  std::string RssMib, BaselineRssMib;  // sampled peak after watching
  std::string Record, BaselineRecord;  // on disk before the start
  std::string Threads, CpuMs;
  OutageIdleFigures Idle;
};

// Runs with sandboxes of its own, so that the record holds these files
// only. Nothing when a daemon or the receiver did not start, or the files
// or the record could not be written (said on standard error).
std::optional<OutageFigures> RunOutage(const BenchSetup& setup, long files);

}  // namespace velt::bench
