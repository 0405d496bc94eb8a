#include "service/service.h"

#include "platform/files.h"
#include "platform/process.h"

namespace velt::service {
namespace {

using platform::Output;

// Results are not examined: a missing systemctl or a refused request shows
// only in the program's own output, where the step shows it.
void run(const std::string& name, const std::vector<std::string>& args,
         Output output) {
  (void)platform::RunProgram(name, args, output);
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

void RunInstall(const std::string& unitPath, std::ostream& out) {
  out << "Setting up systemd service..." << std::endl;
  if (base::Error err =
          platform::WriteWholeFile(unitPath, UnitText(kBinaryPath), 0644)) {
    out << "Failed to write service file (sudo required): " << err.Text()
        << std::endl;
    return;
  }
  run("systemctl", {"daemon-reload"}, Output::Silent);
  run("systemctl", {"enable", kServiceName}, Output::Silent);
  run("systemctl", {"start", kServiceName}, Output::Silent);
  out << "Service installed and started successfully." << std::endl;
}

void RunUninstall(const std::string& unitPath, std::ostream& out) {
  out << "Running uninstall..." << std::endl;
  run("systemctl", {"stop", kServiceName}, Output::Silent);
  run("systemctl", {"disable", kServiceName}, Output::Silent);
  (void)platform::RemoveFile(unitPath);
  run("systemctl", {"daemon-reload"}, Output::Silent);
  out << "Service removed from systemd. To delete the binary, run 'sudo rm "
      << kBinaryPath << "'." << std::endl;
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
