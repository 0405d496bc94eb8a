#pragma once
// Shared by the validation unit and its tests only.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace velt::config {

// Creates `path` with its parents (0755) and proves that a new file can be
// created in it and removed again.
base::Error validateWritableDir(const std::string& path);

// The same with the source of probe numbers given.
base::Error validateWritableDirWith(
    const std::string& path,
    const std::function<base::Result<std::uint32_t>()>& random);

}  // namespace velt::config
