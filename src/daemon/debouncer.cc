#include "daemon/debouncer.h"

#include <utility>

#include "base/log.h"

namespace velt::daemon {

using base::Level;
using base::Log;
using platform::EventKind;
using platform::HasKind;

Debouncer::Debouncer(std::chrono::nanoseconds delay, Handler handler,
                     platform::TimerQueue& timers)
    : state(std::make_shared<State>(delay, std::move(handler), timers)) {}

Debouncer::~Debouncer() {
  // The timer's body holds the state, which holds the timer: dropping the
  // handle breaks that cycle, and the queue lets go of a pending timer, which
  // now calls nothing, when it comes due. What was waiting goes unlocked.
  std::shared_ptr<platform::TimerQueue::Timer> timer;
  std::deque<Arm> arms;
  Waiting waiting;
  std::scoped_lock lock(state->mu);
  state->closed = true;
  timer.swap(state->timer);
  arms.swap(state->arms);
  waiting.swap(state->waiting);
}

void Debouncer::Handle(const platform::FileEvent& event) {
  if (!HasKind(event.Kinds, EventKind::Create) &&
      !HasKind(event.Kinds, EventKind::Write)) {
    return;
  }
  State& s = *state;
  bool fresh = false;
  {
    std::scoped_lock lock(s.mu);
    const auto [entry, added] = s.waiting.try_emplace(event.Path, 0);
    fresh = added;
    ++entry->second;
    const bool idle = s.arms.empty();
    s.arms.push_back(
        {Clock::now() + std::chrono::duration_cast<Clock::duration>(s.delay),
         &*entry});
    // Otherwise the timer is armed for the front already, or its body runs
    // and arms it before it returns.
    if (idle) {
      if (s.timer) {
        s.queue.Reset(s.timer, s.delay);
      } else {
        s.timer = s.queue.Start(s.delay, [state = state] { fire(*state); });
      }
    }
  }
  Log(Level::Debug, fresh ? "Debouncer: new timer" : "Debouncer: reset timer",
      {{"file", event.Path}});
}

void Debouncer::dropStale(State& s) {
  while (!s.arms.empty() && s.arms.front().path->second > 1) {
    --s.arms.front().path->second;
    s.arms.pop_front();
  }
}

void Debouncer::fire(State& s) {
  std::unique_lock lock(s.mu);
  while (!s.closed) {
    dropStale(s);
    if (s.arms.empty()) return;
    const Clock::time_point now = Clock::now();
    const Clock::time_point next = s.arms.front().deadline;
    if (next > now) {
      s.queue.Reset(s.timer, next - now);
      return;
    }
    // The path's last arm is due: it stops waiting before its call.
    Waiting::node_type entry = s.waiting.extract(s.arms.front().path->first);
    s.arms.pop_front();
    lock.unlock();
    std::string path = std::move(entry.key());
    Log(Level::Info, "Debouncer: event triggered", {{"file", path}});
    s.handler(std::move(path));
    lock.lock();
  }
}

std::unique_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds delay,
                                        Debouncer::Handler handler,
                                        platform::TimerQueue& timers) {
  return std::make_unique<Debouncer>(delay, std::move(handler), timers);
}

}  // namespace velt::daemon
