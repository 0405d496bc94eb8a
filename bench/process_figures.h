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
// Clock ticks a second (CLK_TCK).
long ClockTicksPerSecond();

}  // namespace velt::bench
