#pragma once
// `update`: downloads a release of this program for this architecture with
// the system's curl, checks it against the Ed25519 release key fixed at build
// time, puts it in place of the installed executable and restarts the
// service. Nothing unverified is ever installed. Main thread.

#include <ostream>
#include <string>
#include <string_view>

#include "service/runner.h"

namespace velt::service {

// The build's update settings. Each executable links a file that CMake
// generates from update_key.cc.in with its own values, so that the library
// is compiled once for every executable.
// The registry's base address (VELT_REGISTRY_URL).
extern const char kRegistryUrl[];
// The base64 DER Ed25519 public key that signs releases
// (VELT_UPDATE_PUBLIC_KEY); empty when the build has none.
extern const char kUpdatePublicKey[];

struct UpdateOptions {
  std::string InstallPath;  // the executable to replace
  std::string TempPath;     // the download; its signature goes to TempPath.sig
  std::string ServiceName;  // restarted after a successful update
  std::string RegistryUrl;  // base address; the download path is appended
  std::string Arch;         // architecture word of the wanted executable
  std::string Os = "linux";  // with Arch, what its `version` must name
  std::string PublicKey;    // base64 DER Ed25519 key; empty refuses updates
};

// The address of the executable of `version` for `arch`.
std::string DownloadUrl(std::string_view registryUrl, std::string_view version,
                        std::string_view arch);

// Updates to `version` ("latest" when empty), running curl, the download
// and systemctl through `runner` and writing one line per step to `out`.
// The download must carry a valid signature and, run with `version`,
// name this device's architecture. A failed download or check is reported
// there as one line starting "Download failed: " and leaves the installed
// executable and the service as they were, and no downloaded file behind
// except what a failed first download left. A failure to put it in place
// is one line starting "Update failed: " (the old executable stays, the
// service is not restarted). Returns whether the new executable is in
// place; the restart's outcome is left to systemctl to show.
bool RunUpdate(std::string_view version, const UpdateOptions& options,
               const Runner& runner, std::ostream& out);

}  // namespace velt::service
