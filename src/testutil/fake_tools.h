#pragma once
// Stand-ins for the system's systemctl, journalctl and curl: small scripts
// in a directory of their own, to be put first on PATH, that record every
// call. The curl stand-in serves `-o FILE URL` from a local mirror: the
// URL's path below Mirror() is copied to FILE, and a missing file ends it
// with status 22, like an HTTP error. systemctl and journalctl end with the
// status in FAKE_SYSTEMCTL_STATUS and FAKE_JOURNALCTL_STATUS (0 by default);
// with FAKE_SYSTEMCTL_FAIL set to a word, only the systemctl call with that
// first word does, and says "systemctl cannot WORD" on standard error.

#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace velt::testutil {

class FakeTools {
 public:
  FakeTools();

  // The directory holding the scripts, for the front of PATH.
  const std::string& BinDir() const { return bin; }
  // PATH with BinDir() first.
  std::string Path() const;
  // Where the curl stand-in looks up URL paths (http://host/a/b -> Mirror()/a/b).
  const std::string& Mirror() const { return mirror; }
  // Each call so far as "name arg1 arg2 ...", in order.
  std::vector<std::string> Calls() const;

 private:
  TempDir dir;
  std::string bin;
  std::string mirror;
  std::string log;
};

}  // namespace velt::testutil
