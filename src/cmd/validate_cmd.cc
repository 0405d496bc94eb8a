/*
 * Builds the validate command, which loads the configuration file, checks the loaded record and
 * prints the outcome to standard output, with status 0 only when both steps succeed.
 */
#include <iostream>

#include "cmd/commands.h"
#include "config/config.h"
#include "config/validate.h"

namespace velt::cmd {

std::unique_ptr<Command> NewValidateCmd() {
  auto validateCmd = std::make_unique<Command>(
      "validate", "Validate configuration and directory accessibility");
  validateCmd->Run = [](Command&, const std::vector<std::string>&) {
    base::Result<config::Config> cfg = config::LoadConfig(config::kConfigPath);
    // A malformed api_url such as "example.org" ends here and not in the branch below, because
    // LoadConfig also normalises the address.
    if (!cfg) {
      std::cout << "Failed to load configuration: " << cfg.error().Text()
                << std::endl;
      return Command::Status(1);
    }
    if (base::Error err = config::ValidateConfig(*cfg)) {
      std::cout << "Configuration is invalid: " << err.Text() << std::endl;
      return Command::Status(1);
    }
    std::cout << "Configuration is valid." << std::endl;
    return Command::Status(0);
  };
  return validateCmd;
}

}  // namespace velt::cmd
