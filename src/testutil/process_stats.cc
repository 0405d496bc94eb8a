/*
 * Turns the text files and directories under /proc/PID into numbers. Small parsers pick out a
 * labelled field, a leading number or the entries of a directory, and the public functions build
 * paths and combine the results. Nothing is kept between calls, and what cannot be read becomes a
 * fallback value instead of an error. Figures taken from different files are read one after the
 * other, so they may differ by what happened in between.
 */
#include "testutil/process_stats.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <utility>

#include "testutil/file_contents.h"

namespace velt::testutil {
namespace {

std::string procDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

long countEntries(const std::string& dir) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  // An error part way through gives -1, not the partial count.
  return ec ? -1 : n;
}

// The first word after "key:" on the line of `text` (a status or io file of
// /proc) that begins with it; "" when there is none.
std::string_view fieldOf(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The last line may lack a newline, so the step past it is clamped to what is left.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    // The colon must follow at once, so a key does not match a longer name that begins with it.
    if (!line.starts_with(key) || line.substr(key.size(), 1) != ":") continue;
    line.remove_prefix(key.size() + 1);
    // A line of blanks alone gives npos here, which the clamp turns into an empty value.
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
    return line.substr(0, line.find_first_of(" \t"));
  }
  return "";
}

// The number at the start of `text`, or `otherwise` when there is none.
long long numberOr(std::string_view text, long long otherwise) {
  long long n = otherwise;
  // On failure from_chars leaves n as it was, which is how `otherwise` survives; "5120 kB" stops
  // at the blank and gives 5120.
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// utime + stime from a stat file of /proc.
long long statTicks(const std::string& path) {
  const std::string stat = ReadAll(path);
  // The command name in parentheses may hold spaces; fields count from the
  // state after it, which is field 3: utime is field 14, stime field 15.
  const std::size_t close = stat.rfind(") ");
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += numberOr(field, 0);
  }
  return ticks;
}

}  // namespace

ProcessStats StatsOf(pid_t pid) {
  ProcessStats s;
  const std::string status = ReadAll(procDir(pid) + "/status");
  s.RssKib = static_cast<long>(numberOr(fieldOf(status, "VmRSS"), -1));
  s.HwmKib = static_cast<long>(numberOr(fieldOf(status, "VmHWM"), -1));
  // A process looking at itself also counts the descriptor that this listing has open.
  s.Fds = countEntries(procDir(pid) + "/fd");
  s.Threads = countEntries(procDir(pid) + "/task");
  return s;
}

std::string DescriptorKinds(pid_t pid) {
  const std::string kinds[] = {"socket", "pipe", "anon_inode", "file"};
  long counts[4] = {0, 0, 0, 0};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procDir(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    const std::string target =
        std::filesystem::read_symlink(it->path(), linkEc).string();
    // A link that cannot be read leaves an empty target and so counts as "file".
    int k = 3;
    for (int i = 0; i < 3; ++i) {
      // Targets look like "pipe:[123]", so the test is for the kind and a colon at the very start.
      if (target.rfind(kinds[i] + ":", 0) == 0) k = i;
    }
    ++counts[k];
  }
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += (i > 0 ? " " : "") + kinds[i] + "=" + std::to_string(counts[i]);
  }
  return out;
}

long long CpuTicks(pid_t pid) { return statTicks(procDir(pid) + "/stat"); }

long long ThreadCpuTicks(pid_t pid, pid_t tid) {
  return statTicks(procDir(pid) + "/task/" + std::to_string(tid) + "/stat");
}

std::vector<pid_t> TaskIds(pid_t pid) {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procDir(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ids.push_back(
        static_cast<pid_t>(numberOr(it->path().filename().string(), 0)));
  }
  return ids;
}

// Threads that have ended are no longer listed, so the sum can fall between two calls.
long long ContextSwitches(pid_t pid) {
  long long sum = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procDir(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string status = ReadAll(it->path() / "status");
    for (const char* key :
         {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
      sum += numberOr(fieldOf(status, key), 0);
    }
  }
  return sum;
}

IoCounters IoOf(pid_t pid) {
  // Read once, so that the counters are of one moment.
  const std::string text = ReadAll(procDir(pid) + "/io");
  IoCounters io;
  const std::pair<const char*, long long IoCounters::*> kFields[] = {
      {"rchar", &IoCounters::Rchar},
      {"wchar", &IoCounters::Wchar},
      {"read_bytes", &IoCounters::ReadBytes},
      {"write_bytes", &IoCounters::WriteBytes},
      {"cancelled_write_bytes", &IoCounters::CancelledWriteBytes}};
  // Keys match from the start of a line, so "write_bytes" does not pick up
  // "cancelled_write_bytes".
  for (const auto& [key, field] : kFields) {
    io.*field = numberOr(fieldOf(text, key), 0);
  }
  return io;
}

long ClockTicksPerSecond() { return sysconf(_SC_CLK_TCK); }

}  // namespace velt::testutil
