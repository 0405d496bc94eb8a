#include "platform/mounts.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "platform/mounts_internal.h"

namespace velt::platform {
namespace {

// The pieces of `text` between single `sep` characters.
std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(sep);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// A field of mountinfo unescaped: the kernel writes a space, tab, newline,
// backslash (and in an option's value a comma or "=") as a backslash and
// three octal digits, "\040" for a space.
std::string unescapeMount(std::string_view text) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] <= '3' &&
        octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      out += static_cast<char>((text[i + 1] - '0') * 64 +
                               (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether the mount point `mount` is `path` or one of its parents.
bool holds(std::string_view mount, std::string_view path) {
  if (!path.starts_with(mount)) return false;
  return mount == "/" || path.size() == mount.size() ||
         path[mount.size()] == '/';
}

// The type of the file system holding `path` (statfs's f_type), or nullopt
// when it cannot be statted. Its low 32 bits: on 32-bit targets f_type is a
// signed int, in which RAMFS_MAGIC reads as a negative number.
std::optional<std::uint32_t> fileSystemType(const std::string& path) {
  struct statfs fs;
  for (;;) {
    if (statfs(path.c_str(), &fs) == 0) {
      return static_cast<std::uint32_t>(fs.f_type);
    }
    if (errno != EINTR) return std::nullopt;
  }
}

std::optional<std::string> memoryFileSystem(std::uint32_t type) {
  if (type == TMPFS_MAGIC) return "tmpfs";
  if (type == RAMFS_MAGIC) return "ramfs";
  return std::nullopt;
}

}  // namespace

std::optional<MountEntry> mountHolding(std::string_view mountinfo,
                                       std::string_view path) {
  constexpr std::string_view kUpperDir = "upperdir=";
  std::optional<MountEntry> best;
  for (std::string_view line : splitOn(mountinfo, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE
    // SUPER-OPTIONS
    const std::vector<std::string_view> fields = splitOn(line, ' ');
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    std::string mountPoint = unescapeMount(fields[4]);
    if (!holds(mountPoint, path)) continue;
    // Of mounts on one point the later hides the earlier.
    if (best && mountPoint.size() < best->MountPoint.size()) continue;
    MountEntry entry{std::move(mountPoint), unescapeMount(fields[5]),
                     unescapeMount(fields[dash + 1]), ""};
    for (std::string_view option : splitOn(fields[dash + 3], ',')) {
      if (option.starts_with(kUpperDir)) {
        entry.UpperDir = unescapeMount(option.substr(kUpperDir.size()));
      }
    }
    best = std::move(entry);
  }
  return best;
}

std::optional<MountEntry> MountOf(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  // The calling thread's mounts: statfs and canonical resolve in its mount
  // namespace, which may be its own (unshare), not the process's.
  base::Result<std::string> mountinfo = ReadFile("/proc/thread-self/mountinfo");
  if (!mountinfo) return std::nullopt;
  return mountHolding(*mountinfo, real.native());
}

std::optional<std::string> VolatileFileSystem(const std::string& path) {
  const std::optional<std::uint32_t> type = fileSystemType(path);
  if (!type) return std::nullopt;
  if (*type != OVERLAYFS_SUPER_MAGIC) return memoryFileSystem(*type);
  const std::optional<MountEntry> mount = MountOf(path);
  if (!mount || mount->Type != "overlay" || mount->UpperDir.empty()) {
    return std::nullopt;
  }
  // The upper directory is named as its mounter saw it: inside a container,
  // of an overlay that its host made, that name mostly leads nowhere.
  const std::optional<std::uint32_t> upperType =
      fileSystemType(mount->UpperDir);
  if (!upperType) return std::nullopt;
  const std::optional<std::string> upper = memoryFileSystem(*upperType);
  if (!upper) return std::nullopt;
  return "overlay on " + *upper;
}

}  // namespace velt::platform
