#include "bench/aged_files.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/file_writes.h"

namespace velt::bench {
namespace {

// A first contact takes a file for present when its last status change came
// at or before the clock read at the daemon's start; the files age this
// long first, so that none comes near the line.
constexpr std::chrono::seconds kAgeAtStart{2};

}  // namespace

std::vector<std::string> PdfAndJsonPaths(const std::string& dir, long n,
                                         std::string_view stem) {
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(n));
  char number[24];
  for (long i = 0; i < n; ++i) {
    const bool pdf = i < (n + 1) / 2;
    std::snprintf(number, sizeof number, "%06ld", i);
    paths.push_back(dir + (pdf ? "/pdfs/" : "/jsons/") + std::string(stem) +
                    number + (pdf ? ".pdf" : ".json"));
  }
  return paths;
}

bool WriteAgedFiles(const std::vector<std::string>& paths,
                    std::string_view content) {
  for (const std::string& path : paths) {
    if (!WriteWhole(path, content)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  // Their write-back is not to fall into the daemons' starts.
  sync();
  std::this_thread::sleep_for(kAgeAtStart);
  return true;
}

}  // namespace velt::bench
