#pragma once
// The seam through which install, uninstall, the control commands and
// `update` run outside programs (systemctl, journalctl, curl, a downloaded
// release). The commands in cmd/ pass SystemRunner(), which starts the real
// programs; tests pass a recording fake. Main thread.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace velt::service {

struct Runner {
  // Runs `name` like platform::RunProgram: its exit status, or why it could
  // not be started.
  std::function<base::Result<int>(const std::string& name,
                                  const std::vector<std::string>& args,
                                  platform::Output output)>
      Run;
  // Runs `name` like platform::RunProgramKeepingErrors, its standard error
  // appended to `errors`.
  std::function<base::Result<int>(const std::string& name,
                                  const std::vector<std::string>& args,
                                  std::string& errors)>
      RunKeepingErrors;
  // Runs the program at `path` like platform::RunForOutput: its standard
  // output when it ended with status 0 within `limit`.
  std::function<base::Result<std::string>(const std::string& path,
                                          const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit)>
      RunForOutput;
};

// The runner that starts the system's programs through platform/process.h.
inline Runner SystemRunner() {
  return Runner{platform::RunProgram, platform::RunProgramKeepingErrors,
                platform::RunForOutput};
}

}  // namespace velt::service
