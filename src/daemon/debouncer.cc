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
    : state(std::make_shared<State>(delay, std::move(handler))),
      queue(timers) {}

Debouncer::~Debouncer() {
  // Each timer's body holds the state, which holds the timer: emptying the
  // table breaks that cycle, and the queue lets go of each pending timer,
  // which now calls nothing, when it comes due.
  decltype(State::timers) timers;
  {
    std::scoped_lock lock(state->mu);
    state->closed = true;
    timers.swap(state->timers);
  }
}

void Debouncer::Handle(const platform::FileEvent& event) {
  if (!HasKind(event.Kinds, EventKind::Create) &&
      !HasKind(event.Kinds, EventKind::Write)) {
    return;
  }
  std::scoped_lock lock(state->mu);
  const auto it = state->timers.find(event.Path);
  if (it != state->timers.end()) {
    queue.Reset(it->second, state->delay);
    Log(Level::Debug, "Debouncer: reset timer", {{"file", event.Path}});
    return;
  }
  Log(Level::Debug, "Debouncer: new timer", {{"file", event.Path}});
  auto timer = queue.Start(
      state->delay, [state = state, path = event.Path] { fire(*state, path); });
  state->timers.emplace(event.Path, std::move(timer));
}

void Debouncer::fire(State& state, const std::string& path) {
  {
    std::scoped_lock lock(state.mu);
    if (state.closed) return;
  }
  Log(Level::Info, "Debouncer: event triggered", {{"file", path}});
  state.handler(path);
  std::scoped_lock lock(state.mu);
  // Whichever timer the path holds by now: this one, or a newer one started
  // after this body's timer was armed again.
  state.timers.erase(path);
}

std::unique_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds delay,
                                        Debouncer::Handler handler,
                                        platform::TimerQueue& timers) {
  return std::make_unique<Debouncer>(delay, std::move(handler), timers);
}

}  // namespace velt::daemon
