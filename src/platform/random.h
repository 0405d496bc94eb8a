#pragma once
// Numbers from the system's secure random source. Any thread.

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace velt::platform {

// Fills `buf` with `size` random bytes; fails only when the kernel refuses.
base::Error FillRandom(void* buf, std::size_t size);

// As FillRandom, from a store of the kernel's random bytes that each thread
// keeps and refills 2 KiB at a time, so that frequent small draws (an
// upload's boundary) cost no system call each. A thread never hands out
// the same byte twice. A child forked without exec holds a copy of the
// forking thread's store, bytes its parent has yet to hand out: it must not
// draw (the program forks only to exec, through posix_spawn).
base::Error FillRandomPooled(void* buf, std::size_t size);

base::Result<std::uint32_t> RandomUint32();

}  // namespace velt::platform
