#include "bench/restart_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/aged_files.h"
#include "bench/file_writes.h"
#include "bench/machine.h"
#include "bench/received_files.h"
#include "bench/text_table.h"
#include "testutil/log_records.h"
#include "testutil/process_stats.h"
#include "testutil/sandbox.h"

namespace velt::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 1024;
// Far above what a start over the default 100,000 files should take.
constexpr std::chrono::seconds kStartLimit{120};
// Longer than the 2 s debounce: a file taken for changed is sent by then.
constexpr std::chrono::seconds kQuiet{4};

void raw(const std::string& text) { std::printf("  raw: %s\n", text.c_str()); }

std::string mib(long long bytes) {
  return KibToMib(static_cast<long>(bytes / 1024));
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The files' access times. Under relatime a read stamps the access time
// only when it is not later than the modification or status change, as it
// is for a file not read since it was written: those files are Watchable.
struct AccessTimes {
  std::vector<timespec> Times;
  long Watchable = 0;
};

AccessTimes accessTimes(const std::vector<std::string>& paths) {
  AccessTimes a;
  a.Times.reserve(paths.size());
  for (const std::string& path : paths) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) st = {};
    a.Times.push_back(st.st_atim);
    a.Watchable +=
        !later(st.st_atim, st.st_mtim) || !later(st.st_atim, st.st_ctim);
  }
  return a;
}

long stamped(const AccessTimes& before, const AccessTimes& after) {
  long n = 0;
  for (std::size_t i = 0; i < before.Times.size(); ++i)
    n += later(after.Times[i], before.Times[i]);
  return n;
}

// The check of the method: whether this process reading the first file of
// `paths` that a read would stamp does stamp it.
bool readStamps(const std::vector<std::string>& paths, const AccessTimes& a) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const timespec& t = a.Times[i];
    struct stat st {};
    if (stat(paths[i].c_str(), &st) != 0) continue;
    if (later(t, st.st_mtim) && later(t, st.st_ctim)) continue;
    std::ifstream file(paths[i], std::ios::binary);
    char byte = 0;
    file.read(&byte, 1);
    if (stat(paths[i].c_str(), &st) != 0) return false;
    return later(st.st_atim, t);
  }
  return false;
}

// The table's cell for the files the second start read, from the access
// times after the files were written and before and after the second start;
// prints their "raw:" line.
std::string filesRead(const std::vector<std::string>& paths,
                      const AccessTimes& written, const AccessTimes& before,
                      const AccessTimes& after) {
  const long second = stamped(before, after);
  const bool control = readStamps(paths, after);
  raw("restart atime_stamped first=" +
      std::to_string(stamped(written, before)) + " of " +
      std::to_string(written.Watchable) + " second=" + std::to_string(second) +
      " of " + std::to_string(before.Watchable) +
      " (files whose read would stamp it); a read by this program stamps it: " +
      (control ? "yes" : "no"));
  if (!control) return "n/a (a read does not stamp the access time here)";
  return std::to_string(second) + " of " + std::to_string(before.Watchable);
}

// What one daemon's start did.
struct DaemonRun {
  std::chrono::microseconds StartTook{0};
  std::string StartByLog = "none";  // "Starting" -> "File watcher started"
  testutil::IoCounters Io;  // at "File watcher started", counted from the fork
  long HwmKib = -1;
  long Requests = 0;
  RecordSize Record;  // while it ran
  std::vector<testutil::LogRecord> Log;
};

// Starts a daemon, leaves it kQuiet, stops it. Nothing when it did not
// start.
std::optional<DaemonRun> runDaemon(const BenchSetup& setup,
                                   const std::string& dir,
                                   const ReceivedFiles& received,
                                   const std::string& name) {
  const std::size_t before = received.Arrivals().size();
  BenchDaemon daemon(setup, BenchConfig(received.Url(), dir), kStartLimit);
  if (!daemon.Started()) return std::nullopt;
  DaemonRun r;
  r.StartTook = daemon.StartTook();
  r.Io = testutil::IoOf(daemon.Pid());
  std::this_thread::sleep_for(kQuiet);
  r.HwmKib = testutil::StatsOf(daemon.Pid()).HwmKib;
  r.Record = RecordSizeOf(setup);
  daemon.Stop();
  r.Requests = static_cast<long>(received.Arrivals().size() - before);
  const std::vector<std::string> lines = daemon.Lines();
  SaveLines(dir + "/" + name + ".log", lines);
  r.Log = testutil::ParseRecords(lines);
  const auto started =
      testutil::FirstTimeNs(r.Log, "Starting velt-connect daemon");
  const auto watching = testutil::FirstTimeNs(
      r.Log, "File watcher started, monitoring directories");
  if (started && watching)
    r.StartByLog = UsToS(*watching / 1000 - *started / 1000);
  raw("restart " + name + " start_s=" + UsToS(r.StartTook.count()) +
      " by_log_s=" + r.StartByLog + " vmhwm_kib=" + std::to_string(r.HwmKib) +
      " requests=" + std::to_string(r.Requests) +
      " rchar=" + std::to_string(r.Io.Rchar) +
      " read_bytes=" + std::to_string(r.Io.ReadBytes) +
      " write_bytes=" + std::to_string(r.Io.WriteBytes) + " record_running=\"" +
      RecordText(r.Record) + "\"");
  return r;
}

RestartFigures format(const DaemonRun& first, const DaemonRun& second,
                      long files, const std::string& readCell,
                      const RecordSize& record) {
  // The "count" attributes of the records `msg`, summed.
  const auto count = [](const DaemonRun& r, const char* msg) {
    long long sum = 0;
    for (const testutil::LogRecord& record : testutil::WithMessage(r.Log, msg))
      sum += record.IntAttr("count").value_or(0);
    return sum;
  };
  const long long recorded = count(first, "Recorded files already present");
  const long long caughtUp =
      count(second, "Catching up on files changed while stopped");
  const long long fileBytes = files * static_cast<long long>(kFileBytes);
  return {.FirstStart = UsToS(first.StartTook.count()),
          .Recorded = std::to_string(recorded) + " of " + std::to_string(files),
          .FirstHwmMib = KibToMib(std::max(0L, first.HwmKib)),
          .Start = UsToS(second.StartTook.count()),
          .StartByLog = second.StartByLog,
          .Requests = std::to_string(first.Requests) + "; " +
                      std::to_string(second.Requests),
          .CaughtUp = std::to_string(caughtUp),
          .FilesRead = readCell,
          .ReadCalls = mib(second.Io.Rchar) + " of " + mib(fileBytes),
          .HwmMib = KibToMib(std::max(0L, second.HwmKib)),
          .Record = RecordText(record)};
}

}  // namespace

std::optional<RestartFigures> RunRestart(const BenchSetup& setup, long files) {
  std::printf("\n== Restart over %ld recorded, unchanged files of %zu bytes\n",
              files, kFileBytes);
  std::fflush(stdout);
  const std::string d = setup.Work + "/restart";
  std::filesystem::create_directories(d + "/pdfs");
  std::filesystem::create_directories(d + "/jsons");
  const testutil::Sandbox own;
  BenchSetup mine = setup;
  mine.Sandbox = &own;
  const std::vector<std::string> paths = PdfAndJsonPaths(d, files, "r");
  const Clock::time_point w0 = Clock::now();
  if (!WriteAgedFiles(paths, RandomBytes(kFileBytes))) return std::nullopt;
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - w0);
  raw("restart files_written_synced_and_aged_s=" + UsToS(took.count()) +
      " mount=\"" + FileSystemOf(d) + " " + MountOptionsOf(d) + "\"");
  ReceivedFiles received;
  if (!received.Ok()) {
    std::fputs("receiver did not start\n", stderr);
    return std::nullopt;
  }
  const AccessTimes written = accessTimes(paths);
  const std::optional<DaemonRun> first = runDaemon(mine, d, received, "first");
  if (!first) return std::nullopt;
  const AccessTimes before = accessTimes(paths);
  const std::optional<DaemonRun> second =
      runDaemon(mine, d, received, "second");
  if (!second) return std::nullopt;
  const AccessTimes after = accessTimes(paths);
  raw("restart record after the second stop: " +
      RecordText(RecordSizeOf(mine)));
  const std::string readCell = filesRead(paths, written, before, after);
  std::error_code ec;
  std::filesystem::remove_all(d + "/pdfs", ec);
  std::filesystem::remove_all(d + "/jsons", ec);
  return format(*first, *second, files, readCell, second->Record);
}

}  // namespace velt::bench
