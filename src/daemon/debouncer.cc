/*
 * Handle appends a deadline for each arming event and never searches the queue for the ones it
 * overtakes. Their removal is left to dropStale, which NextDeadline and TakeDue run before they
 * look at the front. The count in a path's entry is what tells an overtaken deadline from the real
 * one.
 */
#include "daemon/debouncer.h"

#include <utility>

#include "base/log.h"
#include "platform/notifier.h"

namespace velt::daemon {

using base::Level;
using base::Log;
using platform::EventKind;
using platform::HasKind;

void Debouncer::Handle(const std::string& path, unsigned kinds,
                       Clock::time_point now) {
  if (!HasKind(kinds, EventKind::Create) && !HasKind(kinds, EventKind::Write)) {
    return;
  }
  const auto [entry, added] = waiting.try_emplace(path, 0);
  ++entry->second;
  arms.push_back(
      {now + std::chrono::duration_cast<Clock::duration>(delay), &*entry});
  Log(Level::Debug, added ? "Debouncer: new timer" : "Debouncer: reset timer",
      {{"file", path}});
}

void Debouncer::dropStale() {
  // Events for one path at 0 and 10 ms leave a count of 2: the arm of 0 goes, the count drops to
  // 1, and the arm of 10 stays.
  while (!arms.empty() && arms.front().path->second > 1) {
    --arms.front().path->second;
    arms.pop_front();
  }
}

std::optional<Debouncer::Clock::time_point> Debouncer::NextDeadline() {
  dropStale();
  if (arms.empty()) return std::nullopt;
  return arms.front().deadline;
}

void Debouncer::TakeDue(Clock::time_point now,
                        const std::function<void(std::string path)>& each) {
  for (;;) {
    dropStale();
    if (arms.empty() || arms.front().deadline > now) return;
    // The path's last arm is due: it stops waiting before its call.
    Entries::node_type entry = waiting.extract(arms.front().path->first);
    arms.pop_front();
    std::string path = std::move(entry.key());
    Log(Level::Info, "Debouncer: event triggered", {{"file", path}});
    each(std::move(path));
  }
}

}  // namespace velt::daemon
