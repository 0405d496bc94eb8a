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
    config::RunConfig(STDIN_FILENO, std::cout, config::kConfigPath);
    return base::Error();
  };
  return configCmd;
}

}  // namespace velt::cmd
