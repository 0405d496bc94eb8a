/*
 * Keeps a task count for each path in flight and settles by it what a settled path, an offer or a
 * catch-up's find comes to. Settled, TakeOffer and CatchUpCheck raise a path's count; TaskEnded
 * lowers it, and CheckEnded does so through TaskEnded. Each raise therefore needs its one end
 * before Idle can turn true.
 */
#include "daemon/plan.h"

#include <utility>

namespace velt::daemon {

void Plan::Settled(std::string path) {
  ++inFlight[path];
  settled.push_back(std::move(path));
}

std::optional<std::string> Plan::NextTask(int ahead) {
  if (stepsOut >= ahead || settled.empty()) return std::nullopt;
  std::string path = std::move(settled.front());
  settled.pop_front();
  ++stepsOut;
  return path;
}

bool Plan::TaskEnded(const std::string& path) {
  auto it = inFlight.find(path);
  // A path with two tasks goes from 2 to 1 at the first end and stops here; the second brings it
  // to 0 and goes on to the erase.
  if (it == inFlight.end() || --it->second > 0) return false;
  inFlight.erase(it);
  return lookAgain.erase(path) > 0;
}

bool Plan::TakeOffer(const std::string& path) {
  if (inFlight.contains(path)) return false;
  ++inFlight[path];
  return true;
}

Plan::Found Plan::CatchUpSend(const std::string& path) {
  // A path under way has no row yet: it is looked at again once its
  // upload has ended instead.
  if (!inFlight.contains(path)) return Found::Send;
  lookAgain.insert(path);
  return Found::LookAgain;
}

bool Plan::CatchUpCheck(const std::string& path, record::Row row) {
  if (inFlight.contains(path)) {
    lookAgain.insert(path);
    return false;
  }
  ++inFlight[path];
  // Holds the start's count back until CheckEnded takes this check off again.
  if (!started) ++startChecks;
  checks.push_back({path, std::move(row), !started});
  return true;
}

std::optional<Plan::TouchedFile> Plan::NextCheck(int maxOut) {
  if (checksOut >= maxOut || checks.empty()) return std::nullopt;
  TouchedFile check = std::move(checks.front());
  checks.pop_front();
  ++checksOut;
  return check;
}

Plan::CheckEnd Plan::CheckEnded(const TouchedFile& check, bool same, bool dropped,
                                bool stopping) {
  --checksOut;
  CheckEnd end;
  // Must come before CatchUpSend: with this check still counted, the path would be in flight and
  // the answer LookAgain, not Send.
  const bool again = TaskEnded(check.Path);
  if (same) {
    // A catch-up that found the file meanwhile saw the row before this one.
    end.LookAgain = again && !stopping;
    end.KeepRow = true;
  } else if (!dropped && !stopping) {
    end.Send = CatchUpSend(check.Path);
    if (check.OfStart) ++startSent;
  }
  if (check.OfStart) {
    --startChecks;
    end.StartSent = startOver();
  }
  return end;
}

std::optional<int> Plan::Started(int sent) {
  started = true;
  startSent += sent;
  return startOver();
}

std::optional<int> Plan::startOver() {
  if (!started || startChecks > 0 || startSent == 0 || startReported) {
    return std::nullopt;
  }
  startReported = true;
  return startSent;
}

}  // namespace velt::daemon
