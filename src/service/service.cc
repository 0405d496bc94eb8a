#include "service/service.h"

#include <unistd.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/this_process.h"
#include "service/runner.h"

namespace velt::service {
namespace {

using platform::Output;

// One systemctl step of install or uninstall. A step that succeeds stays
// silent; one that fails prints a line naming it and systemctl's status (or
// why it could not start), then what it wrote to its standard error.
bool step(const Runner& runner, const std::vector<std::string>& args,
          std::ostream& out) {
  std::string errors;
  base::Result<int> status = runner.RunKeepingErrors("systemctl", args, errors);
  if (status && *status == 0) return true;
  std::string name = "systemctl";
  for (const std::string& a : args) name += " " + a;
  out << "Step failed: " << name << ": "
      << (status ? "exit status " + std::to_string(*status)
                 : status.error().Text())
      << std::endl;
  out << errors;
  if (!errors.empty() && errors.back() != '\n') out << "\n";
  out << std::flush;
  return false;
}

// The unit names `binaryPath`; says how to put the program there when
// nothing executable is.
void checkInstalledBinary(const std::string& binaryPath, std::ostream& out) {
  if (access(binaryPath.c_str(), X_OK) == 0) return;
  std::string self = "velt-connect";
  if (base::Result<std::string> exe = platform::OwnExecutable()) self = *exe;
  out << "No executable at " << binaryPath
      << ", which the service runs: put this program there with 'sudo install "
         "-m 0755 "
      << self << " " << binaryPath << "'." << std::endl;
}

}  // namespace

std::string UnitText(const std::string& binaryPath) {
  return "[Unit]\n"
         "Description=velt-connect File Listener\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + binaryPath + " daemon\n"
         "Restart=always\n"
         "User=root\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool RunInstall(const ServicePaths& paths, const Runner& runner,
                std::ostream& out) {
  out << "Setting up systemd service..." << std::endl;
  if (base::Error err = platform::WriteWholeFile(
          paths.UnitPath, UnitText(paths.BinaryPath), 0644)) {
    out << "Failed to write service file (sudo required): " << err.Text()
        << std::endl;
    return false;
  }
  const bool ok = step(runner, {"daemon-reload"}, out) &&
                  step(runner, {"enable", kServiceName}, out) &&
                  step(runner, {"start", kServiceName}, out);
  if (ok) out << "Service installed and started successfully." << std::endl;
  checkInstalledBinary(paths.BinaryPath, out);
  return ok;
}

// Every step runs even after one failed, so that as much as possible is
// removed.
bool RunUninstall(const ServicePaths& paths, const Runner& runner,
                  std::ostream& out) {
  out << "Running uninstall..." << std::endl;
  bool ok = step(runner, {"stop", kServiceName}, out);
  ok = step(runner, {"disable", kServiceName}, out) && ok;
  (void)platform::RemoveFile(paths.UnitPath);
  ok = step(runner, {"daemon-reload"}, out) && ok;
  if (ok) {
    out << "Service removed from systemd. To delete the binary, run 'sudo rm "
        << paths.BinaryPath << "'." << std::endl;
  }
  return ok;
}

namespace {

// Runs a program whose output the user reads, and passes its status on.
int runShown(const Runner& runner, const std::string& name,
             const std::vector<std::string>& args, std::ostream& out) {
  base::Result<int> status = runner.Run(name, args, Output::Shown);
  if (!status) {
    out << "Failed to run " << name << ": " << status.error().Text()
        << std::endl;
    return 1;
  }
  return *status;
}

}  // namespace

int RunControl(const std::string& word, const Runner& runner,
               std::ostream& out) {
  return runShown(runner, "systemctl", {word, kServiceName}, out);
}

int RunLogs(const Runner& runner, std::ostream& out) {
  return runShown(runner, "journalctl", {"-u", kServiceName, "-f", "-n", "50"},
                  out);
}

}  // namespace velt::service
