#pragma once
// Where threads hand results back to a loop: Post from any thread, and the
// loop, which polls Fd(), takes everything posted so far with TakeAll. An
// eventfd tells the loop that something came, so it needs no timer to look.

#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace velt::platform {

// An eventfd that wakes a loop (behind an Inbox): readable once raised,
// until cleared. Not a POSIX signal: those are SignalWatch's.
class Wakeup {
 public:
  static base::Result<Wakeup> Create();
  int Fd() const { return fd.Get(); }
  // Makes Fd() readable; any thread.
  void Raise() const;
  // Makes it unreadable again.
  void Clear() const;

 private:
  explicit Wakeup(UniqueFd fd) : fd(std::move(fd)) {}
  UniqueFd fd;
};

template <typename T>
class Inbox {
 public:
  explicit Inbox(Wakeup wakeup) : signal(std::move(wakeup)) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  int Fd() const { return signal.Fd(); }
  // Raises the wake-up only for the first item since the loop last took
  // them: it stays raised until TakeAll, so a second raise is a wasted call.
  void Post(T item) {
    std::scoped_lock lock(mu);
    items.push_back(std::move(item));
    if (items.size() == 1) signal.Raise();
  }
  // What was posted since the last call, oldest first.
  std::vector<T> TakeAll() {
    std::vector<T> taken;
    std::scoped_lock lock(mu);
    signal.Clear();
    taken.swap(items);
    return taken;
  }

 private:
  const Wakeup signal;
  // Guarded by mu.
  std::mutex mu;
  std::vector<T> items;
};

}  // namespace velt::platform
