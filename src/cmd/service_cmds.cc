// The commands that drive the systemd service: install, uninstall, logs and
// the four that pass their own word to systemctl.
#include <iostream>

#include "cmd/commands.h"
#include "service/runner.h"
#include "service/service.h"

namespace velt::cmd {

std::unique_ptr<Command> NewInstallCmd() {
  auto installCmd = std::make_unique<Command>(
      "install", "Install and start the systemd service");
  installCmd->Run = [](Command&, const std::vector<std::string>&) {
    const bool installed = service::RunInstall(
        service::ServicePaths{}, service::SystemRunner(), std::cout);
    return Command::Status(installed ? 0 : 1);
  };
  return installCmd;
}

std::unique_ptr<Command> NewUninstallCmd() {
  auto uninstallCmd =
      std::make_unique<Command>("uninstall", "Remove the service from systemd");
  uninstallCmd->Run = [](Command&, const std::vector<std::string>&) {
    const bool removed = service::RunUninstall(
        service::ServicePaths{}, service::SystemRunner(), std::cout);
    return Command::Status(removed ? 0 : 1);
  };
  return uninstallCmd;
}

std::unique_ptr<Command> NewLogsCmd() {
  auto logsCmd = std::make_unique<Command>(
      "logs", "Show recent service logs and follow output");
  logsCmd->Run = [](Command&, const std::vector<std::string>&) {
    std::cout.flush();
    // journalctl's own status, so that scripts see what it said.
    return Command::Status(
        service::RunLogs(service::SystemRunner(), std::cout));
  };
  return logsCmd;
}

std::unique_ptr<Command> NewControlCmd(const std::string& word,
                                       std::string shortHelp) {
  auto controlCmd = std::make_unique<Command>(word, std::move(shortHelp));
  controlCmd->Run = [word](Command&, const std::vector<std::string>&) {
    std::cout.flush();
    // systemctl's own status, so that scripts see what it said (3 for a
    // stopped service's status).
    return Command::Status(
        service::RunControl(word, service::SystemRunner(), std::cout));
  };
  return controlCmd;
}

}  // namespace velt::cmd
