#pragma once
// The daemon's run with its seams, for the daemon unit and its tests only:
// the watcher the loop reads (watcher.h: the notifier, or a fake), the
// logger, and the lengths of the waits, so that the loop's wiring is tested
// in-process on short waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/metrics.h"
#include "daemon/read_hold.h"
#include "daemon/watcher.h"
#include "platform/notifier.h"

namespace velt::daemon {

struct RunOptions {
  // Makes the watcher; the notifier when empty.
  std::function<base::Result<std::unique_ptr<Watcher>>()> NewWatcher;
  // Whether the run publishes its own logger (a test captures the records).
  bool InstallLogger = true;
  std::chrono::nanoseconds DebounceDelay = std::chrono::seconds(2);
  // How long after a read of the watcher the next one waits.
  std::chrono::nanoseconds NotifierHold = ReadHold::kHold;
  // The shortest time between two writes of the metrics file.
  std::chrono::nanoseconds MetricsEvery = Metrics::kEvery;
  // How long the pause the uploader asks for lasts; as asked when empty.
  std::function<std::chrono::nanoseconds(std::chrono::seconds)> Pause;
  // How long after its final failure a file that failed for want of the
  // API is offered again.
  std::chrono::nanoseconds EligibleAfter = std::chrono::minutes(5);
  // Draws the wait between two probes of the API; 5 minutes with jitter
  // when empty.
  std::function<std::chrono::steady_clock::duration()> ProbeInterval;
  // Called on the worker that is about to read the touched file `path`
  // that a catch-up found (a test holds the read there); nothing when empty.
  std::function<void(const std::string& path)> BeforeCheck;
};

// The boundary of the run's first contacts (ns since the epoch): files whose
// last status change came at or before it were there before the run. The
// real-time clock read at the start, `startNs`; for a record started in place
// of a damaged one, its `sendAfterNs` when earlier, so that what was waiting
// then is sent.
std::int64_t presentBefore(std::int64_t startNs,
                           std::optional<std::int64_t> sendAfterNs);

// RunDaemon with `options`.
int runDaemon(const std::string& configPath, const std::string& stateDir,
              const std::string& runDir, RunOptions options);

}  // namespace velt::daemon
