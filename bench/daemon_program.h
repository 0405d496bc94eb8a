#pragma once
// What the benchmark programs (velt-bench, velt-soak) check before they run
// the daemon: where its program is, and that this process may build the
// private mount namespace it runs in.

#include <string>

namespace velt::bench {

// Takes `daemon`, or the velt-connect beside this program when it is
// empty, and checks that it can be run here and that the sandbox is
// available. On failure it says why on standard error, named after
// `program`, and returns false.
bool ReadyToRunDaemon(const char* program, std::string& daemon);

}  // namespace velt::bench
