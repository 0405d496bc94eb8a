#pragma once
// A file-system event as the daemon's loop hands it to the Debouncer: a path
// and the set of kinds seen for it. Plain values; any thread.

#include <string>

namespace velt::daemon {

// The kinds of an event, as bits of FileEvent::Kinds (the same values as the
// platform watcher's bits).
enum class EventKind : unsigned {
  Create = 1,
  Write = 2,
  Remove = 4,
  Rename = 8,
  Chmod = 16,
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
  std::string Path;
  unsigned Kinds = 0;   // EventKind bits
  std::string OldName;  // the earlier name of a renamed file; nothing reads it
};

}  // namespace velt::daemon
