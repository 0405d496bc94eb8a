#pragma once
// Counts running tasks; Wait blocks until the count is zero. Any thread.

#include <condition_variable>
#include <mutex>

namespace velt::base {

class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu;
  std::condition_variable zero;
  int count = 0;  // Guarded by mu
};

}  // namespace velt::base
