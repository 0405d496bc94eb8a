#include <cstdlib>

#include "cmd/commands.h"
#include "config/config.h"
#include "daemon/daemon.h"

namespace velt::cmd {

std::unique_ptr<Command> NewDaemonCmd() {
  auto daemonCmd = std::make_unique<Command>(
      "daemon", "Run the file watcher in foreground mode");
  daemonCmd->Run = [](Command&, const std::vector<std::string>&) {
    const int status =
        daemon::RunDaemon(config::kConfigPath, daemon::kStateDir);
    // Timer and upload threads may still be running: end the process now,
    // without running destructors under them. Records went out unbuffered.
    std::_Exit(status);
    return base::Error();
  };
  return daemonCmd;
}

}  // namespace velt::cmd
