#pragma once
// Figures /proc gives about a running process that the daemon benchmark
// reports beside testutil::StatsOf: its CPU time, its context switches and
// single fields of its status file. Any thread may call these.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velt::bench {

// utime + stime of the whole process in clock ticks; 0 when unreadable.
long long CpuTicks(pid_t pid);
// utime + stime of one thread `tid` of `pid`; 0 when unreadable.
long long ThreadCpuTicks(pid_t pid, pid_t tid);
// The ids of the threads of `pid`.
std::vector<pid_t> TaskIds(pid_t pid);
// Voluntary and involuntary context switches summed over all threads.
long long ContextSwitches(pid_t pid);
// The number after "key:" in /proc/PID/status (e.g. "VmHWM", "Threads"),
// or "" when the process or the field is gone.
std::string StatusField(pid_t pid, const std::string& key);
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

}  // namespace velt::bench
