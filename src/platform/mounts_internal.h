#pragma once
// Shared by the mounts unit (mounts.cc) and its tests only.

#include <optional>
#include <string_view>

#include "platform/mounts.h"

namespace velt::platform {

// The mount of `mountinfo` (the text of a /proc/PID/mountinfo) that holds
// `path`, which is absolute and canonical: the one with the longest mount
// point that is `path` itself or a parent of it, element by element, and of
// several mounts on that point the last, which hides the others. nullopt
// when no mount holds `path`; lines that do not parse are skipped.
std::optional<MountEntry> mountHolding(std::string_view mountinfo,
                                       std::string_view path);

}  // namespace velt::platform
