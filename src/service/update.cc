#include "service/update.h"

#include <chrono>
#include <string>
#include <string_view>

#include "base/build_info.h"
#include "base/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "service/runner.h"

namespace velt::service {
namespace {

using base::Error;

constexpr auto kCheckLimit = std::chrono::seconds(10);
constexpr char kPackagePath[] =
    "/api/packages/kq-admin/generic/tarvon-velt-connect/";

std::string signaturePath(const UpdateOptions& options) {
  return options.TempPath + ".sig";
}

// Fetches `url` into `path` with curl. Fails with curl's start error or
// "exit status N".
Error fetch(const Runner& runner, const std::string& url,
            const std::string& path) {
  base::Result<int> status = runner.Run("curl", {"-f", "-L", "-o", path, url},
                                        platform::Output::Silent);
  if (!status) return status.error();
  if (*status != 0) return Error::New("exit status " + std::to_string(*status));
  return {};
}

// Fetches the detached signature of the download at options.TempPath and
// checks the download against it with the build's key.
Error verifyDownload(const UpdateOptions& options, const Runner& runner,
                     const std::string& url) {
  if (Error err = fetch(runner, url + ".sig", signaturePath(options))) {
    return Error::Wrap("signature", err);
  }
  base::Result<std::string> signature =
      platform::ReadFile(signaturePath(options));
  if (!signature) return Error::Wrap("signature", signature.error());
  base::Result<std::string> download = platform::ReadFile(options.TempPath);
  if (!download) return download.error();
  base::Result<bool> valid =
      platform::VerifyEd25519(options.PublicKey, *download, *signature);
  if (!valid) {
    return Error::Wrap("this build's update signing key is unusable",
                       valid.error());
  }
  if (!*valid) return Error::New("signature does not match the download");
  return {};
}

// Runs the verified download with `version` and requires it to name this
// device's architecture: a build for another processor, or one that needs a
// newer C library than the device has, would leave a service that cannot
// start and an `update` that cannot mend it.
Error checkRunsHere(const UpdateOptions& options, const Runner& runner) {
  // Only the owner may run it until it is in place.
  if (Error err = platform::SetMode(options.TempPath, 0700)) return err;
  base::Result<std::string> out =
      runner.RunForOutput(options.TempPath, {"version"}, kCheckLimit);
  if (!out) {
    return Error::Wrap("the download does not run on this device", out.error());
  }
  const std::string want =
      std::string(base::kArchitectureLabel) + options.Os + "/" + options.Arch;
  for (std::string_view rest = *out; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with(base::kArchitectureLabel)) {
      if (line == want) return {};
      return Error::New(
          "the download is built for " +
          std::string(line.substr(base::kArchitectureLabel.size())) + ", not " +
          options.Os + "/" + options.Arch);
    }
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  return Error::New("the download does not say which architecture it is for");
}

// Puts the verified download in place of the installed executable. The
// bytes reach the disk before the new name does, and the name before the
// service restarts, so a power cut leaves either the old executable or the
// whole new one. On a failure the old executable stays, and the download
// is removed.
Error installDownload(const UpdateOptions& options) {
  // Exactly 0755, whatever mode the file-creation mask gave the download.
  Error err = platform::InstallFile(options.TempPath, options.InstallPath, 0755);
  if (err) (void)platform::RemoveFile(options.TempPath);
  (void)platform::RemoveFile(signaturePath(options));
  return err;
}

}  // namespace

std::string DownloadUrl(std::string_view registryUrl, std::string_view version,
                        std::string_view arch) {
  while (!registryUrl.empty() && registryUrl.back() == '/') {
    registryUrl.remove_suffix(1);
  }
  std::string url(registryUrl);
  url.append(kPackagePath).append(version).append("/velt-connect-");
  url.append(arch);
  return url;
}

bool RunUpdate(std::string_view version, const UpdateOptions& options,
               const Runner& runner, std::ostream& out) {
  const std::string word = version.empty() ? "latest" : std::string(version);
  out << "Downloading version " << word << " for architecture " << options.Arch
      << "..." << std::endl;
  const std::string url = DownloadUrl(options.RegistryUrl, word, options.Arch);
  // Without a key nothing could be checked: nothing is even fetched.
  if (options.PublicKey.empty()) {
    out << "Download failed: this build has no update signing key" << std::endl;
    return false;
  }
  if (Error err = fetch(runner, url, options.TempPath)) {
    // A partial file that curl left stays; the next download overwrites it.
    out << "Download failed: " << err.Text() << std::endl;
    return false;
  }
  Error err = verifyDownload(options, runner, url);
  if (!err) err = checkRunsHere(options, runner);
  if (err) {
    // Leftovers are overwritten by the next download; the reason the
    // download was refused is what is reported.
    (void)platform::RemoveFile(options.TempPath);
    (void)platform::RemoveFile(signaturePath(options));
    out << "Download failed: " << err.Text() << std::endl;
    return false;
  }
  if (Error installErr = installDownload(options)) {
    out << "Update failed: " << installErr.Text() << std::endl;
    return false;
  }
  out << "Update successful. Restarting service..." << std::endl;
  // Not examined: the new executable is in place either way.
  (void)runner.Run("systemctl", {"restart", options.ServiceName},
                   platform::Output::Silent);
  return true;
}

}  // namespace velt::service
