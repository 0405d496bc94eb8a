#pragma once
// The program's fixed system paths (/etc/tarvon-velt-connect.json,
// /etc/systemd/system, /usr/local/bin, /var/lib/velt-connect,
// /run/velt-connect) are tested inside a private mount namespace in which
// those directories are copy-on-write overlays whose upper layers live on a
// tmpfs: the host's own files are never touched, and every change is gone
// when the namespace's last process ends. Only /var/lib/velt-connect and
// /run/velt-connect outlive it: each is a directory of the sandbox's own,
// the same for every namespace it makes, so the daemon's record lasts from
// one run of it to the next, and its metrics file can be read from outside.

#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace velt::testutil {

class Sandbox {
 public:
  // Overlays `dirs` (default /etc). Out() is a host directory that the
  // scripts can copy results into.
  explicit Sandbox(std::vector<std::string> dirs = {"/etc"});

  // Whether this process may build such namespaces: root, and unshare
  // present. Tests skip otherwise.
  static bool Available();

  // The command that runs sh with `script` in a new namespace. The script
  // runs with `set -e` after the overlays are in place; "$OUT" names Out().
  std::vector<std::string> Argv(const std::string& script) const;

  const std::string& Out() const { return out; }
  // The host directory that the namespaces see as /var/lib/velt-connect;
  // it starts empty.
  const std::string& StateDir() const { return state; }
  // The host directory that the namespaces see as /run/velt-connect; it
  // starts empty.
  const std::string& RunDir() const { return run; }

 private:
  TempDir dir;
  std::string scratch;
  std::string out;
  std::string state;
  std::string run;
  std::vector<std::string> dirs;
};

}  // namespace velt::testutil
