#pragma once
// Runs a program as a test's child process and collects what it wrote to
// standard output and standard error, and how it ended.

#include <chrono>
#include <string>
#include <vector>

namespace velt::testutil {

struct RunResult {
  std::string Out;
  std::string Err;
  int Status = -1;  // exit status, or -1 when ended by a signal
  int Signal = 0;   // the signal that ended it, or 0
  bool TimedOut = false;
};

struct RunOptions {
  std::string Stdin;             // written to standard input, then closed
  std::vector<std::string> Env;  // NAME=VALUE added to (or replacing in) ours
  std::chrono::seconds Timeout{60};  // then the child is killed
};

// Runs argv[0] (a path, or a name looked up in PATH) with `argv`.
RunResult RunBinary(const std::vector<std::string>& argv,
                    const RunOptions& options = {});

}  // namespace velt::testutil
