#pragma once
// Single figures read from the daemon's log, whose records are JSON lines
// that open with their time ({"time":"2026-01-31T12:00:00.123+01:00",
// "msg":"...", ...}): when a record was written, and the numbers a record
// carries. Any thread may call these.

#include <optional>
#include <string>
#include <vector>

namespace velt::bench {

// The time of the first record with message `msg`, in microseconds since
// the epoch; nothing when there is none or its time cannot be read.
std::optional<long long> LogTime(const std::vector<std::string>& log,
                                 const std::string& msg);

// The sum of the numeric attribute `key` over the records with message
// `msg` (0 when there are none), and how many such records there were.
struct LogCount {
  long long Sum = 0;
  long Records = 0;
};
LogCount SumLogNumbers(const std::vector<std::string>& log,
                       const std::string& msg, const std::string& key);

}  // namespace velt::bench
