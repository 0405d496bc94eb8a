/*
 * Creates a uniquely named directory and removes it recursively on destruction, ignoring errors
 * there.
 */
#include "testutil/temp_dir.h"

#include <stdlib.h>

#include <cassert>
#include <filesystem>
#include <vector>

namespace velt::testutil {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") +
                        "/velt-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  assert(made != nullptr);
  path = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace velt::testutil
