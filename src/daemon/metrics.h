#pragma once
// The figures of a daemon run for the administrator's monitoring: a file in
// Prometheus' text format (node_exporter's textfile collector reads it),
// written at the start, then at most once every kEvery while something it
// shows changed, and at the stop. Counters count from the start. The files
// that wait are read from the record at each write, not kept here.
//
// A value of the daemon's loop: no clock of its own (the loop hands it the
// times) and no I/O but through its seams, so that tests run it on made-up
// time. The text is made with prometheus-cpp's registry and serializer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace prometheus {
class Counter;
class Gauge;
class Registry;
}  // namespace prometheus

namespace velt::daemon {

class Metrics {
 public:
  using Clock = std::chrono::steady_clock;

  // The shortest time between two writes.
  static constexpr std::chrono::seconds kEvery{10};

  // The files of the watched directories that were not delivered, by why
  // their last attempt failed, and the earliest final failure among them
  // (ns since the epoch; none when none waits).
  struct Waiting {
    std::int64_t Unreachable = 0;
    std::int64_t Refused = 0;
    std::int64_t Unreadable = 0;
    std::optional<std::int64_t> OldestNs;
  };
  // The record of deliveries of this run: opened as it was, none could be
  // had, or started anew in place of a damaged one.
  enum class RecordState { Sound, None, NewAfterDamage };

  // Puts `text` in place of the file; fails with why.
  using Write = std::function<base::Error(const std::string& text)>;
  // What waits now; a failure leaves the figures as they were.
  using ReadWaiting = std::function<base::Result<Waiting>()>;

  // The file is `path`, which `write` replaces. The run began at `startNs`
  // (ns since the epoch). `write` and `readWaiting` are called from the
  // loop's calls below only.
  Metrics(std::string path, Write write, ReadWaiting readWaiting,
          RecordState record,
          std::int64_t startNs, Clock::duration every = kEvery);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A file was delivered at `atNs` (ns since the epoch), from the PDF
  // directory when `pdf`, else from the JSON one; `afterFailure`: it was
  // offered again after it had failed.
  void Sent(bool pdf, std::int64_t atNs, bool afterFailure);
  // An upload attempt, or the offer of a waiting file, failed.
  void AttemptFailed();
  // A file's attempts all failed and its copy went to quarantine.
  void Quarantined();
  // An exchange ended; `answered`: with an answer not of the unreachable
  // kind, which makes the API believed reachable (until such an exchange,
  // it is not).
  void Exchanged(bool answered);
  // The record's rows changed: what waits is read anew at the next write.
  void RecordChanged();

  // Writes the file at once: the run's first figures.
  void Start(Clock::time_point now);
  // When Turn has a write to make; none while nothing changed.
  std::optional<Clock::time_point> NextDeadline() const;
  // Writes the file when something changed and the last write is kEvery
  // ago.
  void Turn(Clock::time_point now);
  // Writes the file as the run ends: it says the daemon no longer runs.
  void Stop();

  // The file's text as the figures stand.
  std::string Text() const;

 private:
  void write();

  const std::string path;
  const Write writeFile;
  const ReadWaiting readWaiting;
  const Clock::duration every;
  // Owns the figures below, which point into it.
  const std::unique_ptr<prometheus::Registry> registry;
  prometheus::Counter* sentPdf = nullptr;
  prometheus::Counter* sentJson = nullptr;
  prometheus::Counter* sentAfterFailure = nullptr;
  prometheus::Counter* attemptsFailed = nullptr;
  prometheus::Counter* quarantined = nullptr;
  prometheus::Gauge* waitingUnreachable = nullptr;
  prometheus::Gauge* waitingRefused = nullptr;
  prometheus::Gauge* waitingUnreadable = nullptr;
  prometheus::Gauge* oldestWaiting = nullptr;
  prometheus::Gauge* lastSent = nullptr;
  prometheus::Gauge* reachable = nullptr;
  prometheus::Gauge* running = nullptr;

  bool changed = false;
  bool waitingChanged = true;  // read at the first write
  std::optional<Clock::time_point> lastWrite;
  bool warned = false;  // a write failed in this run
};

}  // namespace velt::daemon
