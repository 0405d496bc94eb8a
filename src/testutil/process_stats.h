#pragma once
// What /proc tells about a running process for tests and benchmarks: its
// memory, open descriptors and threads. Any thread may call these.

#include <sys/types.h>

#include <string>

namespace velt::testutil {

// -1 marks a figure that could not be read (the process gone, say).
struct ProcessStats {
  long RssKib = -1;   // VmRSS
  long HwmKib = -1;   // VmHWM, the peak of VmRSS
  long Fds = -1;      // entries of /proc/PID/fd
  long Threads = -1;  // entries of /proc/PID/task
};

ProcessStats StatsOf(pid_t pid);

// The open descriptors of `pid` by what they refer to, as
// "socket=N pipe=N anon_inode=N file=N" (file: everything else).
std::string DescriptorKinds(pid_t pid);

}  // namespace velt::testutil
