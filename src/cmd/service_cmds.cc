// The commands that drive the systemd service: install, uninstall, logs and
// the four that pass their own word to systemctl.
#include <cstdlib>
#include <iostream>

#include "cmd/commands.h"
#include "service/runner.h"
#include "service/service.h"

namespace velt::cmd {
namespace {

// Ends the command with `status` unless it is 0: a failed step, or the
// status of the program a control command ran, so that scripts see what
// systemctl or journalctl said (3 for a stopped service's status).
void exitWith(int status) {
  if (status == 0) return;
  std::cout.flush();
  std::exit(status);
}

}  // namespace

std::unique_ptr<Command> NewInstallCmd() {
  auto installCmd = std::make_unique<Command>(
      "install", "Install and start the systemd service");
  installCmd->Run = [](Command&, const std::vector<std::string>&) {
    exitWith(service::RunInstall(service::ServicePaths{},
                                 service::SystemRunner(), std::cout)
                 ? 0
                 : 1);
    return base::Error();
  };
  return installCmd;
}

std::unique_ptr<Command> NewUninstallCmd() {
  auto uninstallCmd = std::make_unique<Command>(
      "uninstall", "Remove the service from systemd");
  uninstallCmd->Run = [](Command&, const std::vector<std::string>&) {
    exitWith(service::RunUninstall(service::ServicePaths{},
                                   service::SystemRunner(), std::cout)
                 ? 0
                 : 1);
    return base::Error();
  };
  return uninstallCmd;
}

std::unique_ptr<Command> NewLogsCmd() {
  auto logsCmd = std::make_unique<Command>(
      "logs", "Show recent service logs and follow output");
  logsCmd->Run = [](Command&, const std::vector<std::string>&) {
    std::cout.flush();
    exitWith(service::RunLogs(service::SystemRunner(), std::cout));
    return base::Error();
  };
  return logsCmd;
}

std::unique_ptr<Command> NewControlCmd(const std::string& word,
                                       std::string shortHelp) {
  auto controlCmd = std::make_unique<Command>(word, std::move(shortHelp));
  controlCmd->Run = [word](Command&, const std::vector<std::string>&) {
    std::cout.flush();
    exitWith(service::RunControl(word, service::SystemRunner(), std::cout));
    return base::Error();
  };
  return controlCmd;
}

}  // namespace velt::cmd
