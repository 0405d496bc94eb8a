#include "bench/burst_run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/file_writes.h"
#include "bench/log_summary.h"
#include "bench/peak_sampler.h"
#include "bench/process_figures.h"
#include "bench/received_files.h"
#include "bench/text_table.h"
#include "testutil/child.h"

namespace velt::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kPoll{50};      // the receiver's count, polled
constexpr int kMaxPolls = 6000;        // 5 minutes of polling
constexpr seconds kLateDuplicates{3};  // watched after the last file came
// Longer than the daemon's whole retry sequence.
constexpr seconds kNothingNew{40};
constexpr std::chrono::minutes kCurlLimit{10};

long long microsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

void raw(const std::string& text) { std::printf("  raw: %s\n", text.c_str()); }

std::string fileName(long i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05ld.pdf", i);
  return name;
}

// "f<digits>.pdf", as fileName makes them.
bool isBurstFile(const std::string& name) {
  if (name.size() < 5 || name[0] != 'f' ||
      name.compare(name.size() - 4, 4, ".pdf") != 0) {
    return false;
  }
  return std::all_of(name.begin() + 1, name.end() - 4,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Polls the receiver's count: until it reaches `n` and then
// kLateDuplicates more, or until nothing new came for kNothingNew, or
// kMaxPolls polls. Returns when the last new request was seen (`writeEnd`
// when none came).
Clock::time_point awaitUploads(const ReceivedFiles& received, long n,
                               Clock::time_point writeEnd) {
  long last = 0;
  Clock::time_point lastNew = writeEnd;
  std::optional<Clock::time_point> reached;
  for (int i = 0; i < kMaxPolls; ++i) {
    const long count = received.ApiPosts();
    const Clock::time_point now = Clock::now();
    if (count != last) {
      last = count;
      lastNew = now;
    }
    if (!reached && count >= n) reached = now;
    if (reached && now - *reached >= kLateDuplicates) break;
    if (!reached && now - lastNew >= kNothingNew &&
        now - writeEnd >= kNothingNew) {
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return lastNew;
}

void saveReceived(const std::string& path, const ReceivedFiles& received) {
  std::vector<std::string> lines;
  for (const Arrival& a : received.Arrivals()) lines.push_back(a.Line);
  SaveLines(path, lines);
}

// The bench's own CPU time less that of its threads that are not the
// receiver's (this one, the daemon log's reader, the sampler): what the
// receiver spent, as a receiver process of its own would count it.
class ReceiverCpu {
 public:
  explicit ReceiverCpu(std::vector<pid_t> others)
      : others(std::move(others)), start(now()) {}
  long long Ticks() const { return now() - start; }

 private:
  long long now() const {
    long long ticks = CpuTicks(getpid());
    for (pid_t tid : others) ticks -= ThreadCpuTicks(getpid(), tid);
    return ticks;
  }

  std::vector<pid_t> others;
  long long start;
};

// Regular files under `dir`, at any depth.
long filesUnder(const std::string& dir) {
  long n = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    n += it->is_regular_file(typeEc);
  }
  return n;
}

// curl posts the burst's files, 16 at a time, to a fresh receiver: the
// receiver alone, for reference. Returns the table cell.
std::string curlReference(const std::string& dir, long n) {
  ReceivedFiles received;
  const std::string config = dir + "/curl.cfg";
  {
    std::ofstream cfg(config);
    for (long i = 0; i < n; ++i) {
      if (i > 0) cfg << "next\n";
      cfg << "url = \"" << received.Url() << "/api\"\noutput = \"/dev/null\"\n"
          << "form = \"file=@" << dir << "/pdfs/" << fileName(i) << "\"\n";
    }
  }
  const Clock::time_point t0 = Clock::now();
  testutil::Child curl({"/bin/sh", "-c",
                        "exec curl -sS --no-progress-meter --parallel "
                        "--parallel-max 16 -K \"$0\" >/dev/null 2>\"$1\"",
                        config, dir + "/curl.err"});
  curl.Wait(kCurlLimit);
  const std::string took = UsToS(microsBetween(t0, Clock::now()));
  const long posted = received.ApiPosts();
  saveReceived(dir + "/receiver-curl.out", received);
  std::error_code ec;
  std::filesystem::remove(config, ec);
  raw("burst n=" + std::to_string(n) + " receiver_reference: curl " +
      "--parallel-max 16 posted " + std::to_string(posted) + " files in " +
      took + " s");
  return took + " (" + std::to_string(posted) + "/" + std::to_string(n) + ")";
}

// What one burst measured, before it is formatted.
struct Measured {
  long Files = 0;
  Clock::time_point Start, End, Last;  // writing began, ended; last upload
  std::string HwmKib;
  long long DaemonCpu = 0, ReceiverCpu = 0;  // ticks
  long PeakThreads = 0, PeakRssKib = 0, Samples = 0;
  long long ShutdownMs = 0;
  std::vector<Arrival> Arrivals;
  std::vector<std::string> Log;
};

// Formats a burst's figures and prints its "raw:" lines.
BurstFigures report(const BenchSetup& setup, const Measured& m,
                    const std::string& dir) {
  std::map<std::string, long> names;
  long posts = 0;
  for (const Arrival& a : m.Arrivals) {
    posts += a.ApiPost;
    if (a.ApiPost && a.Complete && isBurstFile(a.FileName)) ++names[a.FileName];
  }
  long dupes = 0;
  for (const auto& [name, times] : names) dupes += times > 1;
  const long distinct = static_cast<long>(names.size());
  BurstFigures f;
  f.Write = UsToS(microsBetween(m.Start, m.End));
  f.Latency = UsToS(microsBetween(m.End, m.Last));
  f.Lost = std::to_string(m.Files - distinct);
  f.Dupes = std::to_string(dupes);
  f.Quarantined = std::to_string(filesUnder(dir + "/quarantine"));
  f.Threads = std::to_string(m.PeakThreads);
  f.HwmMib = KibToMib(std::atol(m.HwmKib.c_str()));
  f.RssMib = KibToMib(m.PeakRssKib);
  f.DaemonCpuMs = TicksToMs(m.DaemonCpu, setup.ClockTicks);
  f.ReceiverCpuMs = TicksToMs(m.ReceiverCpu, setup.ClockTicks);
  const std::string run = "burst n=" + std::to_string(m.Files);
  raw(run + " write_s=" + f.Write + " posts=" + std::to_string(posts) +
      " distinct=" + std::to_string(distinct) + " lost=" + f.Lost +
      " dupes=" + f.Dupes + " quarantined=" + f.Quarantined);
  raw(run + " last_write_to_last_upload_s=" + f.Latency +
      " (includes the 2 s debounce; 50 ms polling)");
  raw(run + " peak_threads=" + f.Threads + " vmhwm_kib=" + m.HwmKib +
      " max_sampled_vmrss_kib=" + std::to_string(m.PeakRssKib) +
      " samples=" + std::to_string(m.Samples));
  raw(run + " daemon_cpu_ms=" + f.DaemonCpuMs + " receiver_cpu_ms=" +
      f.ReceiverCpuMs + " daemon_shutdown_ms=" + std::to_string(m.ShutdownMs));
  PrintLogSummary(run, m.Log);
  return f;
}

// The threads of this process that are not the receiver's: this one and
// those started since `receiverTasks` were listed.
std::vector<pid_t> notReceiver(const std::vector<pid_t>& receiverTasks) {
  std::vector<pid_t> others = {getpid()};
  for (pid_t tid : TaskIds(getpid())) {
    if (std::find(receiverTasks.begin(), receiverTasks.end(), tid) ==
        receiverTasks.end()) {
      others.push_back(tid);
    }
  }
  return others;
}

// Starts a daemon and a receiver, writes the files and waits for their
// uploads; nothing when either did not start.
std::optional<Measured> measure(const BenchSetup& setup, long n,
                                const std::string& d, const std::string& blob,
                                std::size_t size) {
  ReceivedFiles received;
  if (!received.Ok() || !WriteConfig(d + "/config.json", received.Url(), d)) {
    std::fputs("receiver did not start\n", stderr);
    return std::nullopt;
  }
  const std::vector<pid_t> receiverTasks = TaskIds(getpid());
  BenchDaemon daemon(setup, d + "/config.json");
  if (!daemon.Started()) return std::nullopt;
  PeakSampler sampler(daemon.Pid());
  const ReceiverCpu receiverCpu(notReceiver(receiverTasks));

  Measured m;
  m.Files = n;
  m.Start = Clock::now();
  for (long i = 0; i < n; ++i) {
    WriteWhole(d + "/pdfs/" + fileName(i),
               std::string_view(blob).substr(i * size, size));
  }
  m.End = Clock::now();
  m.Last = awaitUploads(received, n, m.End);
  m.HwmKib = StatusField(daemon.Pid(), "VmHWM");
  m.DaemonCpu = CpuTicks(daemon.Pid());
  m.ReceiverCpu = receiverCpu.Ticks();
  std::tie(m.PeakThreads, m.PeakRssKib, m.Samples) = sampler.Finish();
  m.ShutdownMs = daemon.Stop().count();
  m.Log = daemon.Lines();
  m.Arrivals = received.Arrivals();
  SaveLines(d + "/daemon.log", m.Log);
  SaveLines(d + "/samples", sampler.Lines());
  saveReceived(d + "/receiver.out", received);
  return m;
}

}  // namespace

std::optional<BurstFigures> RunBurst(const BenchSetup& setup, long n,
                                     long fileKib) {
  std::printf(
      "\n== Burst: %ld files of %ld KiB written into the PDF directory\n", n,
      fileKib);
  const std::string d = setup.Work + "/burst" + std::to_string(n);
  const std::size_t size = static_cast<std::size_t>(fileKib) * 1024;
  std::filesystem::create_directories(d + "/pdfs");
  std::filesystem::create_directories(d + "/jsons");
  // The contents, made before the daemon starts; the files are then
  // written at the speed of plain write calls.
  const std::string blob = RandomBytes(static_cast<std::size_t>(n) * size);
  const std::optional<Measured> m = measure(setup, n, d, blob, size);
  if (!m) return std::nullopt;
  BurstFigures f = report(setup, *m, d);
  f.Reference = curlReference(d, n);
  std::error_code ec;
  std::filesystem::remove_all(d + "/pdfs", ec);
  return f;
}

}  // namespace velt::bench
