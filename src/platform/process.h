#pragma once
// Runs the system's own programs (systemctl, journalctl, curl) by name
// through PATH, one at a time, with standard input from the null device,
// and waits for each. Main thread.

#include <chrono>
#include <cstdint>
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

// Runs `name` like RunProgram with its standard output discarded and its
// standard error kept in `errors` (its first 64 KiB) while it runs; returns
// its exit status. Fails when it cannot be found or started.
base::Result<int> RunProgramKeepingErrors(const std::string& name,
                                          const std::vector<std::string>& args,
                                          std::string& errors);

// Runs the program at `path` (not looked up in PATH) with `args`, standard
// input from the null device and standard error discarded, and returns what
// it wrote to standard output (its first 64 KiB) when it ended with status
// 0. Fails with "start PATH: <system text>", "exit status N" or, when it has
// not ended within `limit`, "no result within 10s" (it is then killed).
base::Result<std::string> RunForOutput(const std::string& path,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit);

}  // namespace velt::platform
