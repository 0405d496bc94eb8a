#pragma once
// What the daemon benchmark says about the machine it ran on, so that its
// figures can be read in context: cores, processor, architecture, kernel,
// memory, the load average and the file system a directory lives on, with
// its mount options. Any thread may call these.

#include <string>

namespace velt::bench {

// The processors this process may run on (as nproc counts them).
int CoreCount();
std::string MachineName();    // "x86_64" (uname -m)
// The processor's model ("AMD EPYC 7763 64-Core Processor"): /proc/cpuinfo's
// first "model name", else the device tree's model (most ARM boards); "?"
// when neither says.
std::string CpuModel();
std::string KernelRelease();  // uname -r
std::string MemoryTotal();    // "24104 MiB"
// The first three fields of /proc/loadavg ("0.52 0.58 0.59").
std::string LoadAverage();
// The current time in UTC, "2026-01-31T12:00:00Z".
std::string UtcNow();
// The type of the file system `path` lives on ("tmpfs", "ext4"), from the
// mount table; "?" when not found.
std::string FileSystemOf(const std::string& path);
// The options of that mount ("rw,relatime"); "?" when not found.
std::string MountOptionsOf(const std::string& path);

}  // namespace velt::bench
