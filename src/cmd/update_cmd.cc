#include <iostream>

#include "base/build_info.h"
#include "cmd/commands.h"
#include "service/runner.h"
#include "service/service.h"
#include "service/update.h"

namespace velt::cmd {
namespace {

// The download lands beside the executable, so that it replaces it with a
// rename within one directory.
constexpr char kDownloadPath[] = "/usr/local/bin/velt-connect.tmp";

}  // namespace

std::unique_ptr<Command> NewUpdateCmd() {
  auto updateCmd = std::make_unique<Command>(
      "update", "Download the latest binary and restart the service");
  updateCmd->Example =
      "  velt-connect update\n  velt-connect update --version v1.2.3";
  updateCmd->AddFlag(Flag::String(
      "version", 0, "Version to download (e.g. v1.2.3), defaults to latest",
      "latest"));
  updateCmd->Run = [](Command& self, const std::vector<std::string>&) {
    service::UpdateOptions options;
    options.InstallPath = service::kBinaryPath;
    options.TempPath = kDownloadPath;
    options.ServiceName = service::kServiceName;
    options.RegistryUrl = service::kRegistryUrl;
    options.Arch = base::kArch;
    options.Os = base::kOs;
    options.PublicKey = service::kUpdatePublicKey;
    // A "Download failed" or "Update failed" line ends with status 1.
    const bool updated =
        service::RunUpdate(self.LookupFlag("version")->Value, options,
                           service::SystemRunner(), std::cout);
    return Command::Status(updated ? 0 : 1);
  };
  return updateCmd;
}

}  // namespace velt::cmd
