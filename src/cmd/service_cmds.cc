// The commands that drive the systemd service: install, uninstall, logs and
// the four that pass their own word to systemctl.
#include <iostream>

#include "cmd/commands.h"
#include "service/service.h"

namespace velt::cmd {

std::unique_ptr<Command> NewInstallCmd() {
  auto installCmd = std::make_unique<Command>(
      "install", "Install and start the systemd service");
  installCmd->Run = [](Command&, const std::vector<std::string>&) {
    service::RunInstall(service::kUnitPath, std::cout);
    return base::Error();
  };
  return installCmd;
}

std::unique_ptr<Command> NewUninstallCmd() {
  auto uninstallCmd = std::make_unique<Command>(
      "uninstall", "Remove the service from systemd");
  uninstallCmd->Run = [](Command&, const std::vector<std::string>&) {
    service::RunUninstall(service::kUnitPath, std::cout);
    return base::Error();
  };
  return uninstallCmd;
}

std::unique_ptr<Command> NewLogsCmd() {
  auto logsCmd = std::make_unique<Command>(
      "logs", "Show recent service logs and follow output");
  logsCmd->Run = [](Command&, const std::vector<std::string>&) {
    service::RunLogs();
    return base::Error();
  };
  return logsCmd;
}

std::unique_ptr<Command> NewControlCmd(const std::string& word,
                                       std::string shortHelp) {
  auto controlCmd = std::make_unique<Command>(word, std::move(shortHelp));
  controlCmd->Run = [word](Command&, const std::vector<std::string>&) {
    std::cout.flush();
    service::RunControl(word);
    return base::Error();
  };
  return controlCmd;
}

}  // namespace velt::cmd
