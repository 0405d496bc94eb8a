#pragma once
// What tests read back from the files and directories they set up.

#include <string>
#include <vector>

namespace velt::testutil {

// The bytes of the file at `path`; "" when it cannot be read.
std::string ReadAll(const std::string& path);
// The names in directory `path` (a link to one is followed), sorted; none
// when it cannot be listed.
std::vector<std::string> Entries(const std::string& path);

}  // namespace velt::testutil
