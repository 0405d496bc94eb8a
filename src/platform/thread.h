#pragma once
// Detached threads with small stacks, for the daemon's upload workers (see
// worker_pool.h): they come and go with the work, and an upload's HTTP
// client and TLS fit in a small stack. Any thread may start one.

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace velt::platform {

// Enough for an upload: the HTTP client and TLS run on this stack.
inline constexpr std::size_t kSmallStack = 256 * 1024;

// Runs `body` on a new detached thread with a stack of `stackSize` bytes.
// The caller counts the thread if anyone must wait for it. Fails when the
// system cannot make another thread; `body` then does not run.
base::Error StartDetached(std::function<void()> body,
                          std::size_t stackSize = kSmallStack);

}  // namespace velt::platform
