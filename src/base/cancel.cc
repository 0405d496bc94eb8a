#include "base/cancel.h"

namespace velt::base {

void CancelToken::Cancel() {
  if (!source.request_stop()) return;
  // A waiter checks the state under mu before it sleeps; taking mu here after
  // the state changed means it either saw the change or is already asleep
  // and gets the notification.
  { std::scoped_lock lock(mu); }
  cv.notify_all();
}

std::string_view CancelToken::Reason() const {
  return Cancelled() ? kCancelledReason : std::string_view();
}

bool CancelToken::WaitFor(std::chrono::nanoseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  if (timeout <= std::chrono::nanoseconds::zero()) return Cancelled();
  // A deadline past the clock's range (a "forever" timeout) is clamped.
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline = timeout < Clock::time_point::max() - now
                                         ? now + timeout
                                         : Clock::time_point::max();
  std::unique_lock lock(mu);
  return cv.wait_until(lock, deadline, [this] { return Cancelled(); });
}

}  // namespace velt::base
