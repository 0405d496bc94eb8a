#include "testutil/daemon_launch.h"

namespace velt::testutil {
namespace {

// `text` in single quotes for sh.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::vector<std::string> DaemonArgv(const Sandbox& sandbox,
                                    const DaemonLaunch& launch) {
  const std::string path = quoted(config::kConfigPath);
  // The file is written inside the namespace, so nothing on the host
  // holds a copy; the host's own file, if any, is hidden by the overlay.
  std::string script = launch.Config
                           ? "printf '%s' " +
                                 quoted(config::EncodeConfig(*launch.Config)) +
                                 " > " + path + "\n"
                           : "rm -f " + path + "\n";
  for (const std::string& env : launch.Env) {
    script += "export " + quoted(env) + "\n";
  }
  script += launch.Setup;
  if (!launch.Setup.empty() && launch.Setup.back() != '\n') script += "\n";
  script += "exec " + quoted(launch.Program) + " daemon";
  for (const std::string& arg : launch.Args) script += " " + quoted(arg);
  if (launch.ErrorToOutput) script += " 2>&1";
  return sandbox.Argv(script);
}

}  // namespace velt::testutil
