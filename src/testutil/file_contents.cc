/*
 * Reads files and lists directories for tests, turning failures into empty results.
 */
#include "testutil/file_contents.h"

#include <algorithm>
#include <filesystem>

#include "platform/files.h"

namespace velt::testutil {

std::string ReadAll(const std::string& path) {
  base::Result<std::string> content = platform::ReadFile(path);
  return content ? std::move(*content) : std::string();
}

std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec given, a directory that cannot be opened yields an empty range instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename());
  }
  // Directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velt::testutil
