#include "testutil/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

namespace velt::testutil {

Sandbox::Sandbox(std::vector<std::string> dirs)
    : scratch(dir.Join("scratch")),
      out(dir.Join("out")),
      state(dir.Join("state")),
      run(dir.Join("run")),
      dirs(std::move(dirs)) {
  mkdir(scratch.c_str(), 0700);
  mkdir(out.c_str(), 0700);
  mkdir(state.c_str(), 0700);
  mkdir(run.c_str(), 0755);
}

bool Sandbox::Available() {
  return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0;
}

std::vector<std::string> Sandbox::Argv(const std::string& script) const {
  std::string setup = "set -e\nmount -t tmpfs tmpfs '" + scratch + "'\n";
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string upper = scratch + "/u" + std::to_string(i);
    const std::string work = scratch + "/w" + std::to_string(i);
    setup += "mkdir '" + upper + "' '" + work + "'\n";
    setup += "mount -t overlay overlay -o 'lowerdir=" + dirs[i] +
             ",upperdir=" + upper + ",workdir=" + work + "' '" + dirs[i] +
             "'\n";
  }
  // /var/lib as an overlay too, so that the mount point can be made
  // without touching the host's.
  setup += "mkdir '" + scratch + "/uv' '" + scratch + "/wv'\n";
  setup +=
      "mount -t overlay overlay -o 'lowerdir=/var/lib,upperdir=" + scratch +
      "/uv,workdir=" + scratch + "/wv' /var/lib\n";
  setup += "mkdir -p /var/lib/velt-connect\n";
  setup += "mount --bind '" + state + "' /var/lib/velt-connect\n";
  // /run the same way; the directory the daemon makes there is the
  // sandbox's own.
  setup += "mkdir '" + scratch + "/ur' '" + scratch + "/wr'\n";
  setup += "mount -t overlay overlay -o 'lowerdir=/run,upperdir=" + scratch +
           "/ur,workdir=" + scratch + "/wr' /run\n";
  setup += "mkdir -p /run/velt-connect\n";
  setup += "mount --bind '" + run + "' /run/velt-connect\n";
  setup += "OUT='" + out + "'\n";
  return {"/usr/bin/unshare", "--mount", "--propagation", "private",
          "/bin/sh",          "-c",      setup + script};
}

}  // namespace velt::testutil
