#pragma once
// The systemd service that runs the daemon: its unit file, and the commands
// that install, remove and control it through the system's systemctl and
// journalctl. Main thread; every external program is waited for, and its
// exit status decides what the command reports.

#include <ostream>
#include <string>

namespace velt::service {

inline constexpr char kServiceName[] = "velt-connect.service";
inline constexpr char kUnitPath[] = "/etc/systemd/system/velt-connect.service";
inline constexpr char kBinaryPath[] = "/usr/local/bin/velt-connect";

// The unit file for the executable at `binaryPath`.
std::string UnitText(const std::string& binaryPath);

// Writes the unit file to `unitPath`, then reloads, enables and starts the
// service, stopping at the first step that fails; messages go to `out`.
// Returns whether every step succeeded.
bool RunInstall(const std::string& unitPath, std::ostream& out);

// Stops and disables the service, removes `unitPath` and reloads, each step
// even after one failed. Returns whether every step succeeded.
bool RunUninstall(const std::string& unitPath, std::ostream& out);

// `systemctl WORD velt-connect.service`, its output shown. Returns its exit
// status, or 1 after one line on `out` when it cannot be started.
int RunControl(const std::string& word, std::ostream& out);

// The service's last 50 journal entries, then every new one. Returns
// journalctl's exit status, or 1 after one line on `out` when it cannot be
// started.
int RunLogs(std::ostream& out);

}  // namespace velt::service
