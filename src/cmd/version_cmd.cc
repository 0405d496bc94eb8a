#include <iostream>

#include "base/build_info.h"
#include "cmd/commands.h"

namespace velt::cmd {

std::unique_ptr<Command> NewVersionCmd() {
  auto versionCmd =
      std::make_unique<Command>("version", "Show the installed version");
  versionCmd->Run = [](Command&, const std::vector<std::string>&) {
    std::cout << "velt-connect Version: " << base::kVersion << "\n"
              << base::kArchitectureLabel << base::kOs << "/" << base::kArch
              << "\n";
    return Command::Status(0);
  };
  return versionCmd;
}

}  // namespace velt::cmd
