#pragma once
// What the daemon's loop needs of a file-system watcher, and the notifier
// as one. The loop's thread alone calls a watcher; a test hands the loop a
// fake instead (daemon_internal.h's RunOptions).

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/notifier.h"

namespace velt::daemon {

// What the loop needs of a file-system watcher. Loop thread only.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches the directory `dir` as configured.
  virtual base::Error Add(const std::string& dir) = 0;
  // Readable when something is waiting to be read.
  virtual int Fd() const = 0;
  // Hands over, in order, each event and error waiting; whether more may
  // be waiting behind what it read.
  virtual bool ReadPending(const platform::Notifier::EventHandler& onEvent,
                           const platform::Notifier::ErrorHandler& onError) = 0;
  // Whether the kernel's queue is filling: the loop reads at once.
  virtual bool Filling() const = 0;
  // The directories (cleaned) no longer watched since the last call.
  virtual std::vector<std::string> TakeDropped() = 0;
  // Whether events were lost since the last call.
  virtual bool TakeOverflow() = 0;
};

// The platform's notifier as a watcher, watching nothing yet; fails as
// platform::Notifier::Create does.
base::Result<std::unique_ptr<Watcher>> NewNotifierWatcher();

}  // namespace velt::daemon
