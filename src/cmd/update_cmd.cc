#include "cmd/commands.h"

namespace velt::cmd {

std::string updateVersion;

std::unique_ptr<Command> NewUpdateCmd() {
  std::unique_ptr<Command> updateCmd = NewPendingCmd(
      "update", "Download the latest binary and restart the service");
  updateCmd->Example =
      "  velt-connect update\n  velt-connect update --version v1.2.3";
  updateCmd->AddFlag(Flag::String(
      "version", 0, "Version to download (e.g. v1.2.3), defaults to latest",
      "latest", &updateVersion));
  return updateCmd;
}

}  // namespace velt::cmd
