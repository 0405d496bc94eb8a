#pragma once
// Threads with small stacks, for the daemon's upload workers (see
// worker_pool.h): they come and go with the work, and an upload's HTTP
// client and TLS fit in a small stack. Any thread may start one; its owner
// joins it.

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace velt::platform {

// Enough for an upload: the HTTP client and TLS run on this stack.
inline constexpr std::size_t kSmallStack = 256 * 1024;

// A thread that runs one body, joined when its owner lets it go.
class Thread {
 public:
  // Runs `body` on a new thread with a stack of `stackSize` bytes. Fails
  // when the system cannot make another thread; `body` then does not run.
  static base::Result<Thread> Start(std::function<void()> body,
                                    std::size_t stackSize = kSmallStack);
  Thread() = default;  // no thread
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Waits for the body to return.
  ~Thread() { Join(); }
  void Join();

 private:
  explicit Thread(pthread_t id) : id(id), joinable(true) {}
  pthread_t id{};
  bool joinable = false;
};

}  // namespace velt::platform
