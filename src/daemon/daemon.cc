#include "daemon/daemon.h"

#include <poll.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/cancel.h"
#include "base/log.h"
#include "base/path.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "config/validate.h"
#include "daemon/catch_up.h"
#include "daemon/debouncer.h"
#include "daemon/routing.h"
#include "platform/files.h"
#include "platform/journal.h"
#include "platform/mounts.h"
#include "platform/notifier.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/this_process.h"
#include "platform/timer.h"
#include "platform/worker_pool.h"
#include "upload/quarantine.h"
#include "record/delivery_record.h"
#include "upload/uploader.h"

namespace velt::daemon {
namespace {

using base::Level;
using base::Log;
using platform::EventKind;

constexpr auto kDebounceDelay = std::chrono::seconds(2);
// The upload workers: as many as the uploader lets talk to the server at
// once, so that none waits for an exchange slot.
constexpr int kUploadWorkers = 16;

// What the dispatch handler and the upload tasks share. Held by shared
// pointers, so that a worker still running when the daemon returns never
// sees it go.
struct RunState {
  RunState(const config::Config& cfg,
           std::unique_ptr<upload::Uploader> uploader,
           std::unique_ptr<record::DeliveryRecord> record,
           platform::TimerQueue& timers)
      : cfg(cfg),
        routing(cfg),
        uploader(std::move(uploader)),
        record(std::move(record)),
        timers(timers) {}

  // Read-only after construction.
  const config::Config cfg;
  const Routing routing;
  const std::unique_ptr<upload::Uploader> uploader;
  // Null when no record could be had: the run then delivers without one.
  const std::unique_ptr<record::DeliveryRecord> record;
  // Where a task's pauses are waited out. The main thread's Daemon owns it
  // and outlives every task that can pause: tasks settled after the
  // shutdown's wait end at their first step, without a pause.
  platform::TimerQueue& timers;

  // Safe from any thread.
  base::CancelToken cancel;
  base::WaitGroup uploads;  // a task counts from its dispatch to its end
  platform::WorkerPool workers{kUploadWorkers};
};

// What the main thread holds from start to shutdown. The members are
// destroyed in the reverse of their order here: the debouncer first, the
// signal watch last.
struct Daemon {
  std::unique_ptr<platform::SignalWatch> signals;
  std::unique_ptr<platform::Notifier> notifier;
  // The one timer thread: the debouncer's timer and the tasks' pauses.
  std::unique_ptr<platform::TimerQueue> timers;
  std::shared_ptr<RunState> state;
  std::unique_ptr<Debouncer> debouncer;
  // Files whose last status change came at or before this were in a
  // directory before the run first watched it (ns since the epoch).
  std::int64_t presentBeforeNs = 0;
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

// Says why the daemon cannot start; the run then ends with status 1.
void startFailed(std::string_view msg,
                 std::initializer_list<base::Attr> attrs) {
  Log(Level::Error, msg, attrs);
}

// Publishes the process-wide logger. Under systemd the records go to the
// journal with their priority, each as one datagram of its own, with no lock
// between the threads; a record the journal does not take, or any record
// elsewhere, goes to standard output, which takes its writers in turn.
void installLogger() {
  static const bool toJournal = platform::StdoutIsJournal();
  // Never destroyed: detached threads may log until the process ends.
  static base::Logger& logger =
      *new base::Logger([](Level level, std::string_view line) {
        if (toJournal && platform::SendToJournal(level, line)) return;
        platform::WriteStdout(line);
      });
  base::SetLogger(&logger);
}

// A notifier on both directories of `cfg`; null, after saying why, when
// either cannot be watched.
std::unique_ptr<platform::Notifier> watchDirs(const config::Config& cfg) {
  base::Result<std::unique_ptr<platform::Notifier>> notifier =
      platform::Notifier::Create();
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

// Writes the final outcome of the upload of `path` (an event path: a
// watched directory, cleaned, "/" and a name) into the record.
void remember(RunState& state, const std::string& path,
              const upload::Delivery& delivery) {
  if (!state.record || !delivery.Result || !delivery.File) return;
  const std::size_t slash = path.rfind('/');
  record::Row row = record::RowOf(base::CleanPath(path.substr(0, slash + 1)),
                                  path.substr(slash + 1), *delivery.File);
  row.Sha256 = delivery.Sha256;
  row.Result = record::OutcomeOf(*delivery.Result);
  state.record->Put(std::move(row));
}

using Task = upload::Uploader::Task;

// One step of `task`, on an upload worker. A pause before the next step is
// waited out on the timer thread, which then hands the task back to the
// workers: no thread waits for it.
void step(const std::shared_ptr<RunState>& state,
          const std::shared_ptr<Task>& task) {
  upload::Uploader::Next next =
      state->uploader->Step(state->cancel, *task, state->cfg.ApiKey);
  if (next.Done) {
    remember(*state, task->FilePath(), next.Ended);
    state->uploads.Done();
    return;
  }
  state->timers.Start(next.Pause, [state, task] {
    state->workers.Submit([state, task] { step(state, task); });
  });
}

// Called with a settled path on the timer thread: hands it to the workers.
// A burst's backlog waits in their queue as bare paths; a task is made when a
// worker takes it.
void dispatch(const std::shared_ptr<RunState>& state, std::string path) {
  if (!resolveTargetURL(path, state->routing).second) {
    Log(Level::Debug, "Ignoring event for untracked directory",
        {{"file", path}});
    return;
  }
  // Counted before it is queued, so the shutdown's wait covers it (and the
  // record's write of its outcome).
  state->uploads.Add(1);
  state->workers.Submit([state, path = std::move(path)] {
    step(state, std::make_shared<Task>(path, state->routing.TargetURL()));
  });
}

// Hands `path` to the debouncer as if a write had been seen: it is sent
// once it has been quiet for the delay, like any file written while the
// daemon watches.
void sendLater(Daemon& d, const std::string& path) {
  platform::FileEvent event;
  event.Path = path;
  event.Kinds = platform::KindBit(EventKind::Create);
  d.debouncer->Handle(event);
}

// Reconciles the watched directory `dir` (cleaned) with the record; how
// many files it sent on. Without a record nothing can be told apart, and
// nothing is done.
// A directory that cannot be listed adds nothing and clears `complete`.
CatchUpCounts catchUp(Daemon& d, const std::string& dir,
                      bool* complete = nullptr) {
  RunState& state = *d.state;
  if (!state.record) return {};
  base::Result<CatchUpCounts> counts =
      CatchUp(*state.record, dir, state.routing, d.presentBeforeNs,
              [&](const std::string& path) { sendLater(d, path); });
  if (!counts) {
    Log(Level::Warn, "Failed to catch up on watched directory",
        {{"path", state.routing.ConfiguredDir(dir)},
         {"error", counts.error().Text()}});
    if (complete != nullptr) *complete = false;
    return {};
  }
  if (counts->Recorded > 0) {
    Log(Level::Info, "Recorded files already present",
        {{"path", state.routing.ConfiguredDir(dir)},
         {"count", counts->Recorded}});
  }
  return *counts;
}

// Says, once its directories have been taken anew, that the record replaced
// a damaged one and what that first contact did, and forgets it. A start
// that could not list a directory keeps it for the next start.
void endRecovery(Daemon& d, const CatchUpCounts& counts, bool complete) {
  record::DeliveryRecord* record = d.state->record.get();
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

// Loads and checks the configuration, binds the shutdown signals, watches
// both directories, readies the debouncer and hands it what changed while
// no daemon watched. Nothing, after an ERROR saying why, when the daemon
// cannot start.
std::optional<Daemon> startDaemon(const std::string& configPath,
                                  const std::string& stateDir) {
  installLogger();
  // Before the first record: a standard output that went away must not end
  // the daemon.
  platform::IgnoreBrokenPipe();
  Daemon d;
  d.presentBeforeNs = realTimeNs();
  Log(Level::Info, "Starting velt-connect daemon");

  base::Result<config::Config> cfg = config::LoadConfig(configPath);
  if (!cfg) {
    startFailed("Failed to load config. Please run 'velt-connect config'.",
                {{"error", cfg.error().Text()}});
    return std::nullopt;
  }
  if (base::Error err = config::ValidateConfig(*cfg)) {
    startFailed("Invalid config. Please run 'velt-connect validate'.",
                {{"error", err.Text()}});
    return std::nullopt;
  }
  platform::RaiseOpenFileLimit();
  platform::ShareMallocArenas();
  std::unique_ptr<record::DeliveryRecord> record =
      record::DeliveryRecord::Open(stateDir);
  if (std::optional<std::string> fs = platform::VolatileFileSystem(stateDir);
      record && fs) {
    // Every start after a reboot is then a first contact.
    Log(Level::Warn,
        "Delivery record is on a file system that a reboot empties",
        {{"path", record->Path()}, {"file_system", *fs}});
  }
  // No copy is being made yet: what a temporary name holds now was cut.
  upload::RemoveStaleCopies(cfg->QuarantineDir);
  base::Result<std::unique_ptr<platform::SignalWatch>> signals =
      platform::SignalWatch::Start();
  if (!signals) {
    startFailed("Failed to bind shutdown signals",
                {{"error", signals.error().Text()}});
    return std::nullopt;
  }
  d.signals = std::move(*signals);
  d.notifier = watchDirs(*cfg);
  if (!d.notifier) return std::nullopt;

  upload::UploaderOptions options;
  options.ExchangeSlots = kUploadWorkers;
  d.timers = std::make_unique<platform::TimerQueue>();
  d.state = std::make_shared<RunState>(
      *cfg, upload::NewUploader(cfg->QuarantineDir, std::move(options)),
      std::move(record), *d.timers);
  d.debouncer = NewDebouncer(
      kDebounceDelay,
      [state = d.state](std::string path) { dispatch(state, std::move(path)); },
      *d.timers);
  // A record started in place of a damaged one sends, at its first
  // contacts, what changed in the day before the damage.
  if (const record::DeliveryRecord* r = d.state->record.get();
      r != nullptr && r->PendingRecovery()) {
    d.presentBeforeNs =
        std::min(d.presentBeforeNs, r->PendingRecovery()->SendAfterNs);
  }
  // The watches are in place: a file is either listed here or reported.
  CatchUpCounts total;
  bool complete = true;
  for (const std::string& dir : d.state->routing.CleanedDirs()) {
    const CatchUpCounts counts = catchUp(d, dir, &complete);
    total.Sent += counts.Sent;
    total.Recorded += counts.Recorded;
  }
  endRecovery(d, total, complete);
  if (total.Sent > 0) {
    Log(Level::Info, "Catching up on files changed while stopped",
        {{"count", total.Sent}});
  }
  Log(Level::Info, "File watcher started, monitoring directories",
      {{"pdf_dir", cfg->PdfDir}, {"json_dir", cfg->JsonDir}});
  return d;
}

// Makes the watched directory `cleaned` again where it went (as validation
// makes a missing one), watches it again and sends what it holds that the
// record does not. False when it cannot be watched again.
bool watchAgain(Daemon& d, const std::string& cleaned) {
  const std::string configured = d.state->routing.ConfiguredDir(cleaned);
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
    const bool pdf = cleaned == d.state->routing.CleanedDirs()[0];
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
bool readNotifier(Daemon& d) {
  d.notifier->ReadPending(
      [&](platform::FileEvent event) {
        Log(Level::Info, "File event detected",
            {{"file", event.Path}, {"operation", OperationText(event.Kinds)}});
        d.debouncer->Handle(event);
      },
      [](base::Error err) {
        Log(Level::Error, "Watcher error", {{"error", err.Text()}});
      },
      [&] { return !d.state->cancel.Cancelled(); });
  if (d.state->cancel.Cancelled()) return true;
  for (const std::string& dir : d.notifier->TakeDropped()) {
    if (!watchAgain(d, dir)) return false;
  }
  if (d.notifier->TakeOverflow()) {
    for (const std::string& dir : d.state->routing.CleanedDirs()) {
      catchUp(d, dir);
    }
  }
  return true;
}

// Waits for a signal or records from the notifier and returns the exit
// status: 0 after a signal, 1 when a watched directory that went away
// cannot be watched again (the service manager's restart then tries anew).
int runLoop(Daemon& d) {
  pollfd fds[2] = {{d.signals->Fd(), POLLIN, 0}, {d.notifier->Fd(), POLLIN, 0}};
  while (!d.state->cancel.Cancelled()) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log(Level::Error, "Watcher error",
          {{"error", base::Error::FromErrno("poll", errno).Text()}});
      return 1;
    }
    if (fds[0].revents != 0 && d.signals->Consume()) {
      d.state->cancel.Cancel();
      Log(Level::Info, "Shutdown signal received. Gracefully shutting down...");
      return 0;
    }
    if (fds[1].revents != 0 && !readNotifier(d)) return 1;
  }
  return 0;
}

// Stops taking signals, waits for the running uploads, then stops watching.
void shutDown(Daemon& d) {
  d.signals->Stop();
  d.state->uploads.Wait();
  Log(Level::Info, "All uploads finished. Exiting.");
  d.notifier.reset();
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

int RunDaemon(const std::string& configPath, const std::string& stateDir) {
  std::optional<Daemon> d = startDaemon(configPath, stateDir);
  if (!d) return 1;
  const int status = runLoop(*d);
  shutDown(*d);
  return status;
}

}  // namespace velt::daemon
