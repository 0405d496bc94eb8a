#pragma once
// The daemon under measurement: velt-connect started with a configuration
// of the benchmark's own as its /etc file, inside a private mount namespace
// with a copy-on-write /etc (testutil::DaemonArgv), its log (standard output
// and error) collected in memory. Also what every part of the benchmark
// shares: the program, the sandbox, the work directory. Used by one thread.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "testutil/child.h"
#include "testutil/sandbox.h"

namespace velt::bench {

struct BenchSetup {
  std::string Daemon;  // the velt-connect program
  std::string Work;    // the work directory; each part makes its own in it
  const testutil::Sandbox* Sandbox = nullptr;
  long ClockTicks = 100;  // CLK_TCK
};

// The daemon's configuration: it sends to `url` and watches `dir`/pdfs and
// `dir`/jsons, with quarantine in `dir`/quarantine.
config::Config BenchConfig(const std::string& url, const std::string& dir);

// Writes `lines`, each with a line feed, to `path` (quietly: only kept
// work directories read them).
void SaveLines(const std::string& path, const std::vector<std::string>& lines);

// The bytes of `lines` as the daemon wrote them, a line feed after each.
long long LogBytes(const std::vector<std::string>& lines);

// The daemon's record of deliveries on disk: the sizes of state.db and
// state.db-wal in the sandbox's state directory (0 for a missing file).
struct RecordSize {
  long long Db = 0, Wal = 0;
  long long Total() const { return Db + Wal; }
};
RecordSize RecordSizeOf(const BenchSetup& setup);
// "1234.5 KiB (state.db 1200.0 + -wal 34.5)".
std::string RecordText(const RecordSize& size);

class BenchDaemon {
 public:
  // Starts the daemon with `config` and waits until it watches its
  // directories (`startLimit` at most); when it does not, Started() is
  // false and its log is on standard error.
  BenchDaemon(const BenchSetup& setup, const config::Config& config,
              std::chrono::seconds startLimit = std::chrono::seconds(10));
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  bool Started() const { return started; }
  pid_t Pid() const { return pid; }  // kept after Stop, for messages
  // From the start of its process (the namespace's set-up included) until
  // its "File watcher started" line was read.
  std::chrono::microseconds StartTook() const { return startTook; }
  std::vector<std::string> Lines() const { return child.Lines(); }
  // SIGTERM, then SIGKILL after 60 s; returns the time until it was gone.
  std::chrono::milliseconds Stop();

 private:
  // Set first (members start in this order): just before the fork.
  std::chrono::steady_clock::time_point spawned =
      std::chrono::steady_clock::now();
  testutil::Child child;
  pid_t pid = -1;
  bool started = false;
  std::chrono::microseconds startTook{0};
};

}  // namespace velt::bench
