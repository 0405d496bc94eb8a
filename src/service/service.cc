#include "service/service.h"

#include <unistd.h>

#include "platform/files.h"
#include "platform/process.h"

namespace velt::service {
namespace {

using platform::Output;

// One systemctl step of install or uninstall. A step that succeeds stays
// silent; one that fails prints a line naming it and systemctl's status (or
// why it could not start), then what it wrote to its standard error.
bool step(const std::vector<std::string>& args, std::ostream& out) {
  std::string errors;
  base::Result<int> status =
      platform::RunProgramKeepingErrors("systemctl", args, errors);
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

// A unit names /usr/local/bin/velt-connect; says how to put the program
// there when nothing executable is.
void checkInstalledBinary(std::ostream& out) {
  if (access(kBinaryPath, X_OK) == 0) return;
  std::string self = "velt-connect";
  if (base::Result<std::string> exe = platform::OwnExecutable()) self = *exe;
  out << "No executable at " << kBinaryPath
      << ", which the service runs: put this program there with 'sudo install "
         "-m 0755 "
      << self << " " << kBinaryPath << "'." << std::endl;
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

bool RunInstall(const std::string& unitPath, std::ostream& out) {
  out << "Setting up systemd service..." << std::endl;
  if (base::Error err =
          platform::WriteWholeFile(unitPath, UnitText(kBinaryPath), 0644)) {
    out << "Failed to write service file (sudo required): " << err.Text()
        << std::endl;
    return false;
  }
  const bool ok = step({"daemon-reload"}, out) &&
                  step({"enable", kServiceName}, out) &&
                  step({"start", kServiceName}, out);
  if (ok) out << "Service installed and started successfully." << std::endl;
  checkInstalledBinary(out);
  return ok;
}

// Every step runs even after one failed, so that as much as possible is
// removed.
bool RunUninstall(const std::string& unitPath, std::ostream& out) {
  out << "Running uninstall..." << std::endl;
  bool ok = step({"stop", kServiceName}, out);
  ok = step({"disable", kServiceName}, out) && ok;
  (void)platform::RemoveFile(unitPath);
  ok = step({"daemon-reload"}, out) && ok;
  if (ok) {
    out << "Service removed from systemd. To delete the binary, run 'sudo rm "
        << kBinaryPath << "'." << std::endl;
  }
  return ok;
}

namespace {

// Runs a program whose output the user reads, and passes its status on.
int runShown(const std::string& name, const std::vector<std::string>& args,
             std::ostream& out) {
  base::Result<int> status = platform::RunProgram(name, args, Output::Shown);
  if (!status) {
    out << "Failed to run " << name << ": " << status.error().Text()
        << std::endl;
    return 1;
  }
  return *status;
}

}  // namespace

int RunControl(const std::string& word, std::ostream& out) {
  return runShown("systemctl", {word, kServiceName}, out);
}

int RunLogs(std::ostream& out) {
  return runShown("journalctl", {"-u", kServiceName, "-f", "-n", "50"}, out);
}

}  // namespace velt::service
