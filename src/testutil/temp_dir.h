#pragma once
// A directory of a test's own under $TMPDIR (or /tmp), removed with all it
// holds when the object goes.

#include <string>

namespace velt::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // Path() + "/" + name.
  std::string Join(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

}  // namespace velt::testutil
