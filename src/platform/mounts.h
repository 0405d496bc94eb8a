#pragma once
// What the mounts tell of a path: whether its file system outlasts a
// reboot. Any thread; the answer is for the calling thread's mount
// namespace.

#include <optional>
#include <string>

namespace velt::platform {

// Whether `path` lies on a file system whose content does not outlast a
// reboot: "tmpfs" or "ramfs"; "overlay on tmpfs" or "overlay on ramfs" for
// an overlay whose upper directory lies on one, as /proc/thread-self/mountinfo
// names it. nullopt for any other file system, for an overlay whose upper
// directory cannot be reached from this mount namespace (it cannot be told),
// and when `path` cannot be examined.
std::optional<std::string> VolatileFileSystem(const std::string& path);

}  // namespace velt::platform
