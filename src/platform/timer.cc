#include "platform/timer.h"

#include <utility>

namespace velt::platform {

void TimerQueue::Start(Clock::time_point at, std::function<void()> body) {
  // A multimap puts an equal key after those already there.
  queue.emplace(at, std::move(body));
}

std::optional<TimerQueue::Clock::time_point> TimerQueue::NextDeadline() const {
  if (queue.empty()) return std::nullopt;
  return queue.begin()->first;
}

void TimerQueue::RunDue(Clock::time_point now) {
  while (!queue.empty() && queue.begin()->first <= now) {
    std::function<void()> body = std::move(queue.begin()->second);
    queue.erase(queue.begin());
    body();
  }
}

}  // namespace velt::platform
