/*
 * Tests two questions about mounts: which entry of a mountinfo text holds a path, and whether a
 * real path lies on a file system kept in memory. The first is put to mountHolding with literal
 * texts, so it needs nothing from the host. The second is put to VolatileFileSystem, first on what
 * the host has mounted, then on tmpfs, ramfs and overlay mounts made by a thread in a mount
 * namespace of its own. Where the host lacks a tmpfs, a disk or the right to mount, the tests of
 * real mounts skip instead of failing.
 */
#include "platform/mounts.h"

#include <linux/magic.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/mounts_internal.h"
#include "testutil/temp_dir.h"

namespace velt::platform {
namespace {

// "POINT|TYPE|UPPER" of a mount, or "none".
std::string describe(const std::optional<MountEntry>& mount) {
  if (!mount) return "none";
  // A mount without an upper directory keeps the last bar, so the ext4 root reads "/|ext4|".
  return mount->MountPoint + "|" + mount->Type + "|" + mount->UpperDir;
}

TEST(MountHoldingTest, Cases) {
  const std::string kExt4Root =
      "22 1 179:2 / / rw,noatime shared:1 - ext4 /dev/mmcblk0p2 rw\n";
  // One text serves two cases: "/var/lib/velt-connect" is held by the overlay on "/", while
  // "/media/root-rw/overlay/var" is held by the tmpfs, whose longer mount point wins although its
  // line comes first.
  const std::string kOverlayRoot =
      "19 1 0:17 / /media/root-rw rw,relatime shared:2 - tmpfs tmpfs "
      "rw,size=480000k\n"
      "21 1 0:19 / / rw,relatime shared:1 - overlay overlayroot "
      "rw,lowerdir=/media/root-ro,upperdir=/media/root-rw/overlay,"
      "workdir=/media/root-rw/overlay-workdir\n";
  struct Case {
    const char* name;
    std::string mountinfo;
    const char* path;
    const char* want;
  };
  // The doubled backslash puts the four characters \040 into the text, the octal escape mountinfo
  // uses for a space; \054 is a comma and \134 a backslash. Only the mount point is unescaped,
  // never the path asked about: "/mnt/my\040disk" does not equal "/mnt/my disk" and falls back to
  // the root. Of the malformed lines, the first has no separator and the second has nothing after
  // it.
  const Case kCases[] = {
      {"an ext4 root", kExt4Root, "/var/lib/velt-connect", "/|ext4|"},
      {"the root itself", kExt4Root, "/", "/|ext4|"},
      {"an overlay root", kOverlayRoot, "/var/lib/velt-connect",
       "/|overlay|/media/root-rw/overlay"},
      {"the overlay's upper directory", kOverlayRoot,
       "/media/root-rw/overlay/var", "/media/root-rw|tmpfs|"},
      {"escaped spaces",
       kExt4Root + "40 22 8:1 / /mnt/my\\040disk rw - vfat /dev/sda1 rw\n",
       "/mnt/my disk/scans", "/mnt/my disk|vfat|"},
      {"an escaped name read as it is written",
       kExt4Root + "40 22 8:1 / /mnt/my\\040disk rw - vfat /dev/sda1 rw\n",
       "/mnt/my\\040disk", "/|ext4|"},
      {"an escaped upper directory",
       "30 1 0:30 / / rw - overlay overlay "
       "rw,lowerdir=/ro,upperdir=/run/a\\054b\\040c\\134d,workdir=/run/w\n",
       "/srv", "/|overlay|/run/a,b c\\d"},
      {"the longest mount point",
       kExt4Root + "41 22 0:33 / /home rw - btrfs /dev/sdb rw\n" +
           "42 41 0:34 / /home/pi/scans rw - tmpfs tmpfs rw\n",
       "/home/pi/scans/in", "/home/pi/scans|tmpfs|"},
      {"the mount itself", kExt4Root + "41 22 0:33 / /home rw - btrfs x rw\n",
       "/home", "/home|btrfs|"},
      {"element boundaries", kExt4Root + "41 22 0:33 / /home rw - btrfs x rw\n",
       "/home2/pi", "/|ext4|"},
      {"a later mount on the same point",
       kExt4Root + "30 22 0:27 / /dev/shm rw - tmpfs tmpfs rw\n" +
           "35 30 0:31 / /dev/shm rw - ramfs ramfs rw\n",
       "/dev/shm/x", "/dev/shm|ramfs|"},
      {"tags before the separator",
       "22 1 179:2 / / rw shared:1 master:7 propagate_from:3 - ext4 r rw\n",
       "/x", "/|ext4|"},
      {"malformed lines",
       "22 1 179:2 / / rw ext4 /dev/root rw\n"
       "23 1 0:1 / /x rw -\n\n",
       "/x", "none"},
      {"no mounts", "", "/", "none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, describe(mountHolding(c.mountinfo, c.path)));
  }
}

// Whether statfs says `path` is on one of the file systems that
// VolatileFileSystem looks into.
bool memoryOrOverlay(const std::string& path) {
  struct statfs fs {};
  // A path that cannot be examined counts as memory or overlay, so the callers leave it out
  // instead of expecting an answer for it.
  if (statfs(path.c_str(), &fs) != 0) return true;
  // f_type is a signed word whose width depends on the architecture. RAMFS_MAGIC has its top bit
  // set, so a 32-bit f_type would hold it as a negative number; the cast makes the comparison the
  // same everywhere.
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  return type == TMPFS_MAGIC || type == RAMFS_MAGIC ||
         type == OVERLAYFS_SUPER_MAGIC;
}

// A TempDir under `base`: TempDir reads TMPDIR as it is made, and only then.
std::unique_ptr<testutil::TempDir> tempDirUnder(const std::string& base) {
  const char* old = getenv("TMPDIR");
  // Copied because setenv may invalidate what getenv returned. nullopt records that the variable
  // was unset, so that it is removed again afterwards and not left empty.
  const std::optional<std::string> saved =
      old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TMPDIR", base.c_str(), 1);
  auto dir = std::make_unique<testutil::TempDir>();
  if (saved) {
    setenv("TMPDIR", saved->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return dir;
}

TEST(VolatileFileSystemTest, HostFileSystems) {
  struct statfs shm {};
  if (statfs("/dev/shm", &shm) != 0 ||
      static_cast<std::uint32_t>(shm.f_type) != TMPFS_MAGIC) {
    GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  }
  const std::unique_ptr<testutil::TempDir> inMemory = tempDirUnder("/dev/shm");
  EXPECT_EQ(std::optional<std::string>("tmpfs"),
            VolatileFileSystem(inMemory->Path()));
  // A path that does not exist gets no answer, even though its parent is on the tmpfs.
  EXPECT_EQ(std::nullopt, VolatileFileSystem(inMemory->Join("missing")));

  testutil::TempDir own;
  // Counts the paths really checked, so that a host with neither on a disk shows up as a skip and
  // not as a pass.
  int onDisk = 0;
  for (const std::string& path : {own.Path(), std::string(".")}) {
    SCOPED_TRACE(path);
    if (memoryOrOverlay(path)) continue;
    ++onDisk;
    EXPECT_EQ(std::nullopt, VolatileFileSystem(path));
  }
  if (onDisk == 0) GTEST_SKIP() << "neither TMPDIR nor . is on a disk here";
}

// Mounts a file system of `type` (tmpfs, ramfs) at the new directory `dir`.
bool mountAt(const char* type, const std::string& dir) {
  // The type doubles as the source, since these file systems have no device behind them.
  return mkdir(dir.c_str(), 0755) == 0 &&
         mount(type, dir.c_str(), type, 0, nullptr) == 0;
}

// An overlay at the new directory `merged` over an empty lower directory
// beside it, its upper and work directories made in `upperBase`.
bool overlayAt(const std::string& merged, const std::string& upperBase) {
  const std::string lower = merged + "-lower";
  const std::string upper = upperBase + "/upper";
  const std::string work = upperBase + "/work";
  // With `merged` d/m and `upperBase` d/mem this gives lowerdir=d/m-lower, upperdir=d/mem/upper
  // and workdir=d/mem/work. Overlayfs wants the upper and work directories on the same mount,
  // hence the shared base.
  const std::string options =
      "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  return mkdir(merged.c_str(), 0755) == 0 && mkdir(lower.c_str(), 0755) == 0 &&
         mkdir(upper.c_str(), 0755) == 0 && mkdir(work.c_str(), 0755) == 0 &&
         mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) == 0;
}

// The real kernel's answers, on mounts made in a mount namespace of the
// testing thread's own so that nothing else ever sees them. Needs the right
// to mount (root).
TEST(VolatileFileSystemTest, MountsOfItsOwn) {
  struct Case {
    const char* name;
    // Mounts under the new directory `d`; returns the path to ask about, or
    // "" when a mount failed.
    std::function<std::string(const std::string& d)> arrange;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"a tmpfs",
       [](const std::string& d) {
         return mountAt("tmpfs", d + "/mem") ? d + "/mem" : "";
       },
       "tmpfs"},
      {"a ramfs",
       [](const std::string& d) {
         return mountAt("ramfs", d + "/mem") ? d + "/mem" : "";
       },
       "ramfs"},
      {"an overlay with its upper directory on a tmpfs, names with spaces",
       [](const std::string& d) {
         // The spaces go to mount as they are, but the kernel escapes them in mountinfo.
         const std::string merged = d + "/my scans";
         if (!mountAt("tmpfs", d + "/up here") ||
             !overlayAt(merged, d + "/up here") ||
             mkdir((merged + "/in").c_str(), 0755) != 0) {
           // Spelled out because both returns of the lambda must have the same type; a plain ""
           // would not compile.
           return std::string();
         }
         return merged + "/in";
       },
       "overlay on tmpfs"},
      {"an overlay with its upper directory on a ramfs",
       [](const std::string& d) {
         return mountAt("ramfs", d + "/mem") && overlayAt(d + "/m", d + "/mem")
                    ? d + "/m"
                    : "";
       },
       "overlay on ramfs"},
      {"an overlay with its upper directory on the disk",
       [](const std::string& d) {
         // The upper directory is d/upper, on the disk that holds `d`, so what is written to the
         // overlay is kept.
         return overlayAt(d + "/m", d) ? d + "/m" : "";
       },
       std::nullopt},
      {"an overlay whose upper directory cannot be reached",
       [](const std::string& d) {
         // MNT_DETACH takes the tmpfs out of the tree while the overlay goes on using it. d/mem is
         // then the bare directory below, without the "upper" that the overlay's options name.
         return mountAt("tmpfs", d + "/mem") &&
                        overlayAt(d + "/m", d + "/mem") &&
                        umount2((d + "/mem").c_str(), MNT_DETACH) == 0
                    ? d + "/m"
                    : "";
       },
       std::nullopt},
  };
  testutil::TempDir dir;
  // The case with its upper directory on the disk needs `dir` itself to be on one.
  if (memoryOrOverlay(dir.Path())) {
    GTEST_SKIP() << "TMPDIR is not on a disk here";
  }
  // Carries the reason out of the thread: a skip inside the lambda would return from the lambda
  // only. It is read after join, so it needs no lock.
  std::string unavailable;
  // A thread of its own, because unshare moves just the calling thread and the rest of the process
  // must keep its namespace. The copied mounts keep their propagation, so they are made private,
  // recursively, before the first case mounts something; otherwise a shared one would pass the new
  // mounts back to the host.
  std::thread([&] {
    // A mount namespace of this thread alone, whose mounts stay its own.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unavailable = std::strerror(errno);
      return;
    }
    int n = 0;
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      // A numbered directory for each case, as the mounts of earlier cases are still in place.
      const std::string d = dir.Join(std::to_string(n++));
      ASSERT_EQ(0, mkdir(d.c_str(), 0755));
      const std::string path = c.arrange(d);
      // The first case that cannot mount ends the loop; the cases after it are not tried.
      if (path.empty()) {
        unavailable = std::string(c.name) + ": " + std::strerror(errno);
        return;
      }
      EXPECT_EQ(c.want, VolatileFileSystem(path));
    }
  }).join();
  if (!unavailable.empty()) {
    GTEST_SKIP() << "no mounts of the test's own: " << unavailable;
  }
}

}  // namespace
}  // namespace velt::platform
