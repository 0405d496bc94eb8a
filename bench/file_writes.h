#pragma once
// How the daemon benchmark puts files in place, the way the tools it once
// used did (split, dd bs=1M): plain open, write and close, no sync. Any
// thread may call these.

#include <cstddef>
#include <string>
#include <string_view>

namespace velt::bench {

// Creates or truncates `path` and writes `bytes` with one write call (more
// only when the kernel takes less); false on an error.
bool WriteWhole(const std::string& path, std::string_view bytes);
// Copies `from` to `to` in blocks of 1 MiB; false on an error.
bool CopyInBlocks(const std::string& from, const std::string& to);
// `size` bytes from /dev/urandom; fewer on an error.
std::string RandomBytes(std::size_t size);
// Writes `mib` MiB from /dev/urandom to `path` in blocks of 1 MiB, or, when
// `sparse`, only sets its size; then syncs it. False on an error.
bool MakeSource(const std::string& path, std::size_t mib, bool sparse);

}  // namespace velt::bench
