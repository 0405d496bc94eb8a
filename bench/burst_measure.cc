#include "bench/burst_measure.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

#include "bench/file_writes.h"
#include "bench/peak_sampler.h"
#include "bench/switch_counter.h"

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

// "f<digits>.pdf", as BurstFileName makes them.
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
    long long ticks = testutil::CpuTicks(getpid());
    for (pid_t tid : others) ticks -= testutil::ThreadCpuTicks(getpid(), tid);
    return ticks;
  }

  std::vector<pid_t> others;
  long long start;
};

// The threads of this process that are not the receiver's: this one and
// those started since `receiverTasks` were listed.
std::vector<pid_t> notReceiver(const std::vector<pid_t>& receiverTasks) {
  std::vector<pid_t> others = {getpid()};
  for (pid_t tid : testutil::TaskIds(getpid())) {
    if (std::find(receiverTasks.begin(), receiverTasks.end(), tid) ==
        receiverTasks.end()) {
      others.push_back(tid);
    }
  }
  return others;
}

// Posts, distinct burst files received whole, and files received more than
// once.
void countArrivals(BurstMeasured& m) {
  std::map<std::string, long> names;
  for (const Arrival& a : m.Arrivals) {
    m.Posts += a.ApiPost;
    if (a.ApiPost && a.Complete && isBurstFile(a.FileName)) ++names[a.FileName];
  }
  for (const auto& [name, times] : names) m.Dupes += times > 1;
  m.Delivered = static_cast<long>(names.size());
}

}  // namespace

RecordWrites RecordWritesPerFile(const BurstMeasured& m) {
  if (m.Delivered == 0) return {};
  const long long logBytes = m.LogBytesEnd - m.LogBytesStart;
  return {
      .Storage = (m.IoEnd.WriteBytes - m.IoStart.WriteBytes) / m.Delivered,
      .Calls = (m.IoEnd.Wchar - m.IoStart.Wchar - logBytes) / m.Delivered,
      .Growth = (m.RecordEnd.Total() - m.RecordStart.Total()) / m.Delivered};
}

std::string BurstFileName(long i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05ld.pdf", i);
  return name;
}

void SaveReceived(const std::string& path, const ReceivedFiles& received) {
  std::vector<std::string> lines;
  for (const Arrival& a : received.Arrivals()) lines.push_back(a.Line);
  SaveLines(path, lines);
}

std::optional<BurstMeasured> MeasureBurst(const BenchSetup& setup, long n,
                                          const std::string& d,
                                          const std::string& blob,
                                          std::size_t size) {
  ReceivedFiles received;
  if (!received.Ok()) {
    std::fputs("receiver did not start\n", stderr);
    return std::nullopt;
  }
  const std::vector<pid_t> receiverTasks = testutil::TaskIds(getpid());
  BenchDaemon daemon(setup, BenchConfig(received.Url(), d));
  if (!daemon.Started()) return std::nullopt;
  PeakSampler sampler(daemon.Pid());
  SwitchCounter switches(daemon.Pid());
  const ReceiverCpu receiverCpu(notReceiver(receiverTasks));

  BurstMeasured m;
  m.Files = n;
  m.IoStart = testutil::IoOf(daemon.Pid());
  m.LogBytesStart = LogBytes(daemon.Lines());
  m.RecordStart = RecordSizeOf(setup);
  m.Start = Clock::now();
  for (long i = 0; i < n; ++i) {
    WriteWhole(d + "/pdfs/" + BurstFileName(i),
               std::string_view(blob).substr(i * size, size));
  }
  m.End = Clock::now();
  m.Last = awaitUploads(received, n, m.End);
  m.IoEnd = testutil::IoOf(daemon.Pid());
  m.LogBytesEnd = LogBytes(daemon.Lines());
  m.RecordEnd = RecordSizeOf(setup);
  m.HwmKib = testutil::StatsOf(daemon.Pid()).HwmKib;
  m.DaemonCpu = testutil::CpuTicks(daemon.Pid());
  m.DaemonSwitches = switches.Total();
  switches.Finish();
  m.ReceiverCpu = receiverCpu.Ticks();
  std::tie(m.PeakThreads, m.PeakRssKib, m.Samples) = sampler.Finish();
  m.ShutdownMs = daemon.Stop().count();
  m.RecordStopped = RecordSizeOf(setup);
  m.Log = daemon.Lines();
  m.Arrivals = received.Arrivals();
  countArrivals(m);
  SaveLines(d + "/daemon.log", m.Log);
  SaveLines(d + "/samples", sampler.Lines());
  SaveReceived(d + "/receiver.out", received);
  return m;
}

}  // namespace velt::bench
