#pragma once
// Collects the records of the process-wide logger for the life of the
// object, for tests that check what was logged.

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace velt::testutil {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();  // unsets the process-wide logger
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each without its "time" member and line feed:
  // {"level":"INFO","msg":"...",...}.
  std::vector<std::string> Records() const;

 private:
  mutable std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger;
};

}  // namespace velt::testutil
