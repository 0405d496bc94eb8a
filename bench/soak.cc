// velt-soak: runs the real daemon for a while against a loopback peer that
// fails at random, drops a small file every 50 ms into its two watched
// directories in turn, then waits until every file has an outcome and
// prints what became of the files and how the daemon's memory, descriptors
// and threads fared. The daemon gets its configuration in a private mount
// namespace with a copy-on-write /etc, so it needs root. It measures; it
// asserts nothing.
//
//   velt-soak [--minutes N | --seconds N] [--daemon PATH] [--seed N]
//             [--weights OK,ERROR,RESET,HANG] [--hang-seconds N]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/daemon_program.h"
#include "bench/upload_outcomes.h"
#include "config/config.h"
#include "testutil/child.h"
#include "testutil/daemon_launch.h"
#include "testutil/process_stats.h"
#include "testutil/receiver.h"
#include "testutil/replies.h"
#include "testutil/sandbox.h"
#include "testutil/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using velt::bench::UploadOutcomes;
using velt::testutil::FaultKind;
using velt::testutil::FaultWeights;
using velt::testutil::ProcessStats;
using velt::testutil::ReceivedRequest;
using velt::testutil::Receiver;

constexpr milliseconds kDropEvery{50};
constexpr seconds kSettleLimit = std::chrono::minutes(3);
constexpr seconds kStartLimit{30};
constexpr seconds kStartSettle{2};
constexpr seconds kStopLimit{60};
// Once every file has an outcome, a thread count that stays put this long
// with a quiet log also counts as idle.
constexpr seconds kQuietIdle{5};
constexpr char kUsage[] =
    "usage: velt-soak [--minutes N | --seconds N] [--daemon PATH] [--seed N]\n"
    "                 [--weights OK,ERROR,RESET,HANG] [--hang-seconds N]\n";

struct Options {
  seconds Duration = std::chrono::minutes(10);
  std::string Daemon;
  std::uint64_t Seed = 1;
  FaultWeights Weights{.Ok = 90, .ServerError = 5, .Reset = 4, .Hang = 1};
};

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool parseArgs(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string_view flag = argv[i], value = argv[i + 1];
    long n = 0;
    bool ok = true;
    if (flag == "--minutes" || flag == "--seconds") {
      ok = parseNumber(value, n) && n > 0;
      opts.Duration = seconds(flag == "--minutes" ? n * 60 : n);
    } else if (flag == "--hang-seconds") {
      ok = parseNumber(value, n) && n >= 0;
      opts.Weights.HangFor = seconds(n);
    } else if (flag == "--daemon") {
      opts.Daemon = value;
    } else if (flag == "--seed") {
      ok = parseNumber(value, opts.Seed);
    } else if (flag == "--weights") {
      const velt::base::Result<FaultWeights> w =
          velt::testutil::ParseFaultWeights(value, opts.Weights);
      if (w) opts.Weights = *w;
      ok = w.has_value();
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

// Drops numbered files into the two directories in turn.
class Dropper {
 public:
  Dropper(std::string pdfDir, std::string jsonDir, std::uint64_t seed)
      : dirs{std::move(pdfDir), std::move(jsonDir)}, rng(seed) {}

  void DropOne() {
    const bool pdf = dropped.size() % 2 == 0;
    char name[32];
    std::snprintf(name, sizeof name, "soak-%06zu.%s", dropped.size(),
                  pdf ? "pdf" : "json");
    const std::string path = dirs[pdf ? 0 : 1] + "/" + name;
    std::uniform_int_distribution<int> size(64, 2048), letter('a', 'z');
    std::string content = pdf ? "%PDF-1.4\n" : "{\"n\":\"";
    for (int i = size(rng); i > 0; --i)
      content += static_cast<char>(letter(rng));
    if (!pdf) content += "\"}\n";
    std::ofstream(path, std::ios::binary) << content;
    dropped.push_back(path);
  }

  const std::vector<std::string>& Dropped() const { return dropped; }

 private:
  std::string dirs[2];
  std::mt19937_64 rng;
  std::vector<std::string> dropped;
};

std::size_t withOutcome(const UploadOutcomes& outcomes,
                        const std::vector<std::string>& dropped) {
  std::size_t n = 0;
  for (const std::string& path : dropped) {
    const UploadOutcomes::File* f = outcomes.Find(path);
    if (f != nullptr && f->Uploaded + f->Quarantined > 0) ++n;
  }
  return n;
}

// The peer: a Receiver that answers at random and counts its choices.
class RandomPeer {
 public:
  RandomPeer(const FaultWeights& weights, std::uint64_t seed)
      : random(velt::testutil::RandomFaults(weights, seed)) {
    receiver.SetHeadHandler([this](const ReceivedRequest& head) {
      velt::testutil::Reply reply = random(head);
      ++answers[static_cast<int>(velt::testutil::KindOf(reply))];
      return reply;
    });
    // Nothing reads the records here; dropping them keeps memory flat.
    receiver.SetObserver([this](const ReceivedRequest&) { receiver.Clear(); });
  }

  bool Ok() const { return receiver.Ok(); }
  std::string Url() const { return receiver.Url(); }
  // "200=N 500=N reset=N hang=N"
  std::string Answers() const {
    const char* const names[] = {"200", "500", "reset", "hang"};
    std::string out;
    for (int i = 0; i < 4; ++i) {
      out += std::string(i > 0 ? " " : "") + names[i] + "=" +
             std::to_string(answers[i].load());
    }
    return out;
  }

 private:
  // Before the receiver, whose threads use them until it goes.
  const Receiver::HeadHandler random;
  std::atomic<long> answers[4] = {0, 0, 0, 0};
  Receiver receiver;
};

// Prints a sample of the daemon when asked at the start, every minute and
// at the end.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid(pid) {
    std::printf("\n  %-22s %9s %9s %5s %8s\n", "when", "rss_kib", "hwm_kib",
                "fds", "threads");
  }

  ProcessStats Print(const std::string& when) {
    const ProcessStats s = velt::testutil::StatsOf(pid);
    std::printf("  %-22s %9ld %9ld %5ld %8ld\n", when.c_str(), s.RssKib,
                s.HwmKib, s.Fds, s.Threads);
    std::fflush(stdout);
    return s;
  }
  // Prints a sample once a minute has passed since the last one.
  void EveryMinute() {
    if (Clock::now() < nextMinute) return;
    Print(std::to_string(minute++) + " min");
    nextMinute += std::chrono::minutes(1);
  }
  long Threads() const { return velt::testutil::StatsOf(pid).Threads; }

 private:
  pid_t pid;
  Clock::time_point nextMinute = Clock::now() + std::chrono::minutes(1);
  int minute = 1;
};

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One file per tick, for `duration`.
void dropFor(seconds duration, Dropper& dropper, Sampler& sampler) {
  const Clock::time_point end = Clock::now() + duration;
  const long maxDrops = static_cast<long>(duration / kDropEvery) + 1;
  Clock::time_point tick = Clock::now();
  for (long i = 0; i < maxDrops && Clock::now() < end; ++i) {
    std::this_thread::sleep_until(tick);
    dropper.DropOne();
    tick += kDropEvery;
    sampler.EveryMinute();
  }
}

// Waits until every dropped file has an outcome and the daemon is idle
// again, its threads and descriptors back to their figures at the start
// (idle connections close after 90 s), kSettleLimit at most; says how it
// ended.
std::string settle(const velt::testutil::Child& daemon,
                   UploadOutcomes& outcomes,
                   const std::vector<std::string>& dropped,
                   const ProcessStats& start, Sampler& sampler) {
  const long startThreads = start.Threads;
  const Clock::time_point end = Clock::now() + kSettleLimit;
  Clock::time_point quietSince = Clock::now();
  long lastThreads = -1;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(200));
    sampler.EveryMinute();
    const bool logGrew = outcomes.Update(daemon.Lines());
    const long threads = sampler.Threads();
    if (logGrew || threads != lastThreads) quietSince = Clock::now();
    lastThreads = threads;
    if (withOutcome(outcomes, dropped) < dropped.size()) continue;
    const long fds = velt::testutil::StatsOf(daemon.Pid()).Fds;
    if (threads >= 0 && threads <= startThreads && fds >= 0 &&
        fds <= start.Fds) {
      return "idle";
    }
    // Descriptors above the start settle only after the idle limit.
    if (Clock::now() - quietSince >= kQuietIdle && threads > startThreads)
      return "quiet, threads above start";
  }
  return "not idle after " + std::to_string(kSettleLimit.count()) + " s";
}

void printTally(const UploadOutcomes& outcomes,
                const std::vector<std::string>& dropped) {
  long uploaded = 0, quarantined = 0, lost = 0, duplicated = 0, both = 0;
  std::vector<std::string> lostNames;
  for (const std::string& path : dropped) {
    const UploadOutcomes::File* f = outcomes.Find(path);
    const UploadOutcomes::File file =
        f != nullptr ? *f : UploadOutcomes::File{};
    uploaded += file.Uploaded > 0;
    quarantined += file.Quarantined > 0;
    duplicated += file.Uploaded > 1;
    both += file.Uploaded > 0 && file.Quarantined > 0;
    if (file.Uploaded + file.Quarantined == 0 && lost++ < 5)
      lostNames.push_back(path);
  }
  std::printf(
      "\n  files dropped          %zu\n"
      "  uploaded               %ld\n"
      "  quarantined            %ld\n"
      "  lost                   %ld\n"
      "  duplicated uploads     %ld\n"
      "  uploaded+quarantined   %ld\n"
      "  failed attempts        %ld\n",
      dropped.size(), uploaded, quarantined, lost, duplicated, both,
      outcomes.FailedAttempts());
  for (const std::string& name : lostNames)
    std::printf("  lost: %s\n", name.c_str());
  if (outcomes.Unparsed() > 0)
    std::printf("  log lines not records  %ld\n", outcomes.Unparsed());
}

// Sends SIGTERM and prints how and how fast the daemon ended.
void stop(velt::testutil::Child& daemon) {
  const Clock::time_point stopAt = Clock::now();
  daemon.Signal(SIGTERM);
  const int status = daemon.Wait(kStopLimit);
  const double took = secondsSince(stopAt);
  std::string how = "wait status " + std::to_string(status);
  if (took >= kStopLimit.count()) {
    how = "killed after " + std::to_string(kStopLimit.count()) + " s";
  } else if (WIFEXITED(status)) {
    how = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    how = "ended by signal " + std::to_string(WTERMSIG(status));
  }
  std::printf("  shutdown               %s after %.2f s\n", how.c_str(), took);
}

// Makes the watched directories in `work`; returns the configuration that
// names them.
velt::config::Config makeDirs(const velt::testutil::TempDir& work,
                              const std::string& url) {
  std::filesystem::create_directories(work.Join("pdf"));
  std::filesystem::create_directories(work.Join("json"));
  return {.ApiKey = "soak-key",
          .ApiUrl = url,
          .PdfDir = work.Join("pdf"),
          .JsonDir = work.Join("json"),
          .QuarantineDir = work.Join("quarantine")};
}

int run(const Options& opts) {
  RandomPeer peer(opts.Weights, opts.Seed);
  if (!peer.Ok()) {
    std::fputs("velt-soak: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  const FaultWeights& w = opts.Weights;
  std::printf(
      "velt-soak: %lld s of drops every %lld ms, seed %llu\n"
      "peer %s answers 200:%d 500:%d reset:%d hang:%d (hang %lld s)\n"
      "daemon %s\n",
      static_cast<long long>(opts.Duration.count()),
      static_cast<long long>(kDropEvery.count()),
      static_cast<unsigned long long>(opts.Seed), peer.Url().c_str(), w.Ok,
      w.ServerError, w.Reset, w.Hang,
      static_cast<long long>(
          std::chrono::duration_cast<seconds>(w.HangFor).count()),
      opts.Daemon.c_str());

  velt::testutil::TempDir work;
  const velt::testutil::Sandbox sandbox;
  velt::testutil::Child daemon(velt::testutil::DaemonArgv(
      sandbox, {.Program = opts.Daemon, .Config = makeDirs(work, peer.Url())}));
  if (!daemon.Ok() || !daemon.WaitFor("File watcher started", kStartLimit)) {
    std::fputs("velt-soak: the daemon did not start; its output:\n", stderr);
    for (const std::string& line : daemon.Lines())
      std::fprintf(stderr, "  %s\n", line.c_str());
    return 1;
  }
  // The threads the daemon starts beside its watcher come up a moment later.
  std::this_thread::sleep_for(kStartSettle);
  Sampler sampler(daemon.Pid());
  const ProcessStats start = sampler.Print("start");

  Dropper dropper(work.Join("pdf"), work.Join("json"), opts.Seed);
  dropFor(opts.Duration, dropper, sampler);
  const Clock::time_point dropsDone = Clock::now();
  UploadOutcomes outcomes;
  const std::string idle =
      settle(daemon, outcomes, dropper.Dropped(), start, sampler);
  const double settled = secondsSince(dropsDone);
  char label[64];
  std::snprintf(label, sizeof label, "end (+%.1f s)", settled);
  sampler.Print(label);
  const std::string descriptors = velt::testutil::DescriptorKinds(daemon.Pid());

  outcomes.Update(daemon.Lines());
  printTally(outcomes, dropper.Dropped());
  std::printf(
      "  peer answers           %s\n"
      "  settled                %s, %.1f s after the last drop\n"
      "  descriptors at the end %s\n",
      peer.Answers().c_str(), idle.c_str(), settled, descriptors.c_str());
  stop(daemon);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseArgs(argc, argv, opts)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!velt::bench::ReadyToRunDaemon("velt-soak", opts.Daemon)) return 2;
  return run(opts);
}
