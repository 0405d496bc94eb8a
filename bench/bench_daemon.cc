#include "bench/bench_daemon.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/text_table.h"

namespace velt::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kStopLimit{60};

// `text` in single quotes for sh.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> argvFor(const BenchSetup& setup,
                                 const std::string& config) {
  return setup.Sandbox->Argv("cp " + quoted(config) +
                             " /etc/tarvon-velt-connect.json\nexec " +
                             quoted(setup.Daemon) + " daemon 2>&1");
}

}  // namespace

bool WriteConfig(const std::string& path, const std::string& url,
                 const std::string& dir) {
  std::ofstream out(path);
  out << "{\n"
      << "  \"api_key\": \"bench-key\",\n"
      << "  \"api_url\": \"" << url << "\",\n"
      << "  \"pdf_dir\": \"" << dir << "/pdfs\",\n"
      << "  \"json_dir\": \"" << dir << "/jsons\",\n"
      << "  \"quarantine_dir\": \"" << dir << "/quarantine\"\n"
      << "}\n";
  out.close();
  return static_cast<bool>(out);
}

long CountLines(const std::vector<std::string>& lines,
                const std::string& text) {
  long n = 0;
  for (const std::string& line : lines)
    n += line.find(text) != std::string::npos;
  return n;
}

void SaveLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& line : lines) out << line << '\n';
}

long long LogBytes(const std::vector<std::string>& lines) {
  long long n = 0;
  for (const std::string& line : lines)
    n += static_cast<long long>(line.size()) + 1;
  return n;
}

RecordSize RecordSizeOf(const BenchSetup& setup) {
  const auto sizeOf = [&](const char* name) -> long long {
    std::error_code ec;
    const std::uintmax_t n =
        std::filesystem::file_size(setup.Sandbox->StateDir() + "/" + name, ec);
    return ec ? 0 : static_cast<long long>(n);
  };
  return {.Db = sizeOf("state.db"), .Wal = sizeOf("state.db-wal")};
}

std::string RecordText(const RecordSize& size) {
  return BytesToKib(size.Total()) + " KiB (state.db " + BytesToKib(size.Db) +
         " + -wal " + BytesToKib(size.Wal) + ")";
}

BenchDaemon::BenchDaemon(const BenchSetup& setup, const std::string& config,
                         std::chrono::seconds startLimit)
    : child(argvFor(setup, config)), pid(child.Pid()) {
  started = child.Ok() && child.WaitFor("File watcher started", startLimit);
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
