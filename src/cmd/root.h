#pragma once
// The program's entry: builds the command tree and runs one command line.

#include <memory>

#include "cmd/command.h"

namespace velt::cmd {

// The root with its twelve commands in their order.
std::unique_ptr<Command> NewRootCmd();

// Runs the command line `argv` and returns the exit status (0, or 1 for the
// command line's own errors). Some handlers end the process themselves.
int Execute(int argc, char** argv);

}  // namespace velt::cmd
