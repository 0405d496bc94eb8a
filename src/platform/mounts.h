#pragma once
// What the mounts tell of a path: whether its file system outlasts a
// reboot. Any thread; the answer is for the calling thread's mount
// namespace.

#include <optional>
#include <string>

namespace velt::platform {

// One line of /proc/self/mountinfo, its texts unescaped.
struct MountEntry {
  std::string MountPoint;  // "/", "/mnt/my disk"
  std::string Options;     // the mount's own: "rw,relatime"
  std::string Type;        // "ext4", "overlay"
  std::string UpperDir;    // an overlay's "upperdir=" option, or ""
};

// The mount that holds `path` in the calling thread's mount namespace (as
// /proc/thread-self/mountinfo tells); nullopt when `path` cannot be
// resolved or the table read.
std::optional<MountEntry> MountOf(const std::string& path);

// Whether `path` lies on a file system whose content does not outlast a
// reboot: "tmpfs" or "ramfs"; "overlay on tmpfs" or "overlay on ramfs" for
// an overlay whose upper directory lies on one, as /proc/thread-self/mountinfo
// names it. nullopt for any other file system, for an overlay whose upper
// directory cannot be reached from this mount namespace (it cannot be told),
// and when `path` cannot be examined.
std::optional<std::string> VolatileFileSystem(const std::string& path);

}  // namespace velt::platform
