#pragma once
// Runs the system's own programs (systemctl, journalctl, curl) by name
// through PATH, one at a time, with standard input from the null device,
// and waits for each. Main thread.

#include <string>
#include <vector>

#include "base/error.h"

namespace velt::platform {

enum class Output {
  Shown,   // the program writes to our standard output and error
  Silent,  // its output is discarded
};

// Runs `name` with `args` and returns its exit status (128 + the signal's
// number when a signal ended it). Fails when the program cannot be found or
// started: "start NAME: <system text>".
base::Result<int> RunProgram(const std::string& name,
                             const std::vector<std::string>& args,
                             Output output);

}  // namespace velt::platform
