#include "cmd/commands.h"
#include "config/config.h"
#include "daemon/daemon.h"

namespace velt::cmd {

std::unique_ptr<Command> NewDaemonCmd() {
  auto daemonCmd = std::make_unique<Command>(
      "daemon", "Run the file watcher in foreground mode");
  daemonCmd->Run = [](Command&, const std::vector<std::string>&) {
    return Command::Status(
        daemon::RunDaemon(config::kConfigPath, daemon::kStateDir,
                          daemon::kRunDir));
  };
  return daemonCmd;
}

}  // namespace velt::cmd
