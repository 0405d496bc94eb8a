/*
 * Turns the text files under /proc/PID into figures. Files of "key:" lines go through fieldOf, and
 * through number where a count is wanted; CpuTicks and ThreadCpuTicks share statTicks. The process
 * or a thread may end at any moment, so failures are not reported: they come out as 0, "" or a
 * shorter list, and a caller cannot tell such a 0 from a real one.
 */
#include "bench/process_figures.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace velt::bench {
namespace {

std::string procDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The first number after "key:" in a status file's text.
std::string fieldOf(std::istream& status, const std::string& key) {
  const std::string prefix = key + ":";
  for (std::string line; std::getline(status, line);) {
    // Compared from the start of the line, so "voluntary_ctxt_switches" does not match the
    // "nonvoluntary_ctxt_switches" line.
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::istringstream rest(line.substr(prefix.size()));
    std::string value;
    rest >> value;
    return value;
  }
  return "";
}

// Text that does not begin with a number, "" included, gives 0.
long long number(const std::string& text) {
  long long n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// utime + stime from a stat file of /proc.
long long statTicks(const std::string& path) {
  std::ifstream file(path);
  std::string stat;
  if (!std::getline(file, stat)) return 0;
  // The command name in parentheses may hold spaces; fields count from the
  // state after it, which is field 3: utime is field 14, stime field 15.
  const std::size_t close = stat.rfind(") ");
  if (close == std::string::npos) return 0;
  // In "7 (a b) S 1 ..." the rest begins at "S", hence i = 3. Searching from the right copes with
  // a name that itself holds ") ".
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += number(field);
  }
  return ticks;
}

}  // namespace

long long CpuTicks(pid_t pid) { return statTicks(procDir(pid) + "/stat"); }

long long ThreadCpuTicks(pid_t pid, pid_t tid) {
  return statTicks(procDir(pid) + "/task/" + std::to_string(tid) + "/stat");
}

std::vector<pid_t> TaskIds(pid_t pid) {
  std::vector<pid_t> ids;
  std::error_code ec;
  // With `ec` a vanished process ends the loop instead of throwing.
  for (std::filesystem::directory_iterator it(procDir(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ids.push_back(static_cast<pid_t>(number(it->path().filename().string())));
  }
  return ids;
}

long long ContextSwitches(pid_t pid) {
  long long sum = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procDir(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    for (const char* key :
         {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
      // Opened again for each key, since fieldOf uses up the lines it reads. A thread that ended
      // after the listing adds 0.
      std::ifstream status(it->path() / "status");
      sum += number(fieldOf(status, key));
    }
  }
  return sum;
}

std::string StatusField(pid_t pid, const std::string& key) {
  std::ifstream status(procDir(pid) + "/status");
  return fieldOf(status, key);
}

IoCounters IoOf(pid_t pid) {
  // Read once, so that the counters are of one moment.
  std::ifstream file(procDir(pid) + "/io");
  std::ostringstream text;
  text << file.rdbuf();
  IoCounters io;
  const std::pair<const char*, long long IoCounters::*> kFields[] = {
      {"rchar", &IoCounters::Rchar},
      {"wchar", &IoCounters::Wchar},
      {"read_bytes", &IoCounters::ReadBytes},
      {"write_bytes", &IoCounters::WriteBytes},
      {"cancelled_write_bytes", &IoCounters::CancelledWriteBytes}};
  for (const auto& [key, field] : kFields) {
    // A fresh stream over the saved text for each field, so the order of the keys does not matter.
    std::istringstream lines(text.str());
    io.*field = number(fieldOf(lines, key));
  }
  return io;
}

// Divides tick counts into seconds: at 100 ticks a second, 250 ticks are 2.5 s.
long ClockTicksPerSecond() { return sysconf(_SC_CLK_TCK); }

}  // namespace velt::bench
