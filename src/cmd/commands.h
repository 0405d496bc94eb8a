#pragma once
// The records of the program's commands, one constructor per command file,
// attached to the root in one ordered list in root.cc. Main thread.

#include <memory>
#include <string>
#include <string_view>

#include "cmd/command.h"

namespace velt::cmd {

std::unique_ptr<Command> NewConfigCmd();
std::unique_ptr<Command> NewDaemonCmd();
std::unique_ptr<Command> NewInstallCmd();
std::unique_ptr<Command> NewLogsCmd();
std::unique_ptr<Command> NewUninstallCmd();
// start, stop, restart and status: `systemctl WORD velt-connect.service`.
std::unique_ptr<Command> NewControlCmd(const std::string& word,
                                       std::string shortHelp);
std::unique_ptr<Command> NewUpdateCmd();
std::unique_ptr<Command> NewValidateCmd();
std::unique_ptr<Command> NewVersionCmd();
std::unique_ptr<Command> NewHelpCmd();
std::unique_ptr<Command> NewCompletionCmd();
// The hidden request command that the completion scripts run; it prints
// candidates with their descriptions when `descriptions` is true.
std::unique_ptr<Command> NewCompleteRequestCmd(bool descriptions);
bool IsCompleteRequest(std::string_view word);

}  // namespace velt::cmd
