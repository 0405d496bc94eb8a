#pragma once
// Numbers from the system's secure random source. Any thread.

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace velt::platform {

// Fills `buf` with `size` random bytes; fails only when the kernel refuses.
base::Error FillRandom(void* buf, std::size_t size);

base::Result<std::uint32_t> RandomUint32();

}  // namespace velt::platform
