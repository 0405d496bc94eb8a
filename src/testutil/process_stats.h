#pragma once
// What /proc tells about a running process for tests and benchmarks: its
// memory, open descriptors and threads, its CPU time, context switches and
// I/O counters. Any thread may call these.

#include <sys/types.h>

#include <string>
#include <vector>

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

// utime + stime of the whole process in clock ticks; 0 when unreadable.
long long CpuTicks(pid_t pid);
// utime + stime of one thread `tid` of `pid`; 0 when unreadable.
long long ThreadCpuTicks(pid_t pid, pid_t tid);
// The ids of the threads of `pid`; none when unreadable.
std::vector<pid_t> TaskIds(pid_t pid);
// Voluntary and involuntary context switches summed over all threads.
long long ContextSwitches(pid_t pid);

// The counters of /proc/PID/io, summed over all threads, the ended ones
// included; zeros when unreadable.
struct IoCounters {
  // Bytes passed to read and write calls (read, write, pread, pwrite, ...;
  // send and recv on sockets are not counted).
  long long Rchar = 0, Wchar = 0;
  // Bytes the process had the storage layer read, and page-cache pages it
  // made dirty (counted when a page turns dirty, 4 KiB each, so a page
  // written twice before its write-back counts once).
  long long ReadBytes = 0, WriteBytes = 0;
  long long CancelledWriteBytes = 0;  // dirty pages dropped unwritten
};
IoCounters IoOf(pid_t pid);

// Clock ticks a second (CLK_TCK).
long ClockTicksPerSecond();

}  // namespace velt::testutil
