#include "testutil/epoch_ns.h"

namespace velt::testutil {

std::int64_t SinceEpochNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

std::int64_t NowNs() { return SinceEpochNs(std::chrono::system_clock::now()); }

}  // namespace velt::testutil
