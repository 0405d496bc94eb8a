/*
 * Thin wrappers over Linux and glibc process calls, independent of one another; only the
 * executable look-up reports failure, the settings are made on a best-effort basis.
 */
#include "platform/this_process.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace velt::platform {

void RaiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void ShareMallocArenas() { mallopt(M_ARENA_MAX, 4); }

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

base::Result<std::string> OwnExecutable() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::Error::FromErrno("readlink /proc/self/exe", errno);
  // readlink writes no terminating NUL, so the length must come from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace velt::platform
