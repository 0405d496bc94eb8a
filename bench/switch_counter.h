#pragma once
// Counts the context switches of every thread of a process, those that
// ended included: a thread of its own reads each of its threads' voluntary
// and involuntary switches from /proc every 100 ms (10 minutes at most, or
// until the process is gone) and keeps the last count of each, so that a
// worker that came and went while nobody looked still counts, but for its
// last 100 ms. Reading /proc wakes none of the process's threads. Total and
// Finish are called by one thread.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <thread>

namespace velt::bench {

class SwitchCounter {
 public:
  explicit SwitchCounter(pid_t pid);
  SwitchCounter(const SwitchCounter&) = delete;
  SwitchCounter& operator=(const SwitchCounter&) = delete;

  // The switches of all the threads seen so far, after a sample taken now.
  long long Total();
  // Threads seen so far.
  long Threads() const;
  // Stops sampling; Total stays as it was last.
  void Finish();

 private:
  void run(std::stop_token stop);
  void sample();

  const pid_t pid;
  // Guarded by mu: each thread's last count.
  mutable std::mutex mu;
  std::map<pid_t, long long> last;
  long long retired = 0;  // of the threads whose ids went to later ones
  bool finished = false;

  // Last, so that it stops before the members it uses go.
  std::jthread thread;
};

}  // namespace velt::bench
