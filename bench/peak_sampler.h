#pragma once
// Samples a process's threads and VmRSS every 100 ms on a thread of its
// own, for 10 minutes at most, until Finish or until the process is gone,
// so that a benchmark can report their peaks. Used by one thread.

#include <sys/types.h>

#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace velt::bench {

class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid);
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  // Stops sampling; returns {peak threads, peak VmRSS KiB, samples taken}.
  std::tuple<long, long, long> Finish();
  // "THREADS VMRSS_KIB" a line; after Finish.
  std::vector<std::string> Lines() const;

 private:
  void run(std::stop_token stop, pid_t pid);

  // Belongs to the sampling thread until Finish has joined it.
  std::vector<std::pair<long, long>> samples;
  std::jthread thread;
};

}  // namespace velt::bench
