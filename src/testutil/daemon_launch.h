#pragma once
// The daemon started as the service starts it, for the end-to-end tests and
// the benchmarks: in a new namespace of a testutil::Sandbox, with a
// configuration record of the caller's as that namespace's
// /etc/tarvon-velt-connect.json. The namespace's shell execs the program, so
// the process the caller starts is the daemon itself: its signals, output
// and exit status are the daemon's. Plain data and a pure function; any
// thread may call it.

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "testutil/sandbox.h"

namespace velt::testutil {

struct DaemonLaunch {
  std::string Program{};  // the velt-connect program
  // Written as the configuration file; none: the namespace has no such file.
  std::optional<config::Config> Config{};
  std::vector<std::string> Env{};   // NAME=VALUE exported to the daemon
  std::vector<std::string> Args{};  // words after "daemon"
  // Shell lines run last before the start, with the configuration in place
  // and Env exported (mounts, values worked out inside the namespace).
  std::string Setup{};
  bool ErrorToOutput = false;  // standard error joins standard output
};

// The command that starts `launch` in a new namespace of `sandbox` (give it
// to Child or RunBinary); `sandbox` must outlive the daemon.
std::vector<std::string> DaemonArgv(const Sandbox& sandbox,
                                    const DaemonLaunch& launch);

}  // namespace velt::testutil
