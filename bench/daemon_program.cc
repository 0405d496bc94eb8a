/*
 * Settles which daemon program to run and checks that it is executable and that the sandbox can be
 * used, stopping at the first check that fails.
 */
#include "bench/daemon_program.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "testutil/sandbox.h"

namespace velt::bench {
namespace {

std::string besideMe() {
  std::error_code ec;
  const std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  // The bare name is a fallback that access() looks up in the current directory, not in PATH.
  return ec ? "velt-connect" : (self.parent_path() / "velt-connect").string();
}

}  // namespace

bool ReadyToRunDaemon(const char* program, std::string& daemon) {
  // Written back through the reference, so the caller runs the very path checked here.
  if (daemon.empty()) daemon = besideMe();
  if (access(daemon.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: no daemon program at %s (--daemon)\n", program,
                 daemon.c_str());
    return false;
  }
  if (!testutil::Sandbox::Available()) {
    std::fprintf(stderr, "%s: needs root and unshare\n", program);
    return false;
  }
  return true;
}

}  // namespace velt::bench
