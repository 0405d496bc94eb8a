#include <unistd.h>

#include <iostream>

#include "cmd/commands.h"
#include "config/config.h"
#include "config/dialogue.h"

namespace velt::cmd {

std::unique_ptr<Command> NewConfigCmd() {
  auto configCmd = std::make_unique<Command>(
      "config", "Create or update the local configuration");
  configCmd->Run = [](Command&, const std::vector<std::string>&) {
    // A configuration that was not saved ends with status 1, after its line.
    const bool saved =
        config::RunConfig(STDIN_FILENO, std::cout, config::kConfigPath);
    return Command::Status(saved ? 0 : 1);
  };
  return configCmd;
}

}  // namespace velt::cmd
