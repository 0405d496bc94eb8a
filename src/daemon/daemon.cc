#include "daemon/daemon.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

#include "base/cancel.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "config/config.h"
#include "config/validate.h"
#include "daemon/catch_up.h"
#include "daemon/daemon_internal.h"
#include "daemon/debouncer.h"
#include "daemon/metrics.h"
#include "daemon/offers.h"
#include "daemon/plan.h"
#include "daemon/read_hold.h"
#include "daemon/results_hold.h"
#include "daemon/routing.h"
#include "platform/files.h"
#include "platform/inbox.h"
#include "platform/journal.h"
#include "platform/mounts.h"
#include "platform/notifier.h"
#include "platform/signals.h"
#include "platform/this_process.h"
#include "platform/timer.h"
#include "platform/worker_pool.h"
#include "record/delivery_record.h"
#include "upload/quarantine.h"
#include "upload/uploader.h"

namespace velt::daemon {
namespace {

using base::Level;
using base::Log;
using platform::EventKind;

using Clock = std::chrono::steady_clock;
using Task = upload::Uploader::Task;

// The upload workers: as many as the uploader lets talk to the server at
// once, so that none waits for an exchange slot.
constexpr int kUploadWorkers = 16;
// Steps handed to the workers at most: their queue holds the rest.
constexpr int kStepsAhead = 4 * kUploadWorkers;
// Offers of waiting files under way at most: the other workers stay free
// for new files.
constexpr int kOffersOut = kUploadWorkers / 2;
// Touched files that a catch-up found, being read at most: the other
// workers stay free for uploads.
constexpr int kChecksOut = kUploadWorkers / 4;

// What a worker hands back to the loop: a task and what its step came to,
struct StepReturned {
  std::shared_ptr<Task> task;
  upload::Uploader::Next next;
};
// or the row of a waiting file and what offering it again came to,
struct OfferReturned {
  record::Row row;
  bool probe = false;
  upload::Uploader::Offered offered;
};
// or a touched file and what reading it came to.
struct CheckReturned {
  Plan::TouchedFile check;
  bool same = false;     // SameContent
  bool dropped = false;  // not read: the run was cancelled first
};
using Returned = std::variant<StepReturned, OfferReturned, CheckReturned>;

// Everything of one run. The loop's thread owns it and alone changes it;
// the workers only read the uploader, the token, the configuration and the
// options, and post to the inbox. The members go in the reverse of their
// order here: the workers first, joined while everything they use is still
// there.
struct Daemon {
  Daemon(config::Config cfg, RunOptions options, platform::Wakeup inboxWakeup)
      : cfg(std::move(cfg)),
        routing(this->cfg),
        options(std::move(options)),
        debouncer(this->options.DebounceDelay),
        readHold(std::chrono::duration_cast<Clock::duration>(
            this->options.NotifierHold)),
        inbox(std::move(inboxWakeup)) {}

  // Read-only after the start.
  const config::Config cfg;
  const Routing routing;
  const RunOptions options;
  std::unique_ptr<platform::SignalWatch> signals;
  std::unique_ptr<Watcher> notifier;
  // Null when no record could be had: the run then delivers without one,
  // and offers nothing again.
  std::unique_ptr<record::DeliveryRecord> record;
  std::unique_ptr<Offers> offers;  // uses the record
  std::unique_ptr<upload::Uploader> uploader;
  base::CancelToken cancel;  // the workers watch it

  // The loop's own.
  platform::TimerQueue timers;  // the tasks' pauses
  Debouncer debouncer;
  ReadHold readHold;  // when the notifier is read
  ResultsHold resultsHold;  // when the workers' results are taken
  std::unique_ptr<Metrics> metrics;
  // What is settled, handed out and in flight: a burst's backlog waits
  // there as bare paths, and a task is made when a worker is free for it.
  Plan plan;
  bool stopping = false;
  std::vector<record::Row> outcomes;  // of this turn, written at its end
  // Files whose last status change came at or before this were in a
  // directory before the run first watched it (ns since the epoch).
  std::int64_t presentBeforeNs = 0;

  platform::Inbox<Returned> inbox;  // any thread posts
  std::unique_ptr<platform::WorkerPool> workers;
};

// The real-time clock now (ns since the epoch). Read before the first
// record, it tells at a first contact what was there before the run: the
// kernel stamps a status change from a clock that may lag by a tick, so a
// file written in the first few milliseconds after may count as there.
std::int64_t realTimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The loop's moment `steady`, with the real-time clock read now.
Moment nowOf(Clock::time_point steady) { return {steady, realTimeNs()}; }

// Says why the daemon cannot start; the run then ends with status 1.
void startFailed(std::string_view msg,
                 std::initializer_list<base::Attr> attrs) {
  Log(Level::Error, msg, attrs);
}

// Publishes the process-wide logger, which hands over its records a run at
// a time (a turn of the loop, a worker's step, and what other threads left
// meanwhile). Under systemd the records go to the journal with their
// priority, each as one datagram of its own, after one look for its socket
// for the whole run; a record the journal does not take goes to standard
// output. Elsewhere a run goes to standard output in one write.
void installLogger() {
  static const bool toJournal = platform::StdoutIsJournal();
  // Never destroyed: records may be written until the process ends.
  static base::Logger& logger =
      *new base::Logger([](const base::LogRecords& records) {
        if (!toJournal || !platform::JournalPresent()) {
          platform::WriteStdout(records.Text());
          return;
        }
        for (std::size_t i = 0; i < records.Count(); ++i) {
          if (!platform::SendToJournal(records.LevelOf(i), records.Line(i))) {
            platform::WriteStdout(records.Line(i));
          }
        }
      });
  base::SetLogger(&logger);
}

// A watcher on both directories of `cfg`; null, after saying why, when
// either cannot be watched.
std::unique_ptr<Watcher> watchDirs(const config::Config& cfg,
                                   const RunOptions& options) {
  base::Result<std::unique_ptr<Watcher>> notifier =
      options.NewWatcher ? options.NewWatcher() : NewNotifierWatcher();
  if (!notifier) {
    startFailed("Failed to create file watcher",
                {{"error", notifier.error().Text()}});
    return nullptr;
  }
  if (base::Error err = (*notifier)->Add(cfg.PdfDir)) {
    startFailed("Failed to watch PDF directory",
                {{"path", cfg.PdfDir}, {"error", err.Text()}});
    return nullptr;
  }
  if (base::Error err = (*notifier)->Add(cfg.JsonDir)) {
    startFailed("Failed to watch JSON directory",
                {{"path", cfg.JsonDir}, {"error", err.Text()}});
    return nullptr;
  }
  return std::move(*notifier);
}

// Keeps the final outcome of the upload of `path` (an event path: a
// watched directory, cleaned, "/" and a name) for the record, which takes
// the outcomes of a turn of the loop in one transaction.
// A file that failed for want of the API waits to be offered again.
void remember(Daemon& d, const std::string& path,
              const upload::Delivery& delivery, const Moment& now) {
  if (!d.record || !delivery.Final || !delivery.File) return;
  const std::size_t slash = path.rfind('/');
  record::Row row = record::RowOf(base::CleanPath(path.substr(0, slash + 1)),
                                  path.substr(slash + 1), *delivery.File);
  row.Digest = delivery.Digest;
  row.Outcome = record::OutcomeOf(*delivery.Final);
  row.FailedAs = delivery.FailedAs;
  row.Copied = delivery.Copied;
  if (row.FailedAs == upload::Delivery::Cause::Unreachable && d.offers) {
    d.offers->Waits(now);
  }
  d.outcomes.push_back(std::move(row));
}

// Whether the accepted path `path` is of the PDF directory: only a ".pdf"
// file there is accepted, and only a ".json" one in the JSON directory.
bool isPdf(const std::string& path) {
  return path.size() >= 4 &&
         base::ToLowerAscii(std::string_view(path).substr(path.size() - 4)) ==
             ".pdf";
}

// Counts in the metrics how the delivery of `path` ended: sent (after it
// had failed, when offered again) or quarantined.
void countEnded(Daemon& d, const std::string& path,
                const upload::Delivery& delivery, const Moment& now,
                bool offered) {
  if (delivery.Final == upload::Delivery::Outcome::Uploaded) {
    d.metrics->Sent(isPdf(path), now.RealNs, offered);
  } else if (delivery.Final == upload::Delivery::Outcome::Quarantined) {
    d.metrics->Quarantined();
  }
}

// Hands the next step of `task` (counted out in the plan) to a worker,
// which posts what it came to.
void submitStep(Daemon& d, std::shared_ptr<Task> task) {
  d.workers->Submit([&d, task = std::move(task)]() mutable {
    upload::Uploader::Next next = d.uploader->Step(d.cancel, *task, d.cfg.ApiKey);
    d.inbox.Post(StepReturned{std::move(task), std::move(next)});
  });
}

// Hands `path` to the debouncer as if a write had been seen: it is sent
// once it has been quiet for the delay, like any file written while the
// daemon watches.
void sendLater(Daemon& d, const std::string& path) {
  d.debouncer.Handle(path, platform::KindBit(EventKind::Create), Clock::now());
}

// Whether the file at `path` needs no upload: it is gone (or no file), or
// still `recorded`, the file as the record holds it now (none: the record
// holds nothing of it).
bool stillAsRecorded(const std::string& path,
                     const std::optional<platform::FileIdentity>& recorded) {
  base::Result<platform::OpenFile> now = platform::OpenAndIdentify(path);
  if (!now) return true;
  return recorded && platform::SameFile(now->Identity, *recorded);
}

// Whether the file at `path` needs no upload: it is gone (or no file), or
// still the file that `row` records.
bool stillAsRecorded(const std::string& path, const record::Row& row) {
  return stillAsRecorded(path, row.File);
}

// A task of `path` ended as `delivery` says. When it was the path's last and
// a catch-up found the path meanwhile, the file is looked at again: sent
// when it changed since, or when nothing of it was recorded.
void landed(Daemon& d, const std::string& path,
            const upload::Delivery& delivery) {
  if (!d.plan.TaskEnded(path) || d.stopping) return;
  if (!stillAsRecorded(path, delivery.Final ? delivery.File : std::nullopt)) {
    sendLater(d, path);
  }
}

// Hands the offer of the waiting file of `row` to a worker, unless its path
// is under way or no longer watched; a probe's when `probe`.
bool submitOffer(Daemon& d, const record::Row& row, bool probe) {
  std::string path = Offers::PathOf(row);
  if (d.stopping || !resolveTargetURL(path, d.routing).second ||
      !d.plan.TakeOffer(path)) {
    return false;
  }
  d.workers->Submit([&d, row, probe, path = std::move(path)] {
    upload::Uploader::Offered offered =
        d.uploader->Offer(d.cancel, path, d.routing.TargetURL(), d.cfg.ApiKey,
                          row.File);
    d.inbox.Post(OfferReturned{row, probe, std::move(offered)});
  });
  return true;
}

// Takes what the workers' steps came to: a task that is over gives its
// outcome to the record; another waits out its pause on the loop's timers
// and goes back to the workers: no thread waits for it. An attempt that
// met the API, or did not, tells the offers of waiting files.
void takeSteps(Daemon& d, StepReturned& done, const Moment& now) {
  d.plan.StepBack();
  if (done.next.Answered) {
    if (d.offers) d.offers->Exchanged(*done.next.Answered, now);
    d.metrics->Exchanged(*done.next.Answered);
  }
  if (done.next.Done) {
    countEnded(d, done.task->FilePath(), done.next.Ended, now, false);
    remember(d, done.task->FilePath(), done.next.Ended, now);
    landed(d, done.task->FilePath(), done.next.Ended);
    return;
  }
  d.metrics->AttemptFailed();  // a pause follows every failed attempt
  const std::chrono::nanoseconds pause = d.options.Pause
                                             ? d.options.Pause(done.next.Pause)
                                             : done.next.Pause;
  d.timers.Start(
      now.Steady + std::chrono::duration_cast<Clock::duration>(pause),
      [&d, task = std::move(done.task)] {
        d.plan.StepOut();
        submitStep(d, task);
      });
}

// Hands the check of a touched file to a worker, which reads it.
void submitCheck(Daemon& d, Plan::TouchedFile check) {
  d.workers->Submit([&d, check = std::move(check)]() mutable {
    if (d.options.BeforeCheck) d.options.BeforeCheck(check.Path);
    CheckReturned done{.check = std::move(check)};
    done.dropped = d.cancel.Cancelled();
    if (!done.dropped) done.same = SameContent(done.check.Path, done.check.Row);
    d.inbox.Post(std::move(done));
  });
}

// Says what the start's catch-up sent, once it is over.
void startCaughtUp(std::optional<int> sent) {
  if (!sent) return;
  Log(Level::Info, "Catching up on files changed while stopped",
      {{"count", *sent}});
}

// What a catch-up sends: a path whose upload is under way has no row yet,
// so it is looked at again once that upload has ended instead.
void catchUpSend(Daemon& d, const std::string& path) {
  if (d.plan.CatchUpSend(path) == Plan::Found::Send) sendLater(d, path);
}

// Takes what reading a touched file came to: the same content writes its
// row (it was only touched), other content sends it. A check dropped at a
// stop leaves the row as it was: the next start reads the file again.
void takeCheck(Daemon& d, CheckReturned& done) {
  const std::string& path = done.check.Path;
  const Plan::CheckEnd end =
      d.plan.CheckEnded(done.check, done.same, done.dropped, d.stopping);
  if (end.LookAgain && !stillAsRecorded(path, done.check.Row)) {
    sendLater(d, path);
  }
  if (end.KeepRow) d.outcomes.push_back(std::move(done.check.Row));
  if (end.Send == Plan::Found::Send) sendLater(d, path);
  startCaughtUp(end.StartSent);
}

// Takes what the workers handed back since the last turn.
void takeReturned(Daemon& d, const Moment& now) {
  for (Returned& done : d.inbox.TakeAll()) {
    if (StepReturned* step = std::get_if<StepReturned>(&done)) {
      takeSteps(d, *step, now);
      continue;
    }
    if (CheckReturned* check = std::get_if<CheckReturned>(&done)) {
      takeCheck(d, *check);
      continue;
    }
    OfferReturned& offer = std::get<OfferReturned>(done);
    const upload::Uploader::Offered& offered = offer.offered;
    if (offered.Answered) d.metrics->Exchanged(*offered.Answered);
    if (offered.Ended.FailedAs) d.metrics->AttemptFailed();
    countEnded(d, Offers::PathOf(offer.row), offered.Ended, now, true);
    d.offers->Ended(offer.row, offer.probe, offer.offered, now, d.outcomes);
    landed(d, Offers::PathOf(offer.row), offer.offered.Ended);
  }
}

// Called with a settled path: it waits for a worker, in order.
void dispatch(Daemon& d, std::string path) {
  if (!resolveTargetURL(path, d.routing).second) {
    Log(Level::Debug, "Ignoring event for untracked directory",
        {{"file", path}});
    return;
  }
  d.plan.Settled(std::move(path));
}

// Makes tasks of the settled paths while the workers have fewer steps than
// kStepsAhead to take: a few more than they run, so that a worker that ends
// a step takes the next at once, without waiting for the loop.
void feedWorkers(Daemon& d) {
  while (std::optional<std::string> path = d.plan.NextTask(kStepsAhead)) {
    submitStep(d,
               std::make_shared<Task>(std::move(*path), d.routing.TargetURL()));
  }
  while (std::optional<Plan::TouchedFile> check = d.plan.NextCheck(kChecksOut)) {
    if (!d.stopping) {
      submitCheck(d, std::move(*check));
      continue;
    }
    // A stop waits for no file not yet being read.
    CheckReturned dropped{.check = std::move(*check), .dropped = true};
    takeCheck(d, dropped);
  }
}

// What a catch-up checks: the file is read on a worker, never on the loop's
// thread. A path under way is looked at again once its task has ended
// instead, as catchUpSend does.
void catchUpCheck(Daemon& d, const std::string& path, record::Row row) {
  d.plan.CatchUpCheck(path, std::move(row));
}

// Reconciles the watched directory `dir` (cleaned) with the record; how
// many files it sent on. Without a record nothing can be told apart, and
// nothing is done.
// A directory that cannot be listed adds nothing and clears `complete`.
CatchUpCounts catchUp(Daemon& d, const std::string& dir,
                      bool* complete = nullptr) {
  if (!d.record) return {};
  const CatchUpSinks sinks{
      .Send = [&](const std::string& path) { catchUpSend(d, path); },
      .Check = [&](const std::string& path,
                   record::Row row) { catchUpCheck(d, path, std::move(row)); }};
  base::Result<CatchUpCounts> counts =
      CatchUp(*d.record, dir, d.routing, d.presentBeforeNs, sinks);
  d.metrics->RecordChanged();  // rows of files gone went with them
  if (!counts) {
    Log(Level::Warn, "Failed to catch up on watched directory",
        {{"path", d.routing.ConfiguredDir(dir)},
         {"error", counts.error().Text()}});
    if (complete != nullptr) *complete = false;
    return {};
  }
  if (counts->Recorded > 0) {
    Log(Level::Info, "Recorded files already present",
        {{"path", d.routing.ConfiguredDir(dir)},
         {"count", counts->Recorded}});
  }
  return *counts;
}

// Says, once its directories have been taken anew, that the record replaced
// a damaged one and what that first contact did, and forgets it. A start
// that could not list a directory keeps it for the next start.
void endRecovery(Daemon& d, const CatchUpCounts& counts, bool complete) {
  record::DeliveryRecord* record = d.record.get();
  if (record == nullptr || !record->PendingRecovery() || !complete) return;
  const record::Recovery& recovery = *record->PendingRecovery();
  Log(Level::Error, "Delivery record is damaged, starting a new one",
      {{"path", record->Path()},
       {"moved_to", recovery.MovedTo},
       {"error", recovery.Error},
       {"sent", counts.Sent},
       {"recorded", counts.Recorded}});
  record->EndRecovery();
}

// What waits in `record`, for the metrics: the failed rows of the watched
// directories by cause, and the earliest failure among them.
base::Result<Metrics::Waiting> waitingIn(record::DeliveryRecord& record) {
  using Cause = upload::Delivery::Cause;
  Metrics::Waiting waiting;
  const std::pair<Cause, std::int64_t*> kCauses[] = {
      {Cause::Unreachable, &waiting.Unreachable},
      {Cause::Refused, &waiting.Refused},
      {Cause::Unreadable, &waiting.Unreadable}};
  for (const auto& [cause, count] : kCauses) {
    base::Result<std::int64_t> n = record.CountFailed(cause);
    if (!n) return n.error();
    *count = *n;
    base::Result<std::optional<std::int64_t>> earliest = record.EarliestFailed(
        cause, std::numeric_limits<std::int64_t>::min());
    if (!earliest) return earliest.error();
    if (*earliest && (!waiting.OldestNs || **earliest < *waiting.OldestNs)) {
      waiting.OldestNs = *earliest;
    }
  }
  return waiting;
}

// The metrics of the run `d`, whose file is `runDir`/metrics.prom; the
// directory is made when missing. Before its first use: the record is open
// (or could not be had).
std::unique_ptr<Metrics> newMetrics(Daemon& d, const std::string& runDir,
                                    std::int64_t startNs) {
  const std::string path = runDir + "/" + kMetricsFile;
  Metrics::RecordState state = Metrics::RecordState::Sound;
  if (!d.record) {
    state = Metrics::RecordState::None;
  } else if (d.record->PendingRecovery()) {
    state = Metrics::RecordState::NewAfterDamage;
  }
  return std::make_unique<Metrics>(
      path,
      [runDir, path](const std::string& text) {
        if (base::Error err = platform::MakeDirs(runDir, 0755)) return err;
        return platform::ReplaceFile(path, text, 0644);
      },
      [&d]() -> base::Result<Metrics::Waiting> {
        if (!d.record) return Metrics::Waiting{};
        return waitingIn(*d.record);
      },
      state, startNs,
      std::chrono::duration_cast<Clock::duration>(d.options.MetricsEvery));
}

// Loads and checks the configuration, binds the shutdown signals, watches
// both directories, readies the uploads and hands the debouncer what
// changed while no daemon watched. Null, after an ERROR saying why, when the
// daemon cannot start.
std::unique_ptr<Daemon> startDaemon(const std::string& configPath,
                                    const std::string& stateDir,
                                    const std::string& runDir,
                                    RunOptions options) {
  if (options.InstallLogger) installLogger();
  // Before the first record: a standard output that went away must not end
  // the daemon.
  platform::IgnoreBrokenPipe();
  const std::int64_t startNs = realTimeNs();
  Log(Level::Info, "Starting velt-connect daemon");

  base::Result<config::Config> cfg = config::LoadConfig(configPath);
  if (!cfg) {
    startFailed("Failed to load config. Please run 'velt-connect config'.",
                {{"error", cfg.error().Text()}});
    return nullptr;
  }
  if (base::Error err = config::ValidateConfig(*cfg)) {
    startFailed("Invalid config. Please run 'velt-connect validate'.",
                {{"error", err.Text()}});
    return nullptr;
  }
  platform::RaiseOpenFileLimit();
  platform::ShareMallocArenas();
  base::Result<platform::Wakeup> inboxWakeup = platform::Wakeup::Create();
  if (!inboxWakeup) {
    startFailed("Failed to create file watcher",
                {{"error", inboxWakeup.error().Text()}});
    return nullptr;
  }
  auto d = std::make_unique<Daemon>(std::move(*cfg), std::move(options),
                                    std::move(*inboxWakeup));
  d->record = record::DeliveryRecord::Open(stateDir);
  d->metrics = newMetrics(*d, runDir, startNs);
  if (std::optional<std::string> fs = platform::VolatileFileSystem(stateDir);
      d->record && fs) {
    // Every start after a reboot is then a first contact.
    Log(Level::Warn,
        "Delivery record is on a file system that a reboot empties",
        {{"path", d->record->Path()}, {"file_system", *fs}});
  }
  // No copy is being made yet: what a temporary name holds now was cut.
  upload::RemoveStaleCopies(d->cfg.QuarantineDir);
  // Before any thread: the threads started after it keep the signals
  // blocked, so that only the loop takes them.
  base::Result<std::unique_ptr<platform::SignalWatch>> signals =
      platform::SignalWatch::Start();
  if (!signals) {
    startFailed("Failed to bind shutdown signals",
                {{"error", signals.error().Text()}});
    return nullptr;
  }
  d->signals = std::move(*signals);
  d->notifier = watchDirs(d->cfg, d->options);
  if (!d->notifier) return nullptr;

  upload::UploaderOptions uploads;
  uploads.ExchangeSlots = kUploadWorkers;
  d->uploader = upload::NewUploader(d->cfg.QuarantineDir, std::move(uploads));
  d->workers = std::make_unique<platform::WorkerPool>(kUploadWorkers);
  std::optional<std::int64_t> sendAfterNs;
  if (d->record && d->record->PendingRecovery()) {
    sendAfterNs = d->record->PendingRecovery()->SendAfterNs;
  }
  d->presentBeforeNs = presentBefore(startNs, sendAfterNs);
  // The watches are in place: a file is either listed here or reported.
  CatchUpCounts total;
  bool complete = true;
  for (const std::string& dir : d->routing.CleanedDirs()) {
    const CatchUpCounts counts = catchUp(*d, dir, &complete);
    total.Sent += counts.Sent;
    total.Recorded += counts.Recorded;
  }
  endRecovery(*d, total, complete);
  if (d->record) {
    // What waits for the API is read after the catch-up: the probe is
    // armed, and nothing else goes at once. Files of a directory no longer
    // watched cannot be sent; they would only stand in the probe's way.
    const std::array<std::string, 2> watched = d->routing.CleanedDirs();
    d->record->ScopeFailed({watched.begin(), watched.end()});
    Daemon* run = d.get();
    d->offers = std::make_unique<Offers>(
        *d->record, d->cfg.QuarantineDir, kOffersOut,
        [run](const record::Row& row, bool probe) {
          return submitOffer(*run, row, probe);
        },
        nowOf(Clock::now()), run->options.EligibleAfter,
        run->options.ProbeInterval);
  }
  // The touched files are read on the workers meanwhile; the count comes
  // once the last of them has been read.
  startCaughtUp(d->plan.Started(total.Sent));
  feedWorkers(*d);
  Log(Level::Info, "File watcher started, monitoring directories",
      {{"pdf_dir", d->cfg.PdfDir}, {"json_dir", d->cfg.JsonDir}});
  d->metrics->Start(Clock::now());
  return d;
}

// Makes the watched directory `cleaned` again where it went (as validation
// makes a missing one), watches it again and sends what it holds that the
// record does not. False when it cannot be watched again.
bool watchAgain(Daemon& d, const std::string& cleaned) {
  const std::string configured = d.routing.ConfiguredDir(cleaned);
  Log(Level::Error, "Watched directory was removed or moved, watching it again",
      {{"path", configured}});
  base::Error err;
  // A directory removed again between its making and its watch is made
  // once more; a few rounds, not forever.
  for (int round = 0; round < 3; ++round) {
    err = platform::MakeDirs(configured, 0755);
    if (!err) err = d.notifier->Add(configured);
    if (!err || err.Errno() != ENOENT) break;
  }
  if (err) {
    const bool pdf = cleaned == d.routing.CleanedDirs()[0];
    Log(Level::Error,
        pdf ? "Failed to watch PDF directory"
            : "Failed to watch JSON directory",
        {{"path", configured}, {"error", err.Text()}});
    return false;
  }
  catchUp(d, cleaned);
  return true;
}

// Hands what the notifier has read to the debouncer. After an overflow of
// the kernel's queue, the directories themselves tell what the lost events
// would have; a directory that went away is made and watched again. False
// when a watched directory cannot be watched again.
bool readNotifier(Daemon& d, Clock::time_point now) {
  const bool more = d.notifier->ReadPending(
      [&](platform::FileEvent event) {
        Log(Level::Info, "File event detected",
            {{"file", event.Path}, {"operation", OperationText(event.Kinds)}});
        if (platform::HasKind(event.Kinds, EventKind::Write)) {
          d.readHold.Wrote(event.Path);
        }
        d.debouncer.Handle(event.Path, event.Kinds, now);
      },
      [](base::Error err) {
        Log(Level::Error, "Watcher error", {{"error", err.Text()}});
      });
  d.readHold.Read(now, more);
  for (const std::string& dir : d.notifier->TakeDropped()) {
    if (!watchAgain(d, dir)) return false;
  }
  if (d.notifier->TakeOverflow()) {
    for (const std::string& dir : d.routing.CleanedDirs()) {
      catchUp(d, dir);
    }
  }
  return true;
}

// How long the loop may wait at `now`: until the next pause or wait ends,
// or without a limit (-1) when none is armed.
int timeoutMs(Daemon& d, Clock::time_point now) {
  std::optional<Clock::time_point> next = d.timers.NextDeadline();
  for (const std::optional<Clock::time_point>& at :
       {d.debouncer.NextDeadline(),
        d.offers ? d.offers->NextDeadline() : std::nullopt,
        d.stopping ? std::nullopt : d.readHold.NextDeadline(),
        d.resultsHold.NextDeadline(),
        d.metrics->NextDeadline()}) {
    if (at && (!next || *at < *next)) next = at;
  }
  if (!next) return -1;
  if (*next <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
  return static_cast<int>(std::min<std::int64_t>(ms.count(), 1'000'000));
}

// The run: each turn waits for a signal, the notifier, the workers' results
// or the next deadline, serves what is ready, runs what is due, and writes
// the turn's outcomes to the record in one transaction. After a signal, or
// when a watched directory that went away cannot be watched again, the loop
// stops taking signals and events and turns on until no task is out (a
// task in a pause waits it out). Returns the exit status: 0 after a signal,
// 1 after a lost directory (the service manager's restart then tries anew).
int runLoop(Daemon& d) {
  int status = 0;
  bool& stopping = d.stopping;
  const auto stop = [&](int why) {
    status = why;
    stopping = true;
    // A second signal from now on ends the process at once.
    d.signals->Stop();
    if (d.offers) d.offers->Stop();
    d.resultsHold.Stop();
  };
  while (!stopping || !d.plan.Idle()) {
    const bool watching = !stopping && d.readHold.Polls();
    const bool takes = d.resultsHold.Polls(Clock::now());
    pollfd fds[3] = {{stopping ? -1 : d.signals->Fd(), POLLIN, 0},
                     {watching ? d.notifier->Fd() : -1, POLLIN, 0},
                     {takes ? d.inbox.Fd() : -1, POLLIN, 0}};
    if (poll(fds, 3, timeoutMs(d, Clock::now())) < 0) {
      if (errno == EINTR) continue;
      Log(Level::Error, "Watcher error",
          {{"error", base::Error::FromErrno("poll", errno).Text()}});
      if (!stopping) stop(1);
      continue;
    }
    // The turn's records reach the log together as it ends, and are out
    // before the next wait.
    base::LogBatch batch(base::LogBatch::End::Written);
    const Moment now = nowOf(Clock::now());
    if (fds[0].revents != 0 && d.signals->Consume()) {
      d.cancel.Cancel();
      Log(Level::Info, "Shutdown signal received. Gracefully shutting down...");
      stop(0);
    }
    if (!stopping &&
        d.readHold.Turn(now.Steady, fds[1].revents != 0,
                        [&] { return d.notifier->Filling(); }) &&
        !readNotifier(d, now.Steady)) {
      stop(1);
    }
    const bool took = fds[2].revents != 0;
    if (took) takeReturned(d, now);
    d.timers.RunDue(now.Steady);
    d.debouncer.TakeDue(now.Steady,
                        [&](std::string path) { dispatch(d, std::move(path)); });
    feedWorkers(d);
    if (d.record && !d.outcomes.empty()) {
      d.record->Put(std::move(d.outcomes));
      d.metrics->RecordChanged();
    }
    d.outcomes.clear();
    // After the write: a round reads the rows this turn's outcomes changed.
    if (d.offers) d.offers->Turn(now);
    d.metrics->Turn(now.Steady);
    if (took) d.resultsHold.Took(now.Steady, !d.plan.Idle());
  }
  return status;
}

}  // namespace

std::string OperationText(unsigned kinds) {
  const std::pair<EventKind, const char*> kNames[] = {
      {EventKind::Create, "CREATE"},
      {EventKind::Remove, "REMOVE"},
      {EventKind::Write, "WRITE"},
      {EventKind::Rename, "RENAME"},
      {EventKind::Chmod, "CHMOD"}};
  std::string text;
  for (const auto& [kind, name] : kNames) {
    if (!platform::HasKind(kinds, kind)) continue;
    if (!text.empty()) text += "|";
    text += name;
  }
  return text;
}

std::int64_t presentBefore(std::int64_t startNs,
                           std::optional<std::int64_t> sendAfterNs) {
  return sendAfterNs ? std::min(startNs, *sendAfterNs) : startNs;
}

int runDaemon(const std::string& configPath, const std::string& stateDir,
              const std::string& runDir, RunOptions options) {
  std::unique_ptr<Daemon> d =
      startDaemon(configPath, stateDir, runDir, std::move(options));
  if (!d) {
    // No figures of an earlier run stand for one that does not run.
    (void)platform::RemoveFile(runDir + "/" + kMetricsFile);
    return 1;
  }
  const int status = runLoop(*d);
  d->metrics->Stop();
  Log(Level::Info, "All uploads finished. Exiting.");
  return status;
}

int RunDaemon(const std::string& configPath, const std::string& stateDir,
              const std::string& runDir) {
  return runDaemon(configPath, stateDir, runDir, {});
}

}  // namespace velt::daemon
