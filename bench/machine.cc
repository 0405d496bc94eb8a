/*
 * Describes the machine as text for the benchmark's output, from system calls, /proc, the device
 * tree and the mount table. The functions share no state and read their source afresh on each
 * call, so LoadAverage can be asked at the start and again at the end. Failures are not reported
 * to the caller: an unknown model or mount, for instance, reads "?".
 */
#include "bench/machine.h"

#include <sched.h>
#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>

#include "platform/mounts.h"

namespace velt::bench {
namespace {

utsname uname() {
  // Zeroed, so the strings are empty if the call fails. The call needs its leading "::", or it
  // would name this function.
  utsname u{};
  ::uname(&u);
  return u;
}

}  // namespace

int CoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, not those installed: bound to 4 of 16, it gives 4.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

std::string MachineName() { return uname().machine; }

std::string KernelRelease() { return uname().release; }

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    const std::size_t colon = line.find(':');
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // prefix test.
    if (line.rfind("model name", 0) != 0 || colon == std::string::npos) {
      continue;
    }
    const std::size_t start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) return line.substr(start);
  }
  // The device tree's strings end in a NUL.
  std::ifstream tree("/sys/firmware/devicetree/base/model");
  // Reached when no "model name" line has a value, as on many ARM machines.
  std::string model;
  std::getline(tree, model, '\0');
  return model.empty() ? "?" : model;
}

std::string MemoryTotal() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kib = 0;
  // Each pass reads a key and its number, then drops the unit and the rest of the line so that the
  // next key is read cleanly. "MemTotal: 16384000 kB" becomes "16000 MiB".
  while (meminfo >> key >> kib) {
    if (key == "MemTotal:") break;
    meminfo.ignore(1 << 10, '\n');
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f MiB", kib / 1024);
  return buf;
}

std::string LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  std::string a, b, c;
  loadavg >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string FileSystemOf(const std::string& path) {
  const std::optional<platform::MountEntry> mount = platform::MountOf(path);
  return mount ? mount->Type : "?";
}

std::string MountOptionsOf(const std::string& path) {
  const std::optional<platform::MountEntry> mount = platform::MountOf(path);
  return mount ? mount->Options : "?";
}

}  // namespace velt::bench
