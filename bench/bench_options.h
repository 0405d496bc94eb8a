#pragma once
// velt-bench's command line: which parts run, how large, and with which
// daemon programs. Used by one thread.

#include <string>
#include <vector>

namespace velt::bench {

// The usage text, printed when the command line is not understood.
extern const char kBenchUsage[];

struct BenchOptions {
  std::vector<long> Bursts = {1000, 10000};
  long BurstKib = 10;
  long BigMib = 1024;
  bool BigSparse = false;
  long BigRuns = 5;
  long IdleSecs = 30;
  long RestartFiles = 100'000;  // 0: no restart part
  long WaitingFiles = 100'000;  // 0: no outage part
  std::string CompareDaemon;    // "": no comparison
  long CompareFiles = 10'000;
  long CompareRuns = 3;
  bool KeepWork = false;
  std::string WorkRoot = "/tmp";
  std::string Daemon;  // "": the velt-connect beside this program
  std::string Tree = "?";
  long long StartedUs = 0;  // 0: when this program started
};

// Fills `opts` from the flags (each followed by its value); false when one
// is unknown, lacks its value or is out of range.
bool ParseBenchArgs(int argc, char** argv, BenchOptions& opts);

// What sizes the runs, defaults included, as the flags that would ask for
// it: "--bursts \"1000 10000\" --burst-kib 10 ...". The comparison's flags
// come only with a daemon to compare.
std::string SettingsText(const BenchOptions& opts);

}  // namespace velt::bench
