#pragma once
// The records of the program's commands, one constructor per command file,
// attached to the root in one ordered list in root.cc. Main thread.

#include <memory>
#include <string>
#include <string_view>

#include "cmd/command.h"

namespace velt::cmd {

// The value of the `--version` flag of update.
extern std::string updateVersion;

std::unique_ptr<Command> NewConfigCmd();
std::unique_ptr<Command> NewDaemonCmd();
std::unique_ptr<Command> NewUpdateCmd();
std::unique_ptr<Command> NewValidateCmd();
std::unique_ptr<Command> NewVersionCmd();
std::unique_ptr<Command> NewHelpCmd();
std::unique_ptr<Command> NewCompletionCmd();
// The hidden request command that the completion scripts run; it prints
// candidates with their descriptions when `descriptions` is true.
std::unique_ptr<Command> NewCompleteRequestCmd(bool descriptions);
bool IsCompleteRequest(std::string_view word);

// A command whose handler this build does not have yet: it says so on
// standard error and ends the program with status 1.
std::unique_ptr<Command> NewPendingCmd(std::string name, std::string shortHelp);

}  // namespace velt::cmd
