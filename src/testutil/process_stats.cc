/*
 * Reads a process's figures from the text of its /proc status and by counting or classifying
 * directory entries. Filesystem calls take error codes, so a process that vanishes midway gives -1
 * or lower counts instead of an exception.
 */
#include "testutil/process_stats.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>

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
  // A failed open or step also ends the loop, so ec has to be checked here to tell a partial count
  // from a full one.
  return ec ? -1 : n;
}

}  // namespace

ProcessStats StatsOf(pid_t pid) {
  ProcessStats s;
  std::ifstream status(procDir(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    for (auto [key, field] :
         {std::pair{"VmRSS:", &s.RssKib}, std::pair{"VmHWM:", &s.HwmKib}}) {
      const std::string_view k = key;
      if (line.compare(0, k.size(), k) != 0) continue;
      std::string_view rest = std::string_view(line).substr(k.size());
      // min turns npos, from a value that is all blanks, into the whole length. Parsing then stops
      // at the unit: "  1234 kB" stores 1234, and text without digits leaves -1.
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      std::from_chars(rest.data(), rest.data() + rest.size(), *field);
    }
  }
  // When pid is the caller, this count includes the status stream, still open here, and the
  // directory being listed.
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
    int k = 3;
    for (int i = 0; i < 3; ++i) {
      // The kind must open the link target, as in "pipe:[812]", which gives k = 1. Paths and links
      // that cannot be read stay at 3, "file".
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

}  // namespace velt::testutil
