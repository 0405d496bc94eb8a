#pragma once
// Wall-clock times (std::chrono::system_clock) as whole nanoseconds since
// the Unix epoch, the unit of file times and of the daemon's record, for
// tests and benchmarks. Any thread may call these.

#include <chrono>
#include <cstdint>

namespace velt::testutil {

std::int64_t SinceEpochNs(std::chrono::system_clock::time_point t);

// SinceEpochNs of the clock's time now.
std::int64_t NowNs();

}  // namespace velt::testutil
