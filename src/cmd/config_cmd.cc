#include <unistd.h>

#include <cstdlib>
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
    if (!config::RunConfig(STDIN_FILENO, std::cout, config::kConfigPath)) {
      std::cout.flush();
      std::exit(1);
    }
    return base::Error();
  };
  return configCmd;
}

}  // namespace velt::cmd
