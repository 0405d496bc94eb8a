#pragma once
// The "raw:" lines the daemon benchmark prints about a daemon's log after
// a burst: how many records of each kind of interest it holds, the most
// frequent watcher errors and the most frequent errors of failed upload
// attempts (with runs of digits folded, so that like errors count
// together). Used by one thread.

#include <string>
#include <vector>

namespace velt::bench {

// `run` opens the first line ("burst n=1000").
void PrintLogSummary(const std::string& run,
                     const std::vector<std::string>& log);

}  // namespace velt::bench
