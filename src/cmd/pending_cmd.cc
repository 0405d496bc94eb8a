/*
 * Builds a placeholder command that prints a notice with its own name and ends the process with
 * status 1.
 */
#include <cstdlib>
#include <iostream>

#include "cmd/commands.h"

namespace velt::cmd {

std::unique_ptr<Command> NewPendingCmd(std::string name,
                                       std::string shortHelp) {
  auto pending = std::make_unique<Command>(name, std::move(shortHelp));
  pending->Run = [name](Command&, const std::vector<std::string>&) {
    std::cerr << "velt-connect: the " << name
              << " command is not available in this build yet\n";
    std::exit(1);
    // Not reached, since std::exit does not return; it gives the lambda its return type.
    return base::Error();
  };
  return pending;
}

}  // namespace velt::cmd
