/*
 * Launches the daemon as a child process, times its start and stop, and gives the benchmark parts
 * their shared configuration, log and record-size helpers. The constructor blocks until the log
 * shows the watcher's start line or the limit passes, so a caller looks at Started() before it
 * measures anything. The child keeps its collected lines after Stop().
 */
#include "bench/bench_daemon.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/text_table.h"
#include "testutil/daemon_launch.h"

namespace velt::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kStopLimit{60};

}  // namespace

config::Config BenchConfig(const std::string& url, const std::string& dir) {
  return {.ApiKey = "bench-key",
          .ApiUrl = url,
          .PdfDir = dir + "/pdfs",
          .JsonDir = dir + "/jsons",
          .QuarantineDir = dir + "/quarantine"};
}

void SaveLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& line : lines) out << line << '\n';
}

long long LogBytes(const std::vector<std::string>& lines) {
  long long n = 0;
  // Each line is held without its line feed: "ab" and "c" count 3 + 2 = 5 bytes.
  for (const std::string& line : lines)
    n += static_cast<long long>(line.size()) + 1;
  return n;
}

RecordSize RecordSizeOf(const BenchSetup& setup) {
  const auto sizeOf = [&](const char* name) -> long long {
    std::error_code ec;
    const std::uintmax_t n =
        std::filesystem::file_size(setup.Sandbox->StateDir() + "/" + name, ec);
    // On an error file_size gives the largest uintmax_t, which the cast would turn into -1.
    return ec ? 0 : static_cast<long long>(n);
  };
  return {.Db = sizeOf("state.db"), .Wal = sizeOf("state.db-wal")};
}

std::string RecordText(const RecordSize& size) {
  return BytesToKib(size.Total()) + " KiB (state.db " + BytesToKib(size.Db) +
         " + -wal " + BytesToKib(size.Wal) + ")";
}

BenchDaemon::BenchDaemon(const BenchSetup& setup, const config::Config& config,
                         std::chrono::seconds startLimit)
    : child(testutil::DaemonArgv(
          *setup.Sandbox,
          {.Program = setup.Daemon, .Config = config, .ErrorToOutput = true})),
      pid(child.Pid()) {
  // Ok() comes first, so a child that failed to launch is not waited for.
  started = child.Ok() && child.WaitFor("File watcher started", startLimit);
  // Set on failure too, so it is a start time only when Started() is true.
  startTook = std::chrono::duration_cast<std::chrono::microseconds>(
      Clock::now() - spawned);
  if (started) return;
  std::fputs("daemon did not start; its log:\n", stderr);
  for (const std::string& line : child.Lines())
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::chrono::milliseconds BenchDaemon::Stop() {
  const Clock::time_point t0 = Clock::now();
  child.Signal(SIGTERM);
  child.Wait(kStopLimit);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               t0);
}

}  // namespace velt::bench
