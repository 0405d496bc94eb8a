#include "bench/machine.h"

#include <sched.h>
#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace velt::bench {
namespace {

utsname uname() {
  utsname u{};
  ::uname(&u);
  return u;
}

// A mount point as /proc/self/mountinfo writes it: spaces and the like
// as octal escapes ("\040").
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      out += static_cast<char>((text[i + 1] - '0') * 64 +
                               (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool within(const std::string& path, const std::string& mountPoint) {
  if (mountPoint == "/") return true;
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

struct Mount {
  std::string Type = "?", Options = "?";
};

// The mount `path` lives on, from the mount table. The last matching mount
// wins: later lines are mounted on top.
Mount mountOf(const std::string& path) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  Mount best;
  std::size_t bestLength = 0;
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::vector<std::string> before;
    for (std::string f; fields >> f && f != "-";) before.push_back(f);
    std::string type;
    fields >> type;
    if (before.size() < 6 || type.empty()) continue;
    const std::string mountPoint = unescape(before[4]);
    if (within(path, mountPoint) && mountPoint.size() >= bestLength) {
      best = {type, before[5]};
      bestLength = mountPoint.size();
    }
  }
  return best;
}

}  // namespace

int CoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

std::string MachineName() { return uname().machine; }

std::string KernelRelease() { return uname().release; }

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    const std::size_t colon = line.find(':');
    if (line.rfind("model name", 0) != 0 || colon == std::string::npos) {
      continue;
    }
    const std::size_t start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) return line.substr(start);
  }
  // The device tree's strings end in a NUL.
  std::ifstream tree("/sys/firmware/devicetree/base/model");
  std::string model;
  std::getline(tree, model, '\0');
  return model.empty() ? "?" : model;
}

std::string MemoryTotal() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kib = 0;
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

std::string FileSystemOf(const std::string& path) { return mountOf(path).Type; }

std::string MountOptionsOf(const std::string& path) {
  return mountOf(path).Options;
}

}  // namespace velt::bench
