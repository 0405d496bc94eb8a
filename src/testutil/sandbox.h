#pragma once
// The program's fixed system paths (/etc/tarvon-velt-connect.json,
// /etc/systemd/system, /usr/local/bin) are tested inside a private mount
// namespace in which those directories are copy-on-write overlays whose
// upper layers live on a tmpfs: the host's own files are never touched, and
// every change is gone when the namespace's last process ends.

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

 private:
  TempDir dir;
  std::string scratch;
  std::string out;
  std::vector<std::string> dirs;
};

}  // namespace velt::testutil
