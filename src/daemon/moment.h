#pragma once
// A moment of the daemon's loop, taken once per turn: its steady time, which
// deadlines are kept in, and the real-time clock (ns since the epoch), which
// the record's failure times are read against. Every step of one turn sees
// the same moment.

#include <chrono>
#include <cstdint>

namespace velt::daemon {

struct Moment {
  std::chrono::steady_clock::time_point Steady;
  std::int64_t RealNs = 0;
};

}  // namespace velt::daemon
