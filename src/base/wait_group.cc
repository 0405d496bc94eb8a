/*
 * Add notifies under the lock when the count reaches zero; Wait rechecks the count after waking.
 */
#include "base/wait_group.h"

#include <cassert>

namespace velt::base {

void WaitGroup::Add(int n) {
  std::scoped_lock lock(mu);
  count += n;
  assert(count >= 0);
  if (count == 0) zero.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu);
  zero.wait(lock, [this] { return count == 0; });
}

}  // namespace velt::base
