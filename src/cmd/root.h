#pragma once
// The program's entry: builds the command tree and runs one command line.

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace velt::cmd {

// The root with its twelve commands in their order.
std::unique_ptr<Command> NewRootCmd();

// The whole tree that the command line `args` (the words after the program
// name) runs in: the root's commands, help, the hidden completion request
// when `args` names one, and completion. Builds records only; no handler runs.
std::unique_ptr<Command> NewCommandTree(const std::vector<std::string>& args);

// Runs the command line `argv` and ends the process with its exit status:
// the only place that does. Standard output and error are flushed first.
[[noreturn]] void Execute(int argc, char** argv);

}  // namespace velt::cmd
