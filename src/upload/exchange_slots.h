#pragma once
// A fixed number of exchange slots: an upload attempt holds one while it
// talks to the server, so that a burst of thousands of files runs a few
// exchanges at a time instead of thousands of connections and buffers at
// once. Any thread.

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace velt::upload {

class ExchangeSlots {
 public:
  explicit ExchangeSlots(int count) : free(count) {}

  // Waits for a free slot; false when `cancel` is requested first.
  bool Acquire(std::stop_token cancel) {
    std::unique_lock lock(mu);
    if (!freed.wait(lock, cancel, [this] { return free > 0; })) return false;
    --free;
    return true;
  }

  void Release() {
    {
      std::scoped_lock lock(mu);
      ++free;
    }
    freed.notify_one();
  }

 private:
  std::mutex mu;
  std::condition_variable_any freed;
  int free;  // Guarded by mu
};

}  // namespace velt::upload
