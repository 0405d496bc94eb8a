#include "cmd/root.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/execute.h"

namespace velt::cmd {

std::unique_ptr<Command> NewRootCmd() {
  auto rootCmd = std::make_unique<Command>(
      "velt-connect", "Watches directories and uploads files to APIs");
  rootCmd->Aliases = {"tarvon-velt-connect", "tvc", "kqtvc", "veltc"};
  rootCmd->Long =
      "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON "
      "files to the Tarvon API.";

  rootCmd->AddCommand(NewConfigCmd());
  rootCmd->AddCommand(NewDaemonCmd());
  rootCmd->AddCommand(NewInstallCmd());
  rootCmd->AddCommand(NewLogsCmd());
  rootCmd->AddCommand(
      NewControlCmd("restart", "Restart the velt-connect service"));
  rootCmd->AddCommand(NewControlCmd("start", "Start the velt-connect service"));
  rootCmd->AddCommand(
      NewControlCmd("status", "Show the status of the velt-connect service"));
  rootCmd->AddCommand(NewControlCmd("stop", "Stop the velt-connect service"));
  rootCmd->AddCommand(NewUninstallCmd());
  rootCmd->AddCommand(NewUpdateCmd());
  rootCmd->AddCommand(NewValidateCmd());
  rootCmd->AddCommand(NewVersionCmd());
  return rootCmd;
}

std::unique_ptr<Command> NewCommandTree(const std::vector<std::string>& args) {
  std::unique_ptr<Command> rootCmd = NewRootCmd();
  rootCmd->AddCommand(NewHelpCmd());
  const std::size_t first = FirstCommandWord(*rootCmd, args);
  // The bound is tested before args[first] is read, so an empty command line adds no request
  // command.
  if (first < args.size() && IsCompleteRequest(args[first])) {
    rootCmd->AddCommand(NewCompleteRequestCmd(args[first] == "__complete"));
  }
  rootCmd->AddCommand(NewCompletionCmd());
  return rootCmd;
}

void Execute(int argc, char** argv) {
  Exit ending;
  {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::unique_ptr<Command> rootCmd = NewCommandTree(args);
    ending = Run(*rootCmd, args, std::cout, std::cerr);
  }
  std::cout.flush();
  std::cerr.flush();
  std::exit(ending.Status);
}

}  // namespace velt::cmd
