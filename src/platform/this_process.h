#pragma once
// The settings and facts of the whole process: its limit of open files, its
// malloc arenas, what a broken pipe does to it, and the path of its own
// executable. The settings are made by the daemon at its start, on the main
// thread before any other thread; the facts are read by the service commands
// (install) and may be read from any thread.

#include <string>

#include "base/error.h"

namespace velt::platform {

// Raises the soft limit of open files to the hard limit, so that a burst of
// uploads does not fail for lack of descriptors.
void RaiseOpenFileLimit();

// Has all threads share four malloc arenas. By default glibc gives threads
// arenas of their own, up to 8 a core, and each arena keeps what its threads
// freed: with workers that come and go, the daemon would grow by an arena's
// leftovers each time more of them ran at once. Two arenas made a burst's
// 16 workers wait on each other's malloc (some 10 µs of CPU a small file);
// four take that away at the peak memory of two, which one arena a thread
// exceeds by most of a MiB (bench/README.md). Call before any thread starts.
void ShareMallocArenas();

// Makes a write to a closed pipe or socket fail with EPIPE instead of ending
// the process: a daemon whose standard output went away keeps working.
void IgnoreBrokenPipe();

// The path of the running program ("readlink /proc/self/exe").
base::Result<std::string> OwnExecutable();

}  // namespace velt::platform
