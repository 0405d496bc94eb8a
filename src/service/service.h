#pragma once
// The systemd service that runs the daemon: its unit file, and the commands
// that install, remove and control it through the system's systemctl and
// journalctl, run through a Runner. Main thread; every external program is
// waited for, and its exit status decides what the command reports.

#include <ostream>
#include <string>

#include "service/runner.h"

namespace velt::service {

inline constexpr char kServiceName[] = "velt-connect.service";
inline constexpr char kUnitPath[] = "/etc/systemd/system/velt-connect.service";
inline constexpr char kBinaryPath[] = "/usr/local/bin/velt-connect";

// Where install and uninstall put the unit file, and the executable the
// unit runs; the defaults are the system's.
struct ServicePaths {
  std::string UnitPath = kUnitPath;
  std::string BinaryPath = kBinaryPath;  // told how to put it there if missing
};

// The unit file for the executable at `binaryPath`.
std::string UnitText(const std::string& binaryPath);

// Writes the unit file to paths.UnitPath, then reloads, enables and starts
// the service with `runner`'s systemctl, stopping at the first step that
// fails; messages go to `out`. Returns whether every step succeeded.
bool RunInstall(const ServicePaths& paths, const Runner& runner,
                std::ostream& out);

// Stops and disables the service, removes paths.UnitPath and reloads, each
// step even after one failed. Returns whether every step succeeded.
bool RunUninstall(const ServicePaths& paths, const Runner& runner,
                  std::ostream& out);

// `systemctl WORD velt-connect.service`, its output shown. Returns its exit
// status, or 1 after one line on `out` when it cannot be started.
int RunControl(const std::string& word, const Runner& runner,
               std::ostream& out);

// The service's last 50 journal entries, then every new one. Returns
// journalctl's exit status, or 1 after one line on `out` when it cannot be
// started.
int RunLogs(const Runner& runner, std::ostream& out);

}  // namespace velt::service
