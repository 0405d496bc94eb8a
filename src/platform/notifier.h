#pragma once
// The file-system notifier of the daemon, on Linux inotify: watches
// directories (not their subdirectories) and turns the kernel's records into
// FileEvents, each a path and a set of kinds. The event vocabulary below is
// plain values for any thread; the daemon's loop polls Notifier::Fd() and
// calls ReadPending on its own thread, and nothing else touches the instance.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace velt::platform {

// The kinds of an event, as bits of FileEvent::Kinds.
enum class EventKind : unsigned {
  Create = 1,  // created, or moved in
  Write = 2,
  Remove = 4,
  Rename = 8,  // moved away
  Chmod = 16,  // metadata changed
};

// The bit of `kind` in a set of kinds.
constexpr unsigned KindBit(EventKind kind) {
  return static_cast<unsigned>(kind);
}
constexpr unsigned operator|(EventKind a, EventKind b) {
  return KindBit(a) | KindBit(b);
}
constexpr unsigned operator|(unsigned kinds, EventKind kind) {
  return kinds | KindBit(kind);
}
// Whether the set `kinds` holds `kind`.
constexpr bool HasKind(unsigned kinds, EventKind kind) {
  return (kinds & KindBit(kind)) != 0;
}

struct FileEvent {
  // The cleaned watched directory, "/" and the entry's name; the directory
  // alone for an event about itself.
  std::string Path;
  unsigned Kinds = 0;  // EventKind bits
};

class Notifier {
 public:
  // What one read takes at most.
  static constexpr std::size_t kReadBytes = 65536;
  using EventHandler = std::function<void(FileEvent)>;
  using ErrorHandler = std::function<void(base::Error)>;

  // A new inotify instance, non-blocking and close-on-exec. When the user's
  // instances are at their limit the error names the setting that raises
  // it, fs.inotify.max_user_instances.
  static base::Result<std::unique_ptr<Notifier>> Create();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches the directory `dir` (cleaned lexically first). Fails with the
  // system's error; when the user's watches are at their limit it names the
  // setting that raises it, fs.inotify.max_user_watches.
  base::Error Add(const std::string& dir);
  // Readable when records are waiting.
  int Fd() const { return fd.Get(); }
  // Reads the records waiting (up to kReadBytes) and hands over each event
  // or error in order. `keepGoing` is asked before each; once it says no,
  // the rest of what was read is dropped. Returns whether the read filled
  // its buffer, so that more records may be waiting behind it.
  bool ReadPending(const EventHandler& onEvent, const ErrorHandler& onError,
                   const std::function<bool()>& keepGoing);
  // Whether the kernel's queue holds a good part of what it can before it
  // overflows: records of at least kFillingBytes, a quarter of its bound
  // (fs.inotify.max_queued_events) counted in records without a name. False
  // when the kernel does not say.
  bool Filling() const;
  // The directories (cleaned, as added) whose watches were dropped since
  // the last call: removed, moved away or unmounted. Nothing is reported
  // from them any more.
  std::vector<std::string> TakeDropped();
  // Whether the kernel's event queue overflowed since the last call: events
  // were lost, and what they told must be learnt again from the
  // directories themselves.
  bool TakeOverflow() { return std::exchange(overflowed, false); }

 private:
  friend class NotifierTest;

  Notifier(UniqueFd fd, std::size_t fillingBytes)
      : fd(std::move(fd)), fillingBytes(fillingBytes) {}
  // Walks the records of one read, `bytes`, as ReadPending describes. A
  // buffer that ends inside a record is reported as a short read after the
  // whole records before it.
  void handleRecords(std::string_view bytes, const EventHandler& onEvent,
                     const ErrorHandler& onError,
                     const std::function<bool()>& keepGoing);
  // One record: an event, an error, or a dropped watch.
  void handleRecord(int wd, std::uint32_t mask, std::string_view name,
                    const EventHandler& onEvent, const ErrorHandler& onError);

  void drop(std::unordered_map<int, std::string>::iterator watch);

  UniqueFd fd;
  const std::size_t fillingBytes;
  std::unordered_map<int, std::string> watches;  // descriptor -> cleaned dir
  std::vector<std::string> dropped;
  bool overflowed = false;
};

}  // namespace velt::platform
