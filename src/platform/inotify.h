#pragma once
// The file-system notifier of the daemon, on Linux inotify: watches
// directories (not their subdirectories) and turns the kernel's records into
// events with a path and a set of kinds. The daemon's loop polls Fd() and
// calls ReadPending on its own thread; nothing else touches the instance.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace velt::platform {

// Kinds of a watch event, as bits.
inline constexpr unsigned kWatchCreate = 1;
inline constexpr unsigned kWatchWrite = 2;
inline constexpr unsigned kWatchRemove = 4;
inline constexpr unsigned kWatchRename = 8;
inline constexpr unsigned kWatchChmod = 16;

struct WatchEvent {
  // The cleaned watched directory, "/" and the entry's name; the directory
  // alone for an event about itself.
  std::string Path;
  unsigned Kinds = 0;
};

class Notifier {
 public:
  // A new inotify instance, non-blocking and close-on-exec.
  static base::Result<std::unique_ptr<Notifier>> Create();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches the directory `dir` (cleaned lexically first).
  base::Error Add(const std::string& dir);
  // Readable when records are waiting.
  int Fd() const { return fd.Get(); }
  // Reads the records waiting (up to 64 KiB) and hands over each event or
  // error in order. `keepGoing` is asked before each; once it says no, the
  // rest of what was read is dropped.
  void ReadPending(const std::function<void(WatchEvent)>& onEvent,
                   const std::function<void(base::Error)>& onError,
                   const std::function<bool()>& keepGoing);
  // The directories (cleaned, as added) whose watches were dropped since
  // the last call: removed, moved away or unmounted. Nothing is reported
  // from them any more.
  std::vector<std::string> TakeDropped();

 private:
  explicit Notifier(UniqueFd fd) : fd(std::move(fd)) {}
  // One record: an event, an error, or a dropped watch.
  void handleRecord(int wd, std::uint32_t mask, std::string_view name,
                    const std::function<void(WatchEvent)>& onEvent,
                    const std::function<void(base::Error)>& onError);

  void drop(std::unordered_map<int, std::string>::iterator watch);

  UniqueFd fd;
  std::unordered_map<int, std::string> watches;  // descriptor -> cleaned dir
  std::vector<std::string> dropped;
};

}  // namespace velt::platform
